#pragma once
// What the lab's two programs share as processes: how they meet through
// files in the run directory (written whole, under a temporary name, then
// renamed, so that a reader never sees half a file), how they wait for
// each other (always with a limit), how they take SIGTERM and SIGINT, and
// how they print (one write per line, so that the lines of several
// programs on one terminal never mix).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::lab {

// Blocks SIGTERM and SIGINT in the calling thread and every thread it
// starts later: call first in main, before any fixture starts a thread, and
// take them with StopRequested.
void BlockStopSignals();

// Whether SIGTERM or SIGINT arrived, waiting at most `wait` for one. Once
// true, it stays true.
bool StopRequested(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

// Sleeps for `duration` unless a stop arrives first; false on a stop.
bool SleepUnlessStopped(std::chrono::milliseconds duration);

void WriteFileAtomically(const std::filesystem::path& path, std::string_view content);

// The file's content once it exists; none when `limit` passed (or a stop
// arrived) first.
std::optional<std::string> WaitForFile(const std::filesystem::path& path, std::chrono::milliseconds limit);

// One line to standard output, written at once and flushed.
void PrintLine(std::string_view line);

// The value after `--name` on the command line, or `fallback`.
std::string Argument(int argc, char** argv, std::string_view name, std::string_view fallback = "");

}  // namespace varnel::lab
