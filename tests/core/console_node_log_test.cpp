/*
 * Tests the log that writes an entry as one line of key=value pairs: time stamp, level, message,
 * then the fields in the order given. The first tests settle the exact text, using a clock that
 * stands still and a string stream. The later ones put special stream buffers under the log to see
 * how it writes: whether lines from several threads stay whole, and whether a failing stream
 * disturbs the caller or the entries that follow.
 */
#include "dravin/core/console_node_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace dravin {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A clock that moves only through Set, so the stamp in a line is known beforehand. The monotonic
// time stays at its epoch.
class ManualTime final : public TimeProvider {
 public:
  explicit ManualTime(UtcTime now) : now_(now) {}
  UtcTime UtcNow() const override { return now_; }
  MonoTime MonotonicNow() const override { return MonoTime{}; }
  void Set(UtcTime now) { now_ = now; }

 private:
  UtcTime now_;
};

// The cast cuts the time of day to the clock's own tick, so a nanosecond value may lose its last
// digits here, before the log sees it.
TimeProvider::UtcTime At(year_month_day date, nanoseconds sinceMidnight) {
  return TimeProvider::UtcTime(sys_days(date)) + duration_cast<TimeProvider::UtcTime::duration>(sinceMidnight);
}

const TimeProvider::UtcTime Noon = At(2026y / 1 / 2, 12h);
constexpr std::string_view NoonStamp = "ts=2026-01-02T12:00:00.000Z";

// Uses a new log and stream for each call, so the result holds nothing but this entry.
std::string LineOf(NodeLogLevel level, std::string_view message, const LogFields& fields = {}) {
  ManualTime time(Noon);
  std::ostringstream out;
  ConsoleNodeLog log(time, out);
  log.Log(level, message, fields);
  return out.str();
}

TEST(ConsoleNodeLogTest, QuotesOnlyWhatIsNotBare) {
  struct Case {
    std::string text;
    std::string written;
  };
  // Text stays bare if it is not empty and consists of letters, decimal digits and - . / : _
  // alone. Inside quotes just the backslash and the quote get a backslash in front; line breaks
  // and tabs stay as they are.
  const Case cases[] = {
      {"abc-XYZ.09/x:y_z", "abc-XYZ.09/x:y_z"},
      {"startup failed", "\"startup failed\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\temp", "\"C:\\\\temp\""},
      {"\\\"", "\"\\\\\\\"\""},  // backslash doubled first, then the quote escaped
      {"line1\nline2", "\"line1\nline2\""},
      {"a\tb", "\"a\tb\""},
      {"k=v", "\"k=v\""},
      {"", "\"\""},
      {"Привет", "Привет"},
      {"café", "café"},              // precomposed é is a letter
      {"cafe\u0301", "\"cafe\u0301\""},  // a combining accent is not
      {"東京", "東京"},
      {"٣٤", "٣٤"},                    // Arabic-Indic digits
      {"x²", "\"x²\""},                // a superscript is no decimal digit
      {"ok😀", "\"ok😀\""},
      {"\xff", "\"\xff\""},            // invalid UTF-8 is written as it came
      {"ab\xc3", "\"ab\xc3\""},        // truncated sequence
      {std::string("a\0b", 3), std::string("\"a\0b\"", 5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConsoleNodeLog::Quote(c.text), c.written) << c.text;
  }
}

TEST(ConsoleNodeLogTest, BareCharactersPerUtf16Unit) {
  struct Case {
    char16_t unit;
    bool bare;
  };
  // Units are judged one by one, so a character written as a surrogate pair counts as two units
  // that are not bare, which fits the quoted emoji in the test above. The letters include a
  // titlecase one (ǅ) and a modifier (ʰ).
  const Case cases[] = {
      {u'a', true},   {u'Z', true},   {u'7', true},   {u'-', true},  {u'.', true},
      {u'/', true},   {u':', true},   {u'_', true},   {u' ', false}, {u'=', false},
      {u'"', false},  {u'\\', false}, {u'+', false},  {u'\n', false}, {u'Ж', true},
      {u'ǅ', true},   {u'ʰ', true},   {u'中', true},  {u'٣', true},  {u'²', false},
      {0xD83D, false}, {0xDE00, false},  // the two halves of an emoji
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConsoleNodeLog::IsBareChar(c.unit), c.bare) << static_cast<int>(c.unit);
  }
}

