// dravin-enroll as an operator runs it: the built program in a child
// process, against the loopback panel, with its output and files checked
// from the outside.

#include <sys/stat.h>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "dravin/core/base64.hpp"
#include "dravin/core/json/json_reader.hpp"
#include "dravin/hosting/loaded_node_identity.hpp"
#include "dravin/hosting/pkcs12_reader.hpp"
#include "dravin/hosting/trust_anchor.hpp"
#include "dravin/hosting/trust_file.hpp"
#include "dravin/identity/crypto.hpp"
#include "dravin/identity/node_identity.hpp"
#include "dravin/identity/public_key.hpp"
#include "dravin/identity/signing_texts.hpp"
#include "support/capturing_log.hpp"
#include "support/loopback_enroll_panel.hpp"
#include "support/passkey_builder.hpp"
#include "support/program_runner.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

namespace dravin {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::LoopbackEnrollPanel;
using testing::LoopbackEnrollPanelOptions;
using testing::OperatorChainBuilder;
using testing::PanelAnswer;
using testing::ProgramRun;
using testing::TempDir;
using testing::TestPasskey;
using testing::TestPki;
using Args = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// Doubles as a search text: the usage and refusal tests check that it does not turn up on the
// child's standard error.
constexpr const char* kToken = "join-secret-7f3a";
// The node id and status come back in the success line. The extra member checks that an answer may
// carry more than the program reads.
constexpr const char* kJoined = R"({"node_id":"prb-1","status":"pending","extra":{"x":1}})";
// Tail of the success line for a run without --genesis. The tests add the newline themselves.
constexpr const char* kNotPinned = "; operator trust NOT pinned (no --genesis)";

// A full copy that is compared character by character, newline included, so a change to the
// program's usage text has to be made here as well.
const std::string kUsage =
    "usage: dravin-enroll --server <url> --join <token> --name <node name> --identity-dir <dir> [--meta <json>] "
    "[--version <v>] [--genesis <trust root fingerprint> --controllers <passkey credential ids, comma "
    "separated>]\n";

// Runs the program to its end and gives back its exit code and both outputs. The environment pairs
// matter only to the HTTPS tests, which use them to hand the child a CA file.
ProgramRun Enroll(const Args& args, const std::vector<std::pair<std::string, std::string>>& environment = {}) {
  return testing::RunProgram(testing::BuiltProgram("apps/dravin-enroll"), args, environment);
}

// Copies by iterator range, so zero bytes inside a DER file survive.
Bytes ReadBytes(const fs::path& path) {
  const std::string text = TempDir::Read(path);
  return {text.begin(), text.end()};
}

// The set sorts the names, because a directory is listed in no fixed order and ElementsAre
// compares position by position. Subdirectories are named but not entered.
std::set<std::string> Entries(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
// directory's 040700 becomes 0700. If stat fails, the test is marked failed and the zeroed struct
// gives mode 0.
mode_t Mode(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Throws when the member is missing or is not a string, so a malformed body ends the test here
// instead of being compared as empty text.
std::string Text(const boost::json::value& value, std::string_view member) {
  return std::string(value.as_object().at(member).as_string());
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF, and char may be signed.
std::string Upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// GoogleTest builds a new fixture for each test, so recorded requests and files do not carry over
// from one test to the next. Within a test they do, which the second-run test relies on.
class DravinEnrollProgramTest : public ::testing::Test {
 protected:
  // The smallest accepted command line, laid out strictly as option and value pairs. The usage
  // test depends on that layout when it drops two entries at a time.
  Args Required(const std::string& server) const {
    return {"--server", server, "--join", kToken, "--name", "probe-a", "--identity-dir", identity.string()};
  }
  Args Required() const { return Required(panel.Url()); }

  // Appends to its own copy. Since the first match of an option wins, an option in `more` cannot
  // override one already in `args`; a test that wants to override puts its option first.
  static Args Plus(Args args, const Args& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Nothing reached the panel and nothing was created.
  void ExpectUntouched() const {
    EXPECT_THAT(panel.Requests(), IsEmpty());
    EXPECT_FALSE(fs::exists(identity));
  }

  LoopbackEnrollPanel panel;
  TempDir dir;
  // Two levels below the temporary directory, with neither level present, so a successful run has
  // to create the parent too. It is initialised from `dir` and must stay declared after it.
  fs::path identity = dir / "var" / "probe-id";
};

// Each case must end with code 2, an empty standard output and the expected message, and the check
// after the loop shows that none of them had an effect.
TEST_F(DravinEnrollProgramTest, UsageErrorsEndWithCodeTwoBeforeAnythingIsSent) {
  const std::string meta = "--meta is not valid JSON: ";
  const std::string genesis =
      "--genesis needs --controllers: every node has an owner (the passkey credential ids from the panel's "
      "command)\n";
  struct Case {
    Args Arguments;
    std::string Stderr;
    // Set where the message goes on with the JSON parser's own wording; only the start is compared
    // then.
    bool Prefix = false;
  };
  std::vector<Case> cases;
  const Args all = Required();
  // Removes one option together with its value per pass. With drop = 2, --join and the token go,
  // and --server, --name and --identity-dir stay.
  for (std::size_t drop = 0; drop < all.size(); drop += 2) {
    Args args = all;
    args.erase(args.begin() + static_cast<long>(drop), args.begin() + static_cast<long>(drop) + 2);
    cases.push_back({args, kUsage});
  }
  // The last option is present but nothing follows it, which counts the same as leaving it out.
  cases.push_back({{"--server", panel.Url(), "--join", kToken, "--name", "n", "--identity-dir"}, kUsage});
  cases.push_back({{}, kUsage});
  // The text is nine characters long, so offset 9 is its end: the parser ran out of input instead
  // of meeting a wrong character.
  cases.push_back({Plus(all, {"--meta", "{\"site\": "}), meta + "incomplete JSON at offset 9\n"});
  cases.push_back({Plus(all, {"--meta", "nul"}), meta, true});
  cases.push_back({Plus(all, {"--genesis", "ab"}), genesis});
  // The list holds only separators and a blank, so no id is left after splitting and the result is
  // the same as having no --controllers.
  cases.push_back({Plus(all, {"--genesis", "ab", "--controllers", ", ,,"}), genesis});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Arguments));
    const ProgramRun run = Enroll(c.Arguments);
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_EQ(run.Stdout, "");
    if (c.Prefix) {
      EXPECT_THAT(run.Stderr, StartsWith(c.Stderr));
    } else {
      EXPECT_EQ(run.Stderr, c.Stderr);
    }
    EXPECT_THAT(run.Stderr, Not(HasSubstr(kToken)));
  }
  ExpectUntouched();
}

// Follows one enrollment from the command line to the files: the request is checked against the
// keys on disk, the files against the request, and at the end the node's own loader reads the
// directory.
TEST_F(DravinEnrollProgramTest, EnrollsAndWritesTheIdentityTheNodeLoads) {
  panel.Answer(LoopbackEnrollPanel::kJoinPath, {.Body = kJoined});
  const std::string server = panel.Url("/sub/dir//");
  // The options come in a different order than in the usage text, and --server appears twice. The
  // first one must win; the second points at another port, so using it would leave this panel
  // without a request.
  const ProgramRun run =
      Enroll({"--name", "probe a,O=x", "--server", server, "--join", kToken, "--identity-dir", identity.string(),
              "--meta", R"({"site": "lab", "n": [1, 2.5]})", "--server", "http://127.0.0.1:1"});

  ASSERT_EQ(run.ExitCode, 0) << run.Stderr;
  EXPECT_EQ(run.Stdout, "enrolled as prb-1 (pending); identity written to " + identity.string() + kNotPinned + "\n");
  EXPECT_EQ(run.Stderr, "");

  // One join request at the root of the panel's host, whatever path --server had.
  const auto requests = panel.Requests();
  // A single request also shows that the trust path is not asked when --genesis is absent.
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.Method, "POST");
  EXPECT_EQ(request.Target, LoopbackEnrollPanel::kJoinPath);
  EXPECT_EQ(request.Header("Content-Type"), "application/json; charset=utf-8");

  // The child makes the keys, so their values cannot be known in advance. They are taken from the
  // body and put back into the expected text below.
  const boost::json::value body = json::Parse(request.Body);
  const std::string pubkey = Text(body, "pubkey");
  const std::string tlsSpki = Text(body, "tls_spki");
  const std::string tlsPubkey = Text(body, "tls_pubkey");
  const std::string proof = Text(body, "proof");
  // Comparing the whole text fixes the member order, the default version 0.0.0 and the compact
  // form of the metadata, which was given with spaces and is sent without them.
  EXPECT_EQ(request.Body, std::string(R"({"join_token":")") + kToken + R"(","name":"probe a,O=x","pubkey":")" +
                              pubkey + R"(","tls_spki":")" + tlsSpki + R"(","tls_pubkey":")" + tlsPubkey +
                              R"(","proof":")" + proof + R"(","node_version":"0.0.0","meta":{"site":"lab","n":[1,2.5]}})");

