#pragma once
// What the TCP data-link, echo and hold tests share: a worker pool, an env
// aimed at loopback with a data session, knock key and pin of their own,
// a bounded wait for conditions that other threads make true, and the
// drive of a reconnecting dialer against a far end that never answers.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "dravin/core/backoff.hpp"
#include "dravin/core/worker_pool.hpp"
#include "dravin/identity/secret_bytes.hpp"
#include "support/capture_sink.hpp"
#include "support/fault_servers.hpp"
#include "support/loopback_data_acceptor.hpp"
#include "support/manual_time_provider.hpp"
#include "support/test_certificates.hpp"
#include "varnel/measurement/model/block_env.hpp"
#include "varnel/measurement/model/data_session.hpp"
#include "varnel/measurement/tcp/tcp_link.hpp"

namespace varnel::testing {

inline constexpr std::uint64_t kSessionId = 0x1122334455667788ULL;

inline std::array<std::uint8_t, 32> Bytes32(std::uint8_t first) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + 3 * i);
  return bytes;
}

inline const std::array<std::uint8_t, 32> kSessionKey = Bytes32(0x10);
inline const std::array<std::uint8_t, 32> kKnockKey = Bytes32(0x80);

inline std::array<std::uint8_t, 32> PinOf(const dravin::testing::TestCertificate& certificate) {
  std::array<std::uint8_t, 32> pin{};
  std::copy(certificate.SpkiSha256.begin(), certificate.SpkiSha256.end(), pin.begin());
  return pin;
}

struct LinkSettings {
  bool Knock = true;
  bool Pin = true;
  bool Session = true;
};

// An env towards 127.0.0.1 that pins the shared self-signed leaf.
inline std::shared_ptr<BlockEnv> MakeLinkEnv(const MonoClock& clock, LinkSettings settings = {},
                                             std::shared_ptr<CaptureSink> sink = nullptr,
                                             std::array<std::uint8_t, 32> sessionKey = kSessionKey,
                                             std::uint64_t sessionId = kSessionId) {
  auto env = std::make_shared<BlockEnv>();
  env->Clock = clock;
  env->PeerAddress = boost::asio::ip::address_v4::loopback();
  if (settings.Knock) env->KnockKey = std::make_shared<const dravin::SecretBytes>(std::span(kKnockKey));
  if (settings.Pin) env->TlsPin = PinOf(dravin::testing::TestPki::Shared().SelfSignedLeaf);
  if (settings.Session) {
    auto session = std::make_shared<DataSession>(sessionKey, sessionId);
    env->CurrentSession = [session] { return session; };
  } else {
    env->CurrentSession = [] { return std::shared_ptr<DataSession>(); };
  }
  env->Sink = sink ? sink : std::make_shared<CaptureSink>();
  return env;
}

inline LoopbackDataAcceptorOptions AcceptorOptions(bool tls, dravin::TimeProvider& time) {
  LoopbackDataAcceptorOptions options;
  options.KnockKey = kKnockKey;
  options.Time = &time;
  if (tls) options.Certificate = dravin::testing::TestPki::Shared().SelfSignedLeaf;
  options.SessionKey = kSessionKey;
  options.SessionId = kSessionId;
  return options;
}

// Polls `condition` until it holds or `limit` of real time has passed; the
// limit only keeps a broken test from hanging.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace varnel::testing

namespace varnel::testing {

// A measurement clock whose stamps are the manual time's monotonic
// microseconds, so lifetimes and sample spacing come out exact.
inline MonoClock ManualMonoClock(dravin::TimeProvider& time) {
  return MonoClock(time, [&time] {
    return std::chrono::duration_cast<std::chrono::microseconds>(time.MonotonicNow().time_since_epoch()).count();
  });
}

// A back-off jitter source that always draws 0 (every delay is half its
// base) and counts its draws: one draw per back-off wait.
struct CountingJitter {
  std::shared_ptr<std::atomic<int>> Draws = std::make_shared<std::atomic<int>>(0);
  dravin::Backoff::RandomSource Source() const {
    return [draws = Draws] {
      draws->fetch_add(1);
      return std::uint32_t{0};
    };
  }
};


// Drives a reconnecting dialer (echo or hold, TLS on) that dials `silent`,
// a far end that accepts and never answers: each opening parks on its own
// limit, is cut exactly there, and after the back-off (1 s, then 2 s,
// halved by CountingJitter) the next one comes. Three openings in all.
inline void ExpectSilentOpeningsCutAndRetried(dravin::testing::ManualTimeProvider& time, const CountingJitter& jitter,
                                              const FaultServer& silent) {
  using namespace std::chrono_literals;
  const std::chrono::milliseconds halves[] = {500ms, 1s};
  for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(silent.WaitForAccepted(attempt));
    ASSERT_TRUE(time.WaitForPendingWaits(1, 5s)) << "the opening has no limit";
    time.Advance(TcpLink::OpeningLimit - 1ms);
    EXPECT_EQ(jitter.Draws->load(), static_cast<int>(attempt) - 1) << "cut before its limit";
    time.Advance(1ms);
    ASSERT_TRUE(
        WaitUntil([&] { return jitter.Draws->load() == static_cast<int>(attempt) && time.PendingWaits() == 1; }));
    time.Advance(halves[attempt - 1]);
  }
  ASSERT_TRUE(silent.WaitForAccepted(3));
}

}  // namespace varnel::testing