TEST(ConsoleNodeLogTest, WritesOneLinePerEntry) {
  EXPECT_EQ(LineOf(NodeLogLevel::Info, "link up", {{"result", "connected"}}),
            std::string(NoonStamp) + " level=info msg=\"link up\" result=connected\n");

  EXPECT_EQ(LineOf(NodeLogLevel::Error, "startup failed", {{"err", "cannot read /etc/x: denied"}}),
            std::string(NoonStamp) + " level=error msg=\"startup failed\" err=\"cannot read /etc/x: denied\"\n");

  // Keys are written as they come, without quotes: an empty key leaves just =x, and a=b gives
  // a=b=w. Values follow the quoting rule, so a missing one becomes an empty pair of quotes. The
  // smallest 64-bit number is an edge case because its positive counterpart does not fit the type.
  const LogFields fields = {
      {"version", 42},
      {"delta", -7},
      {"big", std::numeric_limits<std::int64_t>::min()},
      {"none", std::nullopt},
      {"my key", "v"},
      {"a=b", "w"},
      {"", "x"},
      {"path", "/var/lib/varnel/node.json"},
  };
  EXPECT_EQ(LineOf(NodeLogLevel::Warn, "", fields),
            std::string(NoonStamp) +
                " level=warn msg=\"\" version=42 delta=-7 big=-9223372036854775808 none=\"\" my key=v a=b=w =x"
                " path=/var/lib/varnel/node.json\n");
}

TEST(ConsoleNodeLogTest, LevelsInLowerCaseAndShorthands) {
  ManualTime time(Noon);
  std::ostringstream out;
  ConsoleNodeLog log(time, out);
  log.Log(NodeLogLevel::Info, "a");
  log.Log(NodeLogLevel::Warn, "b");
  log.Log(NodeLogLevel::Error, "c");
  log.Warn("d", {{"k", 1}});
  log.Error("e");
  const std::string ts(NoonStamp);
  EXPECT_EQ(out.str(), ts + " level=info msg=a\n" + ts + " level=warn msg=b\n" + ts + " level=error msg=c\n" +
                           ts + " level=warn msg=d k=1\n" + ts + " level=error msg=e\n");
}

