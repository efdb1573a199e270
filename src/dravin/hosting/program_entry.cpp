/*
 * Replaces the SIGPIPE action through sigaction, with an empty mask, no flags and a throw on
 * failure.
 */
#include "dravin/hosting/program_entry.hpp"

#include <csignal>
#include <cerrno>

#include "dravin/core/errors.hpp"

namespace dravin {

void ProgramEntry::Prepare() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) ThrowErrno(errno, "ignore SIGPIPE");
}

}  // namespace dravin
