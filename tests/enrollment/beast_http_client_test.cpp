/*
 * Runs the enrollment HTTP client against a loopback panel that records requests and plays back
 * scripted answers, then the enrollment call built on that client, then the writer that keeps or
 * undoes identity files. Each network test scripts the panel before it launches the request, since
 * the client is answered from that script. Requests run as coroutines, nearly all on the calling
 * thread; the cancellation test moves the loop to a second thread so that it can act while the
 * request hangs. The writer tests touch only a temporary directory.
 */
#include "dravin/enrollment/beast_http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "dravin/core/errors.hpp"
#include "dravin/enrollment/enrollment_client.hpp"
#include "dravin/enrollment/identity_directory_writer.hpp"
#include "dravin/identity/crypto.hpp"
#include "support/loopback_enroll_panel.hpp"
#include "support/manual_time_provider.hpp"
#include "support/temp_dir.hpp"

namespace dravin {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using testing::LoopbackEnrollPanel;
using testing::PanelAnswer;
using testing::TempDir;

// Runs the coroutine on the calling thread: run() returns once no work is left, so the future is
// ready by the time get() is called. Calling get() first would block forever, as nothing else
// drives the loop. An exception thrown in the coroutine is stored in the future and rethrown by
// get(), which lets callers wrap this in EXPECT_THROW or try.
template <class T>
T RunToEnd(asio::awaitable<T> operation) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
  io.run();
  return result.get();
}

SecretBytes Body(std::string_view text) { return SecretBytes(Crypto::AsBytes(text)); }

// Polls every 10 ms and returns false once the limit has passed, so a request that never comes
// fails the test instead of hanging it. The count is checked before the clock, so requests already
// there give true at once.
bool WaitForRequests(const LoopbackEnrollPanel& panel, std::size_t count) {
  // A safety limit only; the request is normally there at once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (panel.Requests().size() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(BeastHttpClientTest, PostsExactlyTheBodyWithTheExchangesHeadersOnly) {
  LoopbackEnrollPanel panel;
  panel.Answer("/p", {.Status = 201, .ContentType = "text/plain", .Body = "made"});
  BeastHttpClient http;
  // The address carries a path and a query of its own; the target checked below is "/p" alone, so
  // only its host and port may reach the request.
  const HttpAnswer answer =
      RunToEnd(http.PostJsonAsync(PanelAddress::Parse(panel.Url("/ignored/path?q=1")), "/p", Body(R"({"a":1})"), {}));
  EXPECT_EQ(answer.Status, 201u);
  EXPECT_EQ(answer.Body, "made");

  const auto requests = panel.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "POST");
  EXPECT_EQ(requests[0].Target, "/p");
  EXPECT_EQ(requests[0].Body, R"({"a":1})");
  // ElementsAre demands these headers in this order and no others, so an added User-Agent or
  // Accept would fail here. The length 7 is the byte count of {"a":1}.
  EXPECT_THAT(requests[0].Headers,
              ElementsAre(Pair("Host", "127.0.0.1:" + std::to_string(panel.Port())),
                          Pair("Content-Type", "application/json; charset=utf-8"), Pair("Content-Length", "7")));
}

TEST(BeastHttpClientTest, AnyStatusIsAnAnswerAndRedirectsAreNotFollowed) {
  LoopbackEnrollPanel panel;
  panel.Answer("/p", {.Status = 302, .ContentType = "text/html", .Body = "moved"});
  BeastHttpClient http;
  const HttpAnswer answer = RunToEnd(http.PostJsonAsync(PanelAddress::Parse(panel.Url()), "/p", Body("{}"), {}));
  EXPECT_EQ(answer.Status, 302u);
  EXPECT_EQ(answer.Body, "moved");
  // A second request would mean the client had acted on the 302 instead of handing it back.
  EXPECT_EQ(panel.Requests().size(), 1u);
}

TEST(BeastHttpClientTest, AnAnswerBeyondTheLimitIsRefusedNotRead) {
  LoopbackEnrollPanel panel;
  panel.Answer("/p", {.Body = std::string(BeastHttpClient::kMaxAnswerBytes + 1, 'x')});
  BeastHttpClient http;
  EXPECT_THROW(RunToEnd(http.PostJsonAsync(PanelAddress::Parse(panel.Url()), "/p", Body("{}"), {})),
               HttpRequestException);
  // The limit is inclusive: one byte more threw above, while a body of exactly kMaxAnswerBytes
  // must arrive whole.
  panel.Answer("/p", {.Body = std::string(BeastHttpClient::kMaxAnswerBytes, 'x')});
  EXPECT_EQ(RunToEnd(http.PostJsonAsync(PanelAddress::Parse(panel.Url()), "/p", Body("{}"), {})).Body.size(),
            BeastHttpClient::kMaxAnswerBytes);
}

TEST(BeastHttpClientTest, AnUnreachablePanelFailsWithTheCause) {
  std::uint16_t closedPort = 0;
  {
    // Only the port number outlives this block. The panel is destroyed at its end, so the connect
    // below should find no listener.
    LoopbackEnrollPanel gone;
    closedPort = gone.Port();
  }
  BeastHttpClient http;
  const auto address = PanelAddress::Parse("http://127.0.0.1:" + std::to_string(closedPort));
  try {
    RunToEnd(http.PostJsonAsync(address, "/p", Body("{}"), {}));
    FAIL() << "no failure";
  } catch (const NodeException& e) {
    EXPECT_EQ(e.Kind(), ErrorKind::Socket);
    // The message must name the method, the full URL and the step that failed, here the connect.
    EXPECT_THAT(e.what(), HasSubstr("POST http://127.0.0.1:" + std::to_string(closedPort) + "/p: connect"));
  }
}

