#pragma once
// The dravin-enroll program apart from main: its command line, its one
// output line and its exit codes. Nothing is printed before the final line
// and nothing is logged; the join token never appears in any output.

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "dravin/core/error_code.hpp"
#include "dravin/enrollment/enrollment_client.hpp"

namespace dravin {

struct EnrollOptions {
  std::string Server;
  std::string Join;
  std::string Name;
  std::string IdentityDir;
  // None when "--meta" is missing or the text null.
  std::optional<boost::json::value> Meta;
  std::string Version = "0.0.0";
  std::optional<std::string> Genesis;
  std::vector<std::string> Controllers;
};

// Why the program ends before it asks the panel anything.
struct EnrollUsageError {
  std::string Message;
};

struct EnrollCommand {
  static constexpr int kExitEnrolled = 0;
  static constexpr int kExitFailed = 1;
  static constexpr int kExitUsage = 2;

  inline static constexpr std::string_view kUsage =
      "usage: dravin-enroll --server <url> --join <token> --name <node name> --identity-dir <dir> "
      "[--meta <json>] [--version <v>] [--genesis <trust root fingerprint> --controllers <passkey credential "
      "ids, comma separated>]";
  inline static constexpr std::string_view kMetaNotJson = "--meta is not valid JSON: ";
  inline static constexpr std::string_view kGenesisNeedsControllers =
      "--genesis needs --controllers: every node has an owner (the passkey credential ids from the panel's "
      "command)";

  // The argument after the first one exactly equal to `option`; none when
  // the option is missing or the last argument.
  static std::optional<std::string> OptionValue(std::span<const std::string> args, std::string_view option);
  // Split at every comma, each piece trimmed of white space, empty pieces
  // dropped.
  static std::vector<std::string> SplitControllers(std::string_view text);
  // The options, or the usage error to print with kExitUsage. `args`
  // excludes the program's name.
  static std::variant<EnrollOptions, EnrollUsageError> Parse(std::span<const std::string> args);

  // The panel's texts in them (node id, status, error code and message)
  // with their control characters escaped, so that each stays one line.
  static std::string SuccessLine(const EnrollmentResult& result);
  static std::string FailureLine(const DravinError& error);

  // The whole program: parse, enroll against the panel with a 30 s limit
  // per request, print one line; returns the exit code.
  static int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err);
};

}  // namespace dravin