  // node.key is the DER PKCS#8 of the key the panel was shown, and the proof is its signature.
  const NodeIdentity nodeKey = NodeIdentity::FromPkcs8(ReadBytes(identity / "node.key"));
  EXPECT_EQ(Base64::Encode(nodeKey.Spki()), pubkey);
  // The signature covers the hex SHA-256 of the token and the base64 text of the public key, not
  // the raw token or the decoded key. Both sides must use these same forms or verification fails.
  EXPECT_TRUE(NodeIdentity::Verify(nodeKey.Spki(), SigningTexts::PurposeEnroll, {Crypto::Sha256Hex(kToken), pubkey},
                                   *Base64::Decode(proof)));

  // tls.pfx opens with the node's reader and carries the key the panel was shown.
  const Bytes pfx = ReadBytes(identity / "tls.pfx");
  const Pkcs12Contents contents = Pkcs12Reader::Read(pfx);
  // A borrowed pointer: `contents` owns the certificate and must outlive each use below.
  X509* certificate = contents.Certificate.get();
  ASSERT_NE(contents.Key, nullptr);
  // The key and its hash are tied together three ways: the sent key equals the certificate's key,
  // the sent hash equals the certificate's hash, and hashing the sent key gives that same hash.
  EXPECT_EQ(Base64::Encode(PublicKey::ToSpki(X509_get0_pubkey(certificate))), tlsPubkey);
  EXPECT_EQ(Base64::Encode(NodeIdentity::HashSpki(certificate)), tlsSpki);
  EXPECT_EQ(Base64::Encode(Crypto::Sha256(*Base64::Decode(tlsPubkey))), tlsSpki);
  const X509_NAME* subject = X509_get_subject_name(certificate);
  // The name contains ",O=x" on purpose. If it were parsed as a distinguished name there would be
  // two entries; one entry holding the full text shows that it was stored as a plain value.
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0));
  // The length is passed explicitly because ASN.1 string data is not to be relied on as
  // zero-terminated.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)), ASN1_STRING_length(cn)),
            "probe a,O=x");
  // Equality, not a bit test, so any further usage bit fails too. The casts match OpenSSL's
  // unsigned return type, as its KU and XKU constants are plain ints.
  EXPECT_EQ(X509_get_key_usage(certificate), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(certificate), static_cast<std::uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));

  // node.json on one line, the server without its trailing slashes.
  EXPECT_EQ(TempDir::Read(identity / "node.json"),
            R"({"node_id":"prb-1","server":")" + panel.Url("/sub/dir") + R"(","tls_spki":")" + tlsSpki + R"("})");

  // The exact listing also rules out leftover temporary files and a trust.json, which belongs only
  // to a pinned run.
  EXPECT_THAT(Entries(identity), ElementsAre("node.json", "node.key", "tls.pfx"));
  // Every directory the run made, the missing ancestor included.
  EXPECT_EQ(Mode(identity), 0700u);
  // The parent was missing before the run, so it must get the same private mode as the identity
  // directory.
  EXPECT_EQ(Mode(identity.parent_path()), 0700u);
  EXPECT_EQ(Mode(identity / "node.key"), 0600u);
  EXPECT_EQ(Mode(identity / "tls.pfx"), 0600u);

  // Loading with the node's own code shows that the files fit together, beyond being right one by
  // one.
  const auto loaded = LoadedNodeIdentity::Load(identity);
  EXPECT_EQ(loaded->NodeId().Value(), "prb-1");
  EXPECT_EQ(Base64::Encode(loaded->TlsIdentity().Spki()), tlsPubkey);
}

