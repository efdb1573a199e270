/*
 * Gives the lab's programs their stop handling, file exchange, argument lookup and line output.
 * SIGTERM and SIGINT are left pending by BlockStopSignals, then collected by StopRequested, which
 * records the stop in a process-wide flag. WaitForFile sleeps through that same check, so a stop
 * ends its wait early, and it counts on WriteFileAtomically's rename to find complete content.
 */
#include "lab/lab_process.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace varnel::lab {

namespace {

// sigtimedwait removes the signal it returns, so without this flag a later StopRequested call
// would not see the stop.
std::atomic<bool> stopped{false};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool StopRequested(std::chrono::milliseconds wait) {
  if (stopped.load()) return true;
  const sigset_t set = StopSignals();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  timespec limit{};
  limit.tv_sec = static_cast<time_t>(seconds.count());
  // tv_nsec takes only the part below a second, as the call rejects a billion or more: 1500 ms
  // becomes 1 s and 500000000 ns.
  limit.tv_nsec = static_cast<long>(std::chrono::nanoseconds(wait - seconds).count());
  for (;;) {
    const int signal = sigtimedwait(&set, nullptr, &limit);
    if (signal == SIGTERM || signal == SIGINT) {
      stopped.store(true);
      return true;
    }
    // EINTR: another signal cut the wait short; the lab sends none, so
    // waiting the whole span again stays within a small multiple of it.
    if (signal < 0 && errno == EINTR) continue;
    return false;
  }
}

bool SleepUnlessStopped(std::chrono::milliseconds duration) { return !StopRequested(duration); }

void WriteFileAtomically(const std::filesystem::path& path, std::string_view content) {
  const std::filesystem::path temporary = path.string() + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  // The inner block has closed the stream by now, which flushes its buffer before the file gets
  // its final name.
  std::filesystem::rename(temporary, path);
}

std::optional<std::string> WaitForFile(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::error_code ignored;
    // The file is looked for before the deadline is checked, so even a zero limit gets one look.
    if (std::filesystem::exists(path, ignored)) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      return content.str();
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (!SleepUnlessStopped(std::chrono::milliseconds(50))) return std::nullopt;
  }
}

void PrintLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(STDOUT_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

std::string Argument(int argc, char** argv, std::string_view name, std::string_view fallback) {
  // Stops one short of the end, so a name given last, with no value after it, yields the fallback.
  for (int i = 1; i + 1 < argc; ++i) {
    if (name == argv[i]) return argv[i + 1];
  }
  return std::string(fallback);
}

}  // namespace varnel::lab