TEST(ConsoleNodeLogTest, TimestampIsTruncatedUtc) {
  struct Case {
    TimeProvider::UtcTime time;
    std::string stamp;
  };
  // Rounding instead of cutting would carry 999.9 ms into the next second, and the last moment of
  // 2025 into a new year. The others cover a leap day, the epoch and milliseconds that need a
  // leading zero.
  const Case cases[] = {
      {At(2026y / 1 / 2, 12h + 999'900us), "2026-01-02T12:00:00.999Z"},
      {At(2026y / 1 / 2, 12h + 999'999'999ns), "2026-01-02T12:00:00.999Z"},
      {At(2025y / 12 / 31, 23h + 59min + 59s + 999ms + 999us), "2025-12-31T23:59:59.999Z"},
      {At(2024y / 2 / 29, 1h + 2min + 3s + 4ms), "2024-02-29T01:02:03.004Z"},
      {At(1970y / 1 / 1, 0s), "1970-01-01T00:00:00.000Z"},
      {At(2100y / 3 / 1, 7h + 80ms), "2100-03-01T07:00:00.080Z"},
  };
  ManualTime time(Noon);
  std::ostringstream out;
  ConsoleNodeLog log(time, out);
  for (const auto& c : cases) {
    out.str("");
    time.Set(c.time);
    log.Log(NodeLogLevel::Info, "x");
    EXPECT_EQ(out.str(), "ts=" + c.stamp + " level=info msg=x\n");
  }
}

// Records every write as one chunk, writing it slowly so that overlapping
// writes would show, and notes whether two writes ever overlapped.
class RecordingBuf final : public std::streambuf {
 public:
  std::vector<std::string> Chunks() {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  bool Overlapped() const { return overlapped_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // fetch_add returns how many writes were already inside; anything but 0 is an overlap.
    if (active_.fetch_add(1) != 0) overlapped_ = true;
    std::string chunk;
    for (std::streamsize i = 0; i < n; ++i) {
      chunk += s[i];
      if (i % 16 == 0) std::this_thread::yield();
    }
    {
      // The lock covers just the list, not the slow copy above; a wider one would make writers
      // take turns and hide an overlap.
      std::lock_guard lock(mutex_);
      chunks_.push_back(std::move(chunk));
    }
    active_.fetch_sub(1);
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    // The buffer has no put area, so single characters arrive here; each becomes a chunk of its
    // own and would upset the count of whole lines.
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> chunks_;
  std::atomic<int> active_{0};
  std::atomic<bool> overlapped_{false};
};

TEST(ConsoleNodeLogTest, ConcurrentEntriesNeverInterleave) {
  constexpr int Threads = 8;
  constexpr int PerThread = 200;
  ManualTime time(Noon);
  RecordingBuf buf;
  std::ostream out(&buf);
  ConsoleNodeLog log(time, out);

  // Makes a line at least 170 characters long, so the slow buffer yields eleven times in each
  // write.
  const std::string payload(100, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < PerThread; ++i) {
        log.Log(NodeLogLevel::Info, "tick", {{"thread", t}, {"i", i}, {"payload", payload}});
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_FALSE(buf.Overlapped());
  const auto chunks = buf.Chunks();
  // 8 * 200 = 1600 writes; an entry written in pieces would raise the number.
  ASSERT_EQ(chunks.size(), static_cast<std::size_t>(Threads * PerThread));
  // The next i expected from each thread; the order between threads is left open.
  std::vector<int> next(Threads, 0);
  for (const auto& chunk : chunks) {
    // Each write is one whole line; each thread's lines come in its order.
    int t = -1;
    int i = -1;
    char tail[8] = {};
    ASSERT_EQ(std::sscanf(chunk.c_str(), "ts=2026-01-02T12:00:00.000Z level=info msg=tick thread=%d i=%d payload=%7s",
                          &t, &i, tail),
              3)
        << chunk;
    ASSERT_TRUE(t >= 0 && t < Threads) << chunk;
    EXPECT_EQ(i, next[t]++);
    EXPECT_EQ(chunk, std::string(NoonStamp) + " level=info msg=tick thread=" + std::to_string(t) +
                         " i=" + std::to_string(i) + " payload=" + payload + "\n");
  }
}

class FailingBuf final : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize) override { throw std::runtime_error("disk gone"); }
  int_type overflow(int_type) override { throw std::runtime_error("disk gone"); }
};

TEST(ConsoleNodeLogTest, AFailingWriterNeverReachesTheCaller) {
  ManualTime time(Noon);
  FailingBuf buf;
  std::ostream out(&buf);
  // With badbit in the mask the stream rethrows what the buffer threw, so the exception reaches
  // the log; without it the stream would only set its state.
  out.exceptions(std::ios::badbit);
  ConsoleNodeLog log(time, out);
  EXPECT_NO_THROW(log.Log(NodeLogLevel::Error, "startup failed", {{"err", "x"}}));
  // The lock was released on the way out: a second entry does not hang.
  EXPECT_NO_THROW(log.Warn("again"));
}

// Refuses every write while `Failing` is set, the way a pipe without a
// reader or a full disk does, and keeps what it took.
class FlakyBuf final : public std::streambuf {
 public:
  bool Failing = false;
  std::string Taken;

 protected:
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    // Taking fewer characters than offered is how a buffer reports failure without throwing.
    if (Failing) return 0;
    Taken.append(data, static_cast<std::size_t>(count));
    return count;
  }
  int_type overflow(int_type c) override {
    if (Failing) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) Taken += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
  }
};

TEST(ConsoleNodeLogTest, OneFailedWriteDoesNotSilenceTheLog) {
  for (const bool throwing : {false, true}) {
    SCOPED_TRACE(throwing ? "stream throws" : "stream sets its state");
    ManualTime time(Noon);
    FlakyBuf buf;
    std::ostream out(&buf);
    if (throwing) out.exceptions(std::ios::badbit);
    ConsoleNodeLog log(time, out);
    buf.Failing = true;
    log.Warn("lost");
    buf.Failing = false;
    // A stream left in a failed state refuses further output, so this line gets through only if
    // the log has cleared that state.
    log.Warn("kept");
    EXPECT_EQ(buf.Taken, std::string(NoonStamp) + " level=warn msg=kept\n");
    EXPECT_TRUE(out.good());
  }
}

}  // namespace
}  // namespace dravin