// Also covers a 201 answer with its members in the other order, and a version that looks like an
// option: the argument after --version is taken as it stands.
TEST_F(DravinEnrollProgramTest, MetaNullAndAVersionAreSentIntoADirectoryThatExists) {
  panel.Answer(LoopbackEnrollPanel::kJoinPath, {.Status = 201, .Body = R"({"status":"active","node_id":"prb-2"})"});
  fs::create_directories(identity);
  // 0750 differs from the 0700 the program gives to directories it creates, so a mode change by
  // the program would show. Setting it explicitly keeps the umask out of the result.
  fs::permissions(identity, fs::perms(0750));
  const ProgramRun run = Enroll(Plus(Required(), {"--meta", "null", "--version", "--odd"}));
  ASSERT_EQ(run.ExitCode, 0) << run.Stderr;
  EXPECT_EQ(run.Stdout, "enrolled as prb-2 (active); identity written to " + identity.string() + kNotPinned + "\n");
  ASSERT_EQ(panel.Requests().size(), 1u);
  EXPECT_THAT(panel.Requests()[0].Body, ::testing::EndsWith(R"(,"node_version":"--odd","meta":null})"));
  // The operator's directory keeps the mode the operator gave it.
  EXPECT_EQ(Mode(identity), 0750u);
}

