/*
 * Prepares the process, then hands the arguments after the program name to the enroll command and
 * returns its exit code; a failed preparation is printed as an internal error instead.
 */
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "dravin/core/error_code.hpp"
#include "dravin/enrollment/enroll_command.hpp"
#include "dravin/hosting/program_entry.hpp"

int main(int argc, char** argv) {
  try {
    dravin::ProgramEntry::Prepare();
  } catch (const std::exception& e) {
    std::cerr << dravin::EnrollCommand::FailureLine(dravin::DravinError(dravin::ErrorCode::Internal, e.what()))
              << '\n';
    return dravin::EnrollCommand::kExitFailed;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  return dravin::EnrollCommand::Run(args, std::cout, std::cerr);
}