TEST(BeastHttpClientTest, APanelThatNeverAnswersEndsAtTheTimeLimit) {
  LoopbackEnrollPanel panel;
  panel.Answer("/p", {.Hang = true});
  BeastHttpClient http(std::chrono::milliseconds(300));
  try {
    RunToEnd(http.PostJsonAsync(PanelAddress::Parse(panel.Url()), "/p", Body("{}"), {}));
    // Reached only if the call returns normally. An exception of another type passes the catch
    // below and fails the test as well.
    FAIL() << "no failure";
  } catch (const TimeoutException& e) {
    EXPECT_THAT(e.what(), HasSubstr("no answer within 300 ms"));
  }
}

TEST(BeastHttpClientTest, TheCallersStopIsACancellationNotATimeout) {
  LoopbackEnrollPanel panel;
  panel.Answer("/p", {.Hang = true});
  BeastHttpClient http;
  StopSource stop;
  asio::io_context io;
  auto result =
      asio::co_spawn(io, http.PostJsonAsync(PanelAddress::Parse(panel.Url()), "/p", Body("{}"), stop.Token()),
                     asio::use_future);
  // The loop needs its own thread because this one has to wait for the request and then ask for
  // the stop.
  std::thread runner([&] { io.run(); });
  // Stopping only after the panel has recorded the request makes the stop hit the wait for an
  // answer, not a call that has yet to start.
  ASSERT_TRUE(WaitForRequests(panel, 1));
  stop.RequestStop();
  // The join returns when the loop has run out of work, so it also shows that the stop ended the
  // hanging request.
  runner.join();
  EXPECT_THROW(result.get(), OperationCanceledException);
}

TEST(EnrollAsyncTest, ATimeOutIsReportedAsSuchAndWritesNothing) {
  LoopbackEnrollPanel panel;
  panel.Answer(LoopbackEnrollPanel::kJoinPath, {.Hang = true});
  BeastHttpClient http(std::chrono::milliseconds(300));
  testing::ManualTimeProvider time;
  TempDir dir;
  const fs::path identity = dir / "id";
  const auto result = RunToEnd(EnrollmentClient::EnrollAsync(http, PanelAddress::Parse(panel.Url()), "tok", "n",
                                                        identity.string(), "0.0.0", std::nullopt, time, {},
                                                        std::nullopt, std::nullopt));
  ASSERT_FALSE(result.IsSuccess());
  // Enrollment returns the client's timeout as an error result instead of throwing, with the text
  // naming the limit kept.
  EXPECT_EQ(result.Error->Code, ErrorCode::Timeout);
  EXPECT_THAT(result.Error->Message, HasSubstr("no answer within 300 ms"));
  EXPECT_FALSE(fs::exists(identity));
}

TEST(IdentityDirectoryWriterTest, RollbackRemovesWhatItWroteAndTheDirectoriesItMade) {
  TempDir dir;
  dir.Write("keep/other", "x");
  {
    // Created from "new" down: all of it goes.
    IdentityDirectoryWriter writer(dir / "new" / "deeper" / "id");
    writer.Write("node.key", std::string_view("k"));
    writer.Write("tls.pfx", std::string_view("p"));
    writer.Rollback();
  }
  // Checking the topmost directory covers all three levels, "new", "deeper" and "id".
  EXPECT_FALSE(fs::exists(dir / "new"));
  {
    // An existing directory stays with what was there; only ours goes.
    IdentityDirectoryWriter writer(dir / "keep");
    // Neither Commit nor Rollback follows, so the writer's destructor has to undo this write at
    // the end of the block.
    writer.Write("node.key", std::string_view("k"));
  }
  EXPECT_FALSE(fs::exists(dir / "keep" / "node.key"));
  EXPECT_EQ(TempDir::Read(dir / "keep" / "other"), "x");
  {
    IdentityDirectoryWriter writer(dir / "kept");
    writer.Write("node.json", std::string_view("{}"));
    // After Commit the destructor must leave the file in place.
    writer.Commit();
  }
  EXPECT_EQ(TempDir::Read(dir / "kept" / "node.json"), "{}");
}

TEST(IdentityDirectoryWriterTest, AFileWhoseWriteFailedIsLeftAsItWas) {
  TempDir dir;
  // The entry "x" keeps each ".tmp" directory from being empty, so a plain remove cannot clear it
  // out of the way.
  for (const char* name : {"node.key", "trust.json"}) {
    dir.Write(std::string("id/") + name, "old");
    // The temporary name is taken, so the write fails before its rename.
    fs::create_directories(dir / "id" / (std::string(name) + ".tmp") / "x");
  }
  IdentityDirectoryWriter writer(dir / "id");
  // One write succeeds first, so the rollback has a file to remove alongside two it must not
  // touch.
  writer.Write("tls.pfx", std::string_view("p"));
  EXPECT_THROW(writer.Write("node.key", std::string_view("k")), NodeException);
  EXPECT_THROW(writer.WriteTrust("ab", {}, {}), NodeException);
  // Only completed writes may be undone: if a failed one counted as the writer's own, this would
  // delete the old node.key or trust.json.
  writer.Rollback();
  EXPECT_EQ(TempDir::Read(dir / "id" / "node.key"), "old");
  EXPECT_EQ(TempDir::Read(dir / "id" / "trust.json"), "old");
  EXPECT_FALSE(fs::exists(dir / "id" / "tls.pfx"));
}

}  // namespace
}  // namespace dravin