TEST_F(DravinEnrollProgramTest, TheStatusIsPrintedOnOneLineWithoutTheToken) {
  panel.Answer(LoopbackEnrollPanel::kJoinPath,
               {.Body = std::string(R"({"node_id":"prb-1","status":"ok\n\u001b]0;x\u0007 for )") + kToken + "\"}"});
  const ProgramRun run = Enroll(Required());
  ASSERT_EQ(run.ExitCode, 0) << run.Stderr;
  EXPECT_EQ(run.Stdout, "enrolled as prb-1 (ok\\x0a\\x1b]0;x\\x07 for <join token>); identity written to " +
                            identity.string() + kNotPinned + "\n");
}

// An existing node.json marks the directory as enrolled. The first run has to succeed for the
// second to find it.
TEST_F(DravinEnrollProgramTest, ASecondRunIsRefusedWithoutAskingThePanel) {
  panel.Answer(LoopbackEnrollPanel::kJoinPath, {.Body = kJoined});
  ASSERT_EQ(Enroll(Required()).ExitCode, 0);
  // Read between the runs, so a key that the second run replaced would no longer match.
  const std::string key = TempDir::Read(identity / "node.key");

  const ProgramRun again = Enroll(Required());
  EXPECT_EQ(again.ExitCode, 1);
  EXPECT_EQ(again.Stdout, "");
  EXPECT_EQ(again.Stderr, "enrollment failed (dravin_name_conflict): " + (identity / "node.json").string() +
                              " already exists: this node is already enrolled (remove the directory to enroll "
                              "again)\n");
  // The panel counts across both runs, so this one request is the first run's.
  EXPECT_EQ(panel.Requests().size(), 1u);
  EXPECT_EQ(TempDir::Read(identity / "node.key"), key);
}

