/*
 * Holds DataPlaneKey to the tags that ReferenceTag computes for the same key bytes and data, on
 * one thread and on many. The other half is lifetime: copies share one key state, so destroying a
 * copy leaves the rest working, while Release ends them all. After a release or a move, tagging
 * must fail with InvalidOperationException and never give a wrong tag.
 */
#include "varnel/protocol/data_plane_key.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "dravin/core/errors.hpp"
#include "support/wire_test_util.hpp"

namespace varnel {
namespace {

using testing::ReferenceTag;
using testing::SequentialKey;

// Returns the tag as a vector so that it compares directly with the result of ReferenceTag.
// Whatever ComputeTag throws passes through, which the release tests rely on.
std::vector<std::uint8_t> Tag(const DataPlaneKey& key, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, DataPlaneKey::TagSize> tag{};
  key.ComputeTag(data, tag);
  return {tag.begin(), tag.end()};
}

TEST(DataPlaneKeyTest, RefusesKeysThatAreNot32Bytes) {
  // One 33-byte buffer supplies the lengths on both sides of the limit: 31 and 33 are refused, as
  // is an empty span, and 32 is accepted.
  std::vector<std::uint8_t> bytes(33);
  EXPECT_THROW(DataPlaneKey(std::span(bytes).first(31)), dravin::ArgumentException);
  EXPECT_THROW(DataPlaneKey(std::span(bytes)), dravin::ArgumentException);
  EXPECT_THROW(DataPlaneKey(std::span<const std::uint8_t>()), dravin::ArgumentException);
  EXPECT_NO_THROW(DataPlaneKey(std::span(bytes).first(32)));
}

TEST(DataPlaneKeyTest, CheckTagComparesAllSixteenBytes) {
  const auto keyBytes = SequentialKey();
  const DataPlaneKey key(keyBytes);
  const std::vector<std::uint8_t> data{1, 2, 3};
  auto tag = ReferenceTag(keyBytes, data);
  EXPECT_TRUE(key.CheckTag(data, std::span<const std::uint8_t, 16>(tag.data(), 16)));
  for (std::size_t i = 0; i < tag.size(); ++i) {
    auto wrong = tag;
    // Flips one bit in one byte at a time, so a comparison that skipped byte i would accept this
    // tag and fail the test with that index.
    wrong[i] ^= 0x80;
    EXPECT_FALSE(key.CheckTag(data, std::span<const std::uint8_t, 16>(wrong.data(), 16))) << i;
  }
}

// Threads alternate between more keys than a thread keeps contexts for, and
// keys come and go underneath them; every tag must still be the reference one.
TEST(DataPlaneKeyTest, ManyThreadsAndKeysGiveTheReferenceTags) {
  constexpr int kKeys = 7;
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  std::vector<std::array<std::uint8_t, 32>> keyBytes;
  std::vector<std::vector<std::uint8_t>> expected;
  std::vector<std::shared_ptr<const DataPlaneKey>> keys;
  std::vector<std::uint8_t> data(100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  for (int k = 0; k < kKeys; ++k) {
    // The largest argument is 6 * 40 = 240, which still fits a byte, so the seven arguments stay
    // distinct.
    keyBytes.push_back(SequentialKey(static_cast<std::uint8_t>(k * 40)));
    expected.push_back(ReferenceTag(keyBytes.back(), data));
    keys.push_back(std::make_shared<const DataPlaneKey>(keyBytes.back()));
  }

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Thread t steps through the keys by t + 1: thread 1 goes 0, 2, 4, 6, 1 and so on. As 7 is
        // prime and the step is at most 6, each thread reaches all seven keys.
        const int k = (round * (t + 1)) % kKeys;
        // Some rounds use a fresh key object of the same bytes, which dies at once.
        std::optional<DataPlaneKey> fresh;
        // True for thread t in rounds t, t + 50, t + 100 and so on, six times in 300 rounds, and
        // never for two threads in the same round number.
        if (round % 50 == t) fresh.emplace(keyBytes[k]);
        const DataPlaneKey& key = fresh ? *fresh : *keys[k];
        if (Tag(key, data) != expected[k]) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(DataPlaneKeyTest, CopiesShareTheKeyAndOutliveTheOriginal) {
  const auto keyBytes = SequentialKey(9);
  const std::vector<std::uint8_t> data{0xde, 0xad};
  std::optional<DataPlaneKey> original(std::in_place, keyBytes);
  const DataPlaneKey copy = *original;
  EXPECT_EQ(Tag(*original, data), Tag(copy, data));
  // Only the copy holds the key from here on, so its tag must not depend on the original object.
  original.reset();
  EXPECT_EQ(Tag(copy, data), ReferenceTag(keyBytes, data));
}

TEST(DataPlaneKeyTest, MovedFromAndReleasedKeysRefuseToTag) {
  const auto keyBytes = SequentialKey(3);
  const std::vector<std::uint8_t> data{1, 2, 3, 4};
  std::array<std::uint8_t, 16> tag{};

  DataPlaneKey original(keyBytes);
  const DataPlaneKey moved = std::move(original);
  EXPECT_FALSE(original.Usable());  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_THROW(original.ComputeTag(data, tag), dravin::InvalidOperationException);
  // Release must be harmless on a key that has nothing left to release, whether it was moved from
  // or, as at the end, already released through a copy.
  EXPECT_NO_THROW(original.Release());
  EXPECT_EQ(Tag(moved, data), ReferenceTag(keyBytes, data));

  const DataPlaneKey copy = moved;
  // Release is callable on a const key and acts on the state shared by all copies, so the copy
  // becomes unusable too.
  moved.Release();
  EXPECT_FALSE(copy.Usable());
  EXPECT_THROW(copy.ComputeTag(data, tag), dravin::InvalidOperationException);
  EXPECT_THROW(copy.CheckTag(data, tag), dravin::InvalidOperationException);
  EXPECT_NO_THROW(copy.Release());
}

// A key released while other threads are tagging under it: each tag either
// is the reference tag or fails as refused; nothing else happens.
TEST(DataPlaneKeyTest, ReleaseWhileOtherThreadsTag) {
  const auto keyBytes = SequentialKey(77);
  const std::vector<std::uint8_t> data(64, 5);
  const auto expected = ReferenceTag(keyBytes, data);
  const DataPlaneKey key(keyBytes);
  std::atomic<int> wrong{0};
  std::atomic<int> refused{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) {
        // Only the refusal is caught. Another exception type would leave the thread function and
        // end the whole process through std::terminate.
        try {
          if (Tag(key, data) != expected) ++wrong;
        } catch (const dravin::InvalidOperationException&) {
          ++refused;
        }
      }
    });
  }
  go = true;
  // The release may land before, among or after the 8000 tag calls; the test has to pass whichever
  // way the scheduling falls.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  key.Release();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // Once Release has returned, refusal no longer depends on timing and can be asserted.
  EXPECT_THROW(Tag(key, data), dravin::InvalidOperationException);
}

// Sixteen sessions tagging in turn on one thread all get their own tags.
TEST(DataPlaneKeyTest, SixteenKeysInTurnOnOneThread) {
  std::vector<std::array<std::uint8_t, 32>> keyBytes;
  std::vector<DataPlaneKey> keys;
  for (int k = 0; k < 16; ++k) {
    keyBytes.push_back(SequentialKey(static_cast<std::uint8_t>(k * 13)));
    // The vector may move or copy its keys as it grows, so the tags below also cover keys that
    // changed place after construction.
    keys.emplace_back(keyBytes.back());
  }
  std::vector<std::uint8_t> data(1250, 9);
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 16; ++k) {
      // A different first byte in each round changes the expected tag, so a result left over from
      // the round before would not match.
      data[0] = static_cast<std::uint8_t>(round);
      ASSERT_EQ(Tag(keys[k], data), ReferenceTag(keyBytes[k], data)) << k;
    }
  }
}

}  // namespace
}  // namespace varnel
