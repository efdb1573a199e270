#include <iostream>
#include <string>
#include <vector>

#include "dravin/enrollment/enroll_command.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return dravin::EnrollCommand::Run(args, std::cout, std::cerr);
}
