#include "dravin/enrollment/enroll_command.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "dravin/core/errors.hpp"
#include "dravin/core/json/json_mapping.hpp"
#include "dravin/core/json/json_reader.hpp"
#include "dravin/enrollment/beast_http_client.hpp"
#include "dravin/enrollment/utf8_text.hpp"

namespace dravin {
namespace {

constexpr std::string_view kServer = "--server";
constexpr std::string_view kJoin = "--join";
constexpr std::string_view kName = "--name";
constexpr std::string_view kIdentityDir = "--identity-dir";
constexpr std::string_view kMeta = "--meta";
constexpr std::string_view kVersion = "--version";
constexpr std::string_view kGenesis = "--genesis";
constexpr std::string_view kControllers = "--controllers";
constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";

constexpr std::string_view kEnrolledAs = "enrolled as ";
constexpr std::string_view kWrittenTo = "); identity written to ";
constexpr std::string_view kPinned = "; operator trust pinned";
constexpr std::string_view kNotPinned = "; operator trust NOT pinned (no --genesis)";
constexpr std::string_view kFailed = "enrollment failed (";

// Text of white space alone gives an empty view. Otherwise " ab " has first = 1 and last = 2, so
// the length is 2 - 1 + 1 = 2. The result points into `text` and owns nothing.
std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> EnrollCommand::OptionValue(std::span<const std::string> args, std::string_view option) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The value is taken as it stands, even when it starts with dashes, and a later repeat of the
    // option is not looked at.
    if (args[i] != option) continue;
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> EnrollCommand::SplitControllers(std::string_view text) {
  std::vector<std::string> ids;
  for (;;) {
    const auto comma = text.find(',');
    // Without a comma, substr(0, npos) is the whole rest and the loop ends after this piece. "a,
    // ,b" gives "a", "" and "b", of which the empty one is dropped.
    const std::string_view piece = Trim(text.substr(0, comma));
    if (!piece.empty()) ids.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ids;
}

std::variant<EnrollOptions, EnrollUsageError> EnrollCommand::Parse(std::span<const std::string> args) {
  auto server = OptionValue(args, kServer);
  auto join = OptionValue(args, kJoin);
  auto name = OptionValue(args, kName);
  auto identityDir = OptionValue(args, kIdentityDir);
  if (!server || !join || !name || !identityDir) return EnrollUsageError{std::string(kUsage)};

  EnrollOptions options;
  options.Server = std::move(*server);
  options.Join = std::move(*join);
  options.Name = std::move(*name);
  options.IdentityDir = std::move(*identityDir);

  if (const auto meta = OptionValue(args, kMeta)) {
    try {
      boost::json::value value = json::Parse(*meta);
      // A number beyond a double's range parses but can never be sent.
      (void)json::Write(value);
      if (!value.is_null()) options.Meta = std::move(value);
    } catch (const JsonException& e) {
      return EnrollUsageError{std::string(kMetaNotJson) + e.what()};
    }
  }
  if (auto version = OptionValue(args, kVersion)) options.Version = std::move(*version);

  options.Genesis = OptionValue(args, kGenesis);
  if (const auto controllers = OptionValue(args, kControllers)) options.Controllers = SplitControllers(*controllers);
  // Tests the list after splitting, so a --controllers of " , " counts as none. Controllers
  // without --genesis pass, and EnrollAsync then leaves them unread.
  if (options.Genesis && options.Controllers.empty()) {
    return EnrollUsageError{std::string(kGenesisNeedsControllers)};
  }
  return options;
}

std::string EnrollCommand::SuccessLine(const EnrollmentResult& result) {
  return std::string(kEnrolledAs) + EscapeControlCharacters(result.NodeId) + " (" +
         EscapeControlCharacters(result.Status) + std::string(kWrittenTo) + result.IdentityDirectory +
         std::string(result.Pinned ? kPinned : kNotPinned);
}

std::string EnrollCommand::FailureLine(const DravinError& error) {
  // The code and the message may carry the panel's own text.
  return std::string(kFailed) + EscapeControlCharacters(error.Code.Value()) +
         "): " + EscapeControlCharacters(error.Message);
}

int EnrollCommand::Run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  auto parsed = Parse(args);
  if (auto* usage = std::get_if<EnrollUsageError>(&parsed)) {
    err << usage->Message << '\n' << std::flush;
    return kExitUsage;
  }
  EnrollOptions options = std::move(std::get<EnrollOptions>(parsed));

  boost::asio::io_context io;
  BeastHttpClient http;

  std::optional<PanelAddress> server;
  // A bad address is found before a key is made or a request sent, yet ends with kExitFailed, not
  // kExitUsage.
  try {
    server = PanelAddress::Parse(options.Server);
  } catch (const NodeException& e) {
    err << FailureLine(DravinError(ErrorCode::Internal, e.what())) << '\n' << std::flush;
    return kExitFailed;
  }

  std::optional<std::vector<std::string>> controllers;
  if (!options.Controllers.empty()) controllers = std::move(options.Controllers);
  auto enrollment = boost::asio::co_spawn(
      io,
      EnrollmentClient::EnrollAsync(http, std::move(*server), std::move(options.Join), std::move(options.Name),
                                    options.IdentityDir, std::move(options.Version), std::move(options.Meta),
                                    TimeProvider::System(), StopToken::None(), std::move(options.Genesis),
                                    std::move(controllers)),
      boost::asio::use_future);
  // Nothing runs the coroutine until here: get() before run() would wait forever, as no other
  // thread drives `io`. The coroutine holds `http` by reference, so `http` must live until run()
  // returns.
  io.run();

  Result<EnrollmentResult> result;
  // use_future stores an exception that leaves the coroutine and get() throws it again here, so it
  // becomes a failure line instead of leaving Run.
  try {
    result = enrollment.get();
  } catch (const std::exception& e) {
    result = Result<EnrollmentResult>::Fail(ErrorCode::Internal, e.what());
  }
  if (!result.IsSuccess()) {
    err << FailureLine(*result.Error) << '\n' << std::flush;
    return kExitFailed;
  }
  out << SuccessLine(result.Value) << '\n' << std::flush;
  return kExitEnrolled;
}

}  // namespace dravin
