#pragma once
// What each of the node's programs does first in main, before it starts a
// thread:
//
//   int main(int argc, char** argv) {
//     dravin::ProgramEntry::Prepare();
//     ...
//   }

namespace dravin {

struct ProgramEntry {
  // Ignores SIGPIPE for the whole process. By default a write to a pipe or
  // socket whose reader has gone (standard error piped to a log collector
  // that restarted, a peer that closed) kills the process; ignored, the
  // write fails with EPIPE and the writer decides. The disposition is
  // process-wide and inherited by threads, hence before the first one.
  // Sockets written directly, outside Asio (which already does so), pass
  // MSG_NOSIGNAL as well, so that code run without this entry (tests, a
  // library user) is safe too. Throws when the platform refuses.
  static void Prepare();
};

}  // namespace dravin