TEST_F(DravinEnrollProgramTest, RefusalsAndUnreadableAnswersCreateNothing) {
  struct Case {
    PanelAnswer Answer;
    std::string Stderr;
  };
  const std::vector<Case> cases{
      {{.Status = 403, .Body = R"({"code":"dravin_join_token_expired","detail":"the join token has expired"})"},
       "enrollment failed (dravin_join_token_expired): 403: the join token has expired\n"},
      {{.Status = 500, .ContentType = "text/plain", .Body = "upstream broke"},
       "enrollment failed (dravin_internal): 500: upstream broke\n"},
      {{.Status = 400, .Body = R"({"code":42,"detail":"bad request"})"},
       "enrollment failed (dravin_internal): 400: bad request\n"},
      {{.Status = 307, .ContentType = "text/plain", .Body = ""}, "enrollment failed (dravin_internal): 307: \n"},
      {{.Status = 200, .Body = R"({"node_id":"prb-1"})"},
       "enrollment failed (dravin_internal): the panel's answer has no text \"status\"\n"},
      {{.Status = 200, .Body = R"({"node_id":null,"status":"pending"})"},
       "enrollment failed (dravin_internal): the panel's answer has no text \"node_id\"\n"},
      // What the node could never start with is refused before a file is written.
      {{.Status = 200, .Body = R"({"node_id":"","status":"pending"})"},
       "enrollment failed (dravin_internal): the panel's answer has an empty \"node_id\"\n"},
      {{.Status = 200, .Body = R"({"node_id":"prb-1\nenrolled as prb-2","status":"pending"})"},
       "enrollment failed (dravin_internal): the panel's answer has a \"node_id\" with control characters\n"},
      {{.Status = 200, .Body = R"({"node_id":"prb-1\u009b2J","status":"pending"})"},
       "enrollment failed (dravin_internal): the panel's answer has a \"node_id\" with control characters\n"},
      // The panel's text stays on one line and cannot steer the terminal.
      {{.Status = 403,
        .Body = R"({"code":"dravin_x\u001b[2J","detail":"no\r\nenrolled as prb-9 (active); identity written to /x"})"},
       "enrollment failed (dravin_x\\x1b[2J): 403: no\\x0d\\x0aenrolled as prb-9 (active); identity written to /x\n"},
      {{.Status = 500, .ContentType = "text/plain", .Body = std::string("a\x85" "b\xC2\x85" "c\x7F\td\0e", 11)},
       "enrollment failed (dravin_internal): 500: a\\x85b\\u{85}c\\x7f\\x09d\\x00e\n"},
      // A proxy's error page that echoes the request shows no token.
      {{.Status = 502,
        .ContentType = "text/html",
        .Body = std::string(R"(<pre>{"join_token":")") + kToken + R"(","name":"probe-a"}</pre> )" + kToken},
       "enrollment failed (dravin_internal): 502: <pre>{\"join_token\":\"<join token>\",\"name\":\"probe-a\"}</pre> "
       "<join token>\n"},
      {{.Status = 400, .Body = std::string(R"({"code":"bad_)") + kToken + R"(","detail":"token )" + kToken + R"( unknown"})"},
       "enrollment failed (bad_<join token>): 400: token <join token> unknown\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Stderr);
    // Each case on its own, even when one wrongly enrolls.
    fs::remove_all(identity.parent_path());
    LoopbackEnrollPanel refusing;
    refusing.Answer(LoopbackEnrollPanel::kJoinPath, c.Answer);
    const ProgramRun run = Enroll(Required(refusing.Url()));
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(run.Stdout, "");
    EXPECT_EQ(run.Stderr, c.Stderr);
    EXPECT_THAT(run.Stderr, Not(HasSubstr(kToken)));
    EXPECT_EQ(refusing.Requests().size(), 1u);
    EXPECT_FALSE(fs::exists(identity));
    EXPECT_FALSE(fs::exists(identity.parent_path()));
  }
}

TEST_F(DravinEnrollProgramTest, PanelsThatCannotBeAskedEndWithTheCause) {
  std::string closed;
  {
    // The panel lives only inside this block. Its address is kept, but by the time the program
    // connects nothing listens there.
    LoopbackEnrollPanel gone;
    closed = gone.Url();
  }
  const ProgramRun unreachable = Enroll(Required(closed));
  EXPECT_EQ(unreachable.ExitCode, 1);
  // Only the start is compared, because the text after "connect: " describes the system's error.
  EXPECT_THAT(unreachable.Stderr,
              StartsWith("enrollment failed (dravin_internal): POST " + closed + "/api/agent/v1/enroll: connect: "));

  // There is no scheme, so the text cannot be read as an absolute URL. The ftp address below does
  // parse and is refused for its scheme instead.
  const ProgramRun relative = Enroll(Required("panel.example/x"));
  EXPECT_EQ(relative.ExitCode, 1);
  EXPECT_THAT(relative.Stderr, StartsWith("enrollment failed (dravin_internal): the panel address is not an absolute URL"));

  const ProgramRun ftp = Enroll(Required("ftp://127.0.0.1/"));
  EXPECT_EQ(ftp.Stderr, "enrollment failed (dravin_internal): the panel address must be an http or https URL\n");
  EXPECT_FALSE(fs::exists(identity));
}

// The panel is ready to accept a join, so the absence of requests comes from the program's own
// check.
TEST_F(DravinEnrollProgramTest, TextThatIsNotUtf8IsRefusedBeforeAnythingIsSent) {
  panel.Answer(LoopbackEnrollPanel::kJoinPath, {.Body = kJoined});
  struct Case {
    std::string Option;
    std::string Stderr;
  };
  for (const Case& c : {Case{"--join", "enrollment failed (dravin_internal): the join token is not valid UTF-8\n"},
                        Case{"--name", "enrollment failed (dravin_internal): the node name is not valid UTF-8\n"},
                        Case{"--version", "enrollment failed (dravin_internal): the node version is not valid UTF-8\n"}}) {
    SCOPED_TRACE(c.Option);
    // The byte C3 opens a two-byte sequence, and "(" (28 hex) is not a continuation byte. The bad
    // option comes before the required ones because the first match wins; placed after them, a bad
    // --join or --name would go unread.
    const ProgramRun run = Enroll(Plus({c.Option, "bad\xC3("}, Required()));
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(run.Stderr, c.Stderr);
  }
  ExpectUntouched();
}

TEST_F(DravinEnrollProgramTest, AFailedWriteRemovesOnlyWhatThisRunCreatedOrReplaced) {
  struct Case {
    // The file that cannot be written: its temporary name is taken by a
    // directory that is not the writer's to remove.
    std::string Blocked;
    // Files there before the run.
    std::vector<std::string> Before;
    // Files that keep their old content afterwards.
    std::set<std::string> Kept;
  };
  const std::vector<Case> cases{
      {"node.json", {"keep"}, {"keep"}},
      // The write that failed left the old file in place: it stays.
      {"node.key", {"keep", "node.key"}, {"keep", "node.key"}},
      // node.key was replaced by this run, tls.pfx never was.
      {"tls.pfx", {"node.key", "tls.pfx"}, {"tls.pfx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Blocked);
    fs::remove_all(identity);
    fs::create_directories(identity / (c.Blocked + ".tmp") / "blocker");
    for (const auto& name : c.Before) dir.Write("var/probe-id/" + name, "old " + name);
    panel.Answer(LoopbackEnrollPanel::kJoinPath, {.Body = kJoined});
    const ProgramRun run = Enroll(Required());
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_THAT(run.Stderr,
                StartsWith("enrollment failed (dravin_internal): could not write the identity directory: "));
    EXPECT_EQ(run.Stdout, "");
    std::set<std::string> expected = c.Kept;
    expected.insert(c.Blocked + ".tmp");
    EXPECT_EQ(Entries(identity), expected);
    for (const auto& name : c.Kept) EXPECT_EQ(TempDir::Read(identity / name), "old " + name);
  }
}

// Adds an operator chain of two versions, signed by alice throughout: the first lists alice alone,
// the second alice and bob. The join path is answered in advance, so whether a join happens
// depends on the trust check.
class DravinEnrollTrustTest : public DravinEnrollProgramTest {
 protected:
  void SetUp() override {
    chain.Add({.Keys = {&alice}, .Signer = &alice});
    chain.Add({.Keys = {&alice, &bob}, .Signer = &alice});
    panel.Answer(LoopbackEnrollPanel::kJoinPath, {.Body = kJoined});
  }

  // Puts the JSON together by hand so that it can carry a member the program has to ignore. It
  // reads the chain at the time of the call, after SetUp has filled it.
  std::string Bundle() const {
    std::string body = R"({"note":"ignored","chain":[)";
    for (std::size_t i = 0; i < chain.Dtos().size(); ++i) {
      if (i > 0) body += ",";
      body += json::Write(chain.Dtos()[i]);
    }
    return body + "]}";
  }

  TestPasskey alice{"cred-alice"};
  TestPasskey bob{"cred-bob"};
  OperatorChainBuilder chain;
};

// The trust request carries nothing but the token. The join follows only once the chain and the
// owners have been accepted.
TEST_F(DravinEnrollTrustTest, AVerifiedChainIsPinnedBeforeTheJoinRequest) {
  panel.Answer(LoopbackEnrollPanel::kTrustPath, {.Body = Bundle()});
  // Upper case checks that the fingerprint is matched without regard to case. The same spelling is
  // expected in trust.json, so the program must store it as given.
  const std::string genesis = Upper(chain.GenesisHash());
  // Blanks and the empty item between the commas are dropped, leaving cred-bob and then
  // cred-alice. That order is kept in the file and in the loaded anchor.
  const ProgramRun run = Enroll(Plus(Required(), {"--genesis", genesis, "--controllers", " cred-bob,, cred-alice "}));
  ASSERT_EQ(run.ExitCode, 0) << run.Stderr;
  EXPECT_EQ(run.Stdout, "enrolled as prb-1 (pending); identity written to " + identity.string() +
                            "; operator trust pinned\n");

  const auto requests = panel.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Target, LoopbackEnrollPanel::kTrustPath);
  EXPECT_EQ(requests[0].Body, std::string(R"({"join_token":")") + kToken + R"("})");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(requests[1].Target, LoopbackEnrollPanel::kJoinPath);

  TrustFile expected;
  expected.Genesis = genesis;
  expected.Chain = chain.Dtos();
  expected.Controllers = {"cred-bob", "cred-alice"};
  EXPECT_EQ(TempDir::Read(identity / "trust.json"), expected.ToJson());
  EXPECT_THAT(Entries(identity), ElementsAre("node.json", "node.key", "tls.pfx", "trust.json"));

  testing::CapturingLog log;
  const auto anchor = TrustAnchor::Load(identity, log);
  // The second entry of the chain is the current version, so the loader has walked past the
  // genesis entry.
  EXPECT_EQ(anchor->CurrentVersion(), 2);
  EXPECT_THAT(anchor->OwnerKeys(), ElementsAre("cred-bob", "cred-alice"));
}

// In every case the only request is the one for the trust chain, and no identity directory
// appears.
TEST_F(DravinEnrollTrustTest, AChainThatDoesNotCheckOutRegistersNothing) {
  const std::string refuse = "enrollment failed (dravin_proof_invalid): refusing to enroll: ";
  struct Case {
    PanelAnswer Trust;
    std::string Genesis;
    std::string Controllers;
    std::string Stderr;
  };
  // LastHash belongs to a real entry that is not the first, so it must not pass as genesis. One
  // known owner does not make up for the unknown cred-carol. For the 401, the program reports its
  // own code and text instead of the panel's dravin_unauthorized.
  const std::vector<Case> cases{
      {{.Body = R"({"chain":[]})"}, chain.GenesisHash(), "cred-alice",
       refuse + "the panel has no operator trust root set up\n"},
      {{.Body = Bundle()}, chain.LastHash(), "cred-alice",
       refuse + "the panel's operator set does not match the pinned genesis fingerprint (wrong panel, or the panel "
                "was tampered with)\n"},
      {{.Body = Bundle()}, chain.GenesisHash(), "cred-alice,cred-carol",
       refuse + "an owner passkey in the install command is not in the operator set\n"},
      {{.Status = 401, .Body = R"({"code":"dravin_unauthorized"})"}, chain.GenesisHash(), "cred-alice",
       "enrollment failed (dravin_join_token_invalid): 401: the panel would not give the trust chain\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Stderr);
    LoopbackEnrollPanel trustPanel;
    trustPanel.Answer(LoopbackEnrollPanel::kTrustPath, c.Trust);
    // The join would succeed if it were asked for, so only the trust check can hold it back.
    trustPanel.Answer(LoopbackEnrollPanel::kJoinPath, {.Body = kJoined});
    const ProgramRun run =
        Enroll(Plus(Required(trustPanel.Url()), {"--genesis", c.Genesis, "--controllers", c.Controllers}));
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(run.Stderr, c.Stderr);
    const auto requests = trustPanel.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Target, LoopbackEnrollPanel::kTrustPath);
    EXPECT_FALSE(fs::exists(identity));
  }
}

// The test's CA reaches the child through OpenSSL's SSL_CERT_FILE, which the
// default verify paths honour; the system's store is not touched.
class DravinEnrollHttpsTest : public ::testing::Test {
 protected:
  // Writes the CA certificate into the temporary directory and names that file in the child's
  // environment, so the file must exist for as long as the child runs.
  std::vector<std::pair<std::string, std::string>> TrustTestCa() const {
    return {{"SSL_CERT_FILE", dir.Write("ca.pem", TestPki::Shared().Authority.Certificate().CertificatePem).string()}};
  }
  // Uses a directory that does not exist yet. Tests that enroll more than once have to remove it
  // between runs.
  Args Required(const std::string& server) const {
    return {"--server", server, "--join", kToken, "--name", "probe-a", "--identity-dir", (dir / "id").string()};
  }

  TempDir dir;
};

TEST_F(DravinEnrollHttpsTest, EnrollsWithAPanelWhoseCertificateVerifies) {
  struct Case {
    std::string Host;
    std::string Bind;
  };
  // A name is checked against the certificate's names (and sent as SNI),
  // an address literal against its addresses.
  for (const auto& [host, bind] : {Case{"127.0.0.1", "127.0.0.1"}, Case{"localhost", "127.0.0.1"},
                                   Case{"[::1]", "::1"}}) {
    SCOPED_TRACE(host);
    LoopbackEnrollPanel panel({.Tls = true, .Certificate = TestPki::Shared().Leaf, .BindAddress = bind});
    panel.Answer(LoopbackEnrollPanel::kJoinPath, {.Body = kJoined});
    // The previous pass left its node.json here, and with it the program would refuse to enroll
    // again.
    fs::remove_all(dir / "id");
    const ProgramRun run = Enroll(Required("https://" + host + ":" + std::to_string(panel.Port())), TrustTestCa());
    EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
    ASSERT_EQ(panel.Requests().size(), 1u);
    // The header keeps the brackets of the IPv6 literal and includes the port, giving "[::1]:" and
    // the port number in the last case.
    EXPECT_EQ(panel.Requests()[0].Header("Host"), host + ":" + std::to_string(panel.Port()));
    EXPECT_THAT(TempDir::Read(dir / "id" / "node.json"),
                HasSubstr(R"("server":"https://)" + host + ":" + std::to_string(panel.Port()) + R"(")"));
  }
}

TEST_F(DravinEnrollHttpsTest, AnAnswerThatEndsWithTheConnectionIsReadToItsEnd) {
  const std::string joined = kJoined;
  struct Case {
    const char* Name;
    PanelAnswer Answer;
    // A prefix of standard error; empty when the run enrolls.
    std::string Failure;
  };
  const std::vector<Case> cases{
      // Many servers close without TLS's close notice.
      {"until close", {.Body = joined, .UntilClose = true}, ""},
      {"until close, with the close notice", {.Body = joined, .UntilClose = true, .CloseNotify = true}, ""},
      // The close cuts a body whose length was announced: not an answer.
      {"length cut short", {.Body = joined, .CutAfter = joined.size() - 4},
       "enrollment failed (dravin_internal): POST "},
      // The close cuts a body framed by the close: the JSON does not parse.
      {"until close, cut short", {.Body = joined, .UntilClose = true, .CutAfter = joined.size() - 4},
       "enrollment failed (dravin_internal): the panel's answer is not a JSON object: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    LoopbackEnrollPanel panel({.Tls = true});
    panel.Answer(LoopbackEnrollPanel::kJoinPath, c.Answer);
    fs::remove_all(dir / "id");
    const ProgramRun run = Enroll(Required(panel.Url()), TrustTestCa());
    EXPECT_EQ(panel.Requests().size(), 1u);
    if (c.Failure.empty()) {
      EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
      EXPECT_THAT(run.Stdout, StartsWith("enrolled as prb-1 (pending); "));
      EXPECT_TRUE(fs::exists(dir / "id" / "node.json"));
    } else {
      EXPECT_EQ(run.ExitCode, 1);
      EXPECT_THAT(run.Stderr, StartsWith(c.Failure));
      EXPECT_FALSE(fs::exists(dir / "id"));
    }
  }
}

// The child gets the test CA here too, so a missing CA file cannot be the reason for these
// refusals.
TEST_F(DravinEnrollHttpsTest, RefusesAPanelWhoseCertificateDoesNotVerify) {
  struct Case {
    const char* Name;
    testing::TestCertificate Certificate;
  };
  for (const Case& c : {Case{"self-signed", TestPki::Shared().SelfSignedLeaf},
                        Case{"other host", TestPki::Shared().WrongHostLeaf},
                        Case{"expired", TestPki::Shared().ExpiredLeaf}}) {
    SCOPED_TRACE(c.Name);
    LoopbackEnrollPanel panel({.Tls = true, .Certificate = c.Certificate});
    panel.Answer(LoopbackEnrollPanel::kJoinPath, {.Body = kJoined});
    const ProgramRun run = Enroll(Required(panel.Url()), TrustTestCa());
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_THAT(run.Stderr, StartsWith("enrollment failed (dravin_internal): POST " + panel.Url() +
                                       "/api/agent/v1/enroll: TLS handshake: "));
    EXPECT_THAT(run.Stderr, HasSubstr("certificate verify failed"));
    // Verification fails during the handshake, before the HTTP request, so the join token does not
    // leave the program.
    EXPECT_THAT(panel.Requests(), IsEmpty());
    EXPECT_FALSE(fs::exists(dir / "id"));
  }
}

}  // namespace
}  // namespace dravin
