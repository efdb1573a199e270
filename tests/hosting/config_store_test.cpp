/*
 * Exercises ConfigStore against a real temporary directory: which names it accepts, how a write
 * goes through a ".tmp" neighbour and a rename, which modes files and directories get, and what a
 * failure leaves behind. Guards change process-wide state (umask, file size limit) for one scope,
 * and FsyncSpy records directory syncs or makes a chosen sync fail. The last part checks ReadJson,
 * its exact error texts and the round trip with what the store wrote.
 */
#include "dravin/hosting/config_store.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/core/json/json_mapping.hpp"
#include "hosting/fsync_spy.hpp"
#include "support/temp_dir.hpp"

namespace dravin {
namespace {

namespace fs = std::filesystem;
using testing::FsyncSpy;
using testing::TempDir;

// The initial values matter: a member absent from the JSON keeps them. The order in JsonMembers is
// also the order in the written text.
struct Settings {
  std::string Name = "unnamed";
  std::int32_t Port = 80;
  std::optional<std::string> Note;
  std::vector<std::string> Tags;

  static constexpr auto JsonMembers =
      std::make_tuple(json::Member("name", &Settings::Name), json::Member("port", &Settings::Port),
                      json::Member("note", &Settings::Note), json::Member("tags", &Settings::Tags));
};

// Every file and directory below `root`, as paths relative to it.
std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> entries;
  if (!fs::exists(root)) return entries;
  // Directory links are listed but not entered, which is the iterator's default, so the contents
  // of a link's target never appear. A missing root gives the same empty set as an empty one.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    entries.insert(entry.path().lexically_relative(root).string());
  }
  return entries;
}

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// and keeps the permission, set-id and sticky bits.
mode_t ModeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// The umask belongs to the whole process. Each guard restores the value it found, so guards may be
// nested as long as they end in reverse order.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// Makes every write beyond `limit` bytes fail with EFBIG while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Exceeding the limit raises SIGXFSZ, which ends the process by default; once it is ignored,
    // the write returns EFBIG instead.
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old_;
    // Just the soft limit is lowered. The hard one stays, so the destructor can raise the soft
    // limit again without privileges.
    limited.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // The limit is lifted before the signal handler returns, so the low limit is never in force
  // together with the default action.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  void (*oldHandler_)(int);
};

// The order of the members is needed: dir_ is built from temp_ and store_ from dir_. Building the
// store creates nothing on disk; "node" appears with the first write.
class ConfigStoreTest : public ::testing::Test {
 protected:
  TempDir temp_;
  fs::path dir_ = temp_.Path() / "node";
  ConfigStore store_{dir_};
};

TEST(ConfigStoreDirectoryTest, KeepsTheAbsoluteLexicallyNormalForm) {
  TempDir temp;
  fs::create_directories(temp / "real/inner");
  fs::create_directory_symlink(temp / "real/inner", temp / "link");
  const fs::path cwd = fs::current_path();
  struct Case {
    fs::path given;
    fs::path expected;
  };
  const Case cases[] = {
      {temp / "a/./b/../c", temp / "a/c"},
      {temp / "a/", temp / "a"},
      {temp / "a/.", temp / "a"},
      {temp / "missing/deeper", temp / "missing/deeper"},
      // ".." is resolved on the text, not through the link (which would give real/x).
      {temp / "link/../x", temp / "x"},
      {"relative/../dir", (cwd / "dir").lexically_normal()},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConfigStore(c.given).Directory(), c.expected) << c.given;
  }
  EXPECT_THROW(ConfigStore(""), ArgumentException);
}

TEST_F(ConfigStoreTest, WritesInsideTheDirectory) {
  struct Case {
    std::string name;
    fs::path file;  // relative to the directory
  };
  // The normalized result decides, not the spelling: "../node/z.json" steps out and back in and is
  // accepted. "sub/../y.json" must not leave a "sub" behind, which the listing at the end shows.
  const Case cases[] = {
      {"agents.json", "agents.json"},
      {"update/apply.request", "update/apply.request"},
      {"update/deeper/offer.manifest", "update/deeper/offer.manifest"},
      {"./x.json", "x.json"},
      {"sub/../y.json", "y.json"},
      {(dir_ / "absolute.json").string(), "absolute.json"},
      {"../node/z.json", "z.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.Write(c.name, "content of " + c.name);
    EXPECT_EQ(TempDir::Read(dir_ / c.file), "content of " + c.name);
  }
  // Nothing else: no temporary file remains anywhere.
  EXPECT_EQ(Tree(dir_), (std::set<std::string>{"absolute.json", "agents.json", "update", "update/apply.request",
                                               "update/deeper", "update/deeper/offer.manifest", "x.json", "y.json",
                                               "z.json"}));
}

TEST_F(ConfigStoreTest, RefusesNamesOutsideTheDirectory) {
  // Containment goes by whole path components; comparing text alone would take "node2" for
  // something inside "node". Names that resolve to the directory itself, such as "." and "sub/..",
  // are refused too.
  const std::string cases[] = {
      "../x.json",
      "../node2/x",  // a sibling whose name begins with the directory's
      "sub/../../node2/x",
      "../../escape.json",
      (temp_.Path() / "other.json").string(),
      (temp_.Path() / "node2/x").string(),
      "/tmp/elsewhere.json",
      "",
      ".",
      "sub/..",
      "..",
  };
  for (const auto& name : cases) {
    SCOPED_TRACE(name);
    try {
      store_.Write(name, "x");
      ADD_FAILURE() << "written";
    } catch (const InvalidOperationException& e) {
      EXPECT_STREQ(e.what(), "config files must stay inside the config directory");
    }
  }
  // Not even the directory was made.
  EXPECT_TRUE(Tree(temp_.Path()).empty());
  EXPECT_FALSE(fs::exists("/tmp/elsewhere.json"));
}

TEST(ConfigStoreContainmentTest, DirectoryGivenWithTrailingSeparatorOrRoot) {
  TempDir temp;
  ConfigStore trailing(temp.Path().string() + "/node/");
  trailing.Write("a.json", "1");
  EXPECT_EQ(TempDir::Read(temp / "node/a.json"), "1");
  EXPECT_THROW(trailing.Write("../node2/a.json", "1"), InvalidOperationException);

  // Below the root every absolute path is inside.
  ConfigStore root("/");
  // "/" is the one directory whose kept form ends in a separator, so containment has to work for
  // it as well.
  root.Write((temp / "rooted.json").string(), "2");
  EXPECT_EQ(TempDir::Read(temp / "rooted.json"), "2");
}

TEST_F(ConfigStoreTest, RefusesNamesThatDoNotNameAFile) {
  EXPECT_THROW(store_.Write("update/", "x"), ArgumentException);
  // The explicit length of 15 keeps the embedded zero byte, where a C string would end after "a".
  // The expected type is ArgumentException although the text also climbs out of the directory.
  EXPECT_THROW(store_.Write(std::string("a\0/../../escape", 15), "x"), ArgumentException);
  EXPECT_TRUE(Tree(temp_.Path()).empty());
}

TEST_F(ConfigStoreTest, ReplacesAtomicallyAndKeepsBytesExact) {
  store_.Write("agents.json", "old");
  store_.Write("agents.json", "new and longer");
  EXPECT_EQ(TempDir::Read(dir_ / "agents.json"), "new and longer");
  store_.Write("agents.json", "");
  EXPECT_EQ(TempDir::Read(dir_ / "agents.json"), "");

  // A zero byte in the middle and one at the end, a newline and 0xFF: C string or text handling
  // would cut or change them.
  const std::vector<std::uint8_t> key{0x30, 0x00, 0xFF, 0x0A, 0x00};
  store_.Write("node.key", key);
  const std::string read = TempDir::Read(dir_ / "node.key");
  EXPECT_EQ(std::vector<std::uint8_t>(read.begin(), read.end()), key);
  EXPECT_EQ(Tree(dir_), (std::set<std::string>{"agents.json", "node.key"}));
}

TEST_F(ConfigStoreTest, FileModes) {
  // Fixes the mask so that the expected modes do not depend on the environment the tests run in.
  UmaskGuard umask(022);
  store_.Write("plain.json", "{}");
  EXPECT_EQ(ModeOf(dir_ / "plain.json"), 0644u);

  store_.Write("node.key", "secret", ConfigStore::kSecretFileMode);
  EXPECT_EQ(ModeOf(dir_ / "node.key"), 0600u);

  {
    // The mode is exact, whatever the umask.
    UmaskGuard strict(077);
    store_.Write("shared.json", "{}", 0640);
    EXPECT_EQ(ModeOf(dir_ / "shared.json"), 0640u);
  }

  // A world-readable leftover of a failed write, and a replaced file that
  // was world-readable, do not pass their mode on.
  temp_.Write("node/tls.pfx", "old");
  fs::permissions(dir_ / "tls.pfx", fs::perms(0644));
  // A rename keeps the mode of the file it moves, so a leftover reused with its 0666 would hand
  // that mode to tls.pfx.
  temp_.Write("node/tls.pfx.tmp", "stale");
  fs::permissions(dir_ / "tls.pfx.tmp", fs::perms(0666));
  store_.Write("tls.pfx", "secret", ConfigStore::kSecretFileMode);
  EXPECT_EQ(ModeOf(dir_ / "tls.pfx"), 0600u);
  EXPECT_EQ(TempDir::Read(dir_ / "tls.pfx"), "secret");
  EXPECT_FALSE(fs::exists(dir_ / "tls.pfx.tmp"));
}

TEST_F(ConfigStoreTest, StaleTemporarySymlinkIsNotFollowed) {
  const fs::path victim = temp_.Write("victim.txt", "untouched");
  fs::create_directories(dir_);
  // Opening the temporary name for writing through this link would overwrite victim.txt. The link
  // has to go first, and the final file must not be a link either.
  fs::create_symlink(victim, dir_ / "trust.json.tmp");
  store_.Write("trust.json", "{}");
  EXPECT_EQ(TempDir::Read(victim), "untouched");
  EXPECT_EQ(TempDir::Read(dir_ / "trust.json"), "{}");
  EXPECT_FALSE(fs::is_symlink(dir_ / "trust.json"));
}

TEST_F(ConfigStoreTest, FailedWriteKeepsTheOldFile) {
  struct Case {
    const char* label;
    void (*prepare)(const TempDir& temp);
    bool temporaryRemains;  // the failure is about the temporary itself
  };
  const Case cases[] = {
      {"temporary name taken by a directory",
       [](const TempDir& temp) { temp.Write("node/trust.json.tmp/inside", "x"); }, true},
      {"data does not fit", [](const TempDir&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir temp;
    ConfigStore store(temp / "node");
    store.Write("trust.json", "the old trust");
    c.prepare(temp);
    // 65536 bytes against a limit of 1024: the temporary can take the first part at most, so the
    // write fails before any rename.
    const std::string big(64 * 1024, 'n');
    {
      // The limit applies to every file the process writes, so it ends with this scope, before the
      // checks below.
      std::optional<FileSizeLimit> limit;
      if (!c.temporaryRemains) limit.emplace(1024);
      EXPECT_THROW(store.Write("trust.json", big), IoException);
    }
    EXPECT_EQ(TempDir::Read(temp / "node/trust.json"), "the old trust");
    EXPECT_EQ(fs::exists(temp / "node/trust.json.tmp"), c.temporaryRemains);
  }
}

TEST_F(ConfigStoreTest, FilesystemErrorsNameThePath) {
  // The target is a directory: the rename fails, and the temporary goes.
  temp_.Write("node/agents.json/inside", "x");
  try {
    store_.Write("agents.json", "{}");
    ADD_FAILURE() << "written";
  } catch (const IoException& e) {
    // The message names the temporary, the source of the failed rename, not the target.
    EXPECT_NE(std::string(e.what()).find((dir_ / "agents.json.tmp").string()), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(dir_ / "agents.json.tmp"));

  // A parent that is a file cannot be created.
  temp_.Write("node/update", "a file");
  try {
    store_.Write("update/offer.manifest", "{}");
    ADD_FAILURE() << "written";
  } catch (const IoException& e) {
    EXPECT_NE(std::string(e.what()).find((dir_ / "update").string()), std::string::npos) << e.what();
  }
}

TEST(ConfigStoreDirectoryModeTest, EveryCreatedDirectoryGetsExactlyTheMode) {
  struct Case {
    const char* label;
    mode_t umask;
    std::optional<mode_t> directoryMode;
    mode_t expected;
  };
  // Without a mode the result is 0777 less the umask: 022 gives 0755 and 027 gives 0750. With a
  // mode the umask must not matter; mkdir with 0750 under 077 alone would give 0700.
  const Case cases[] = {
      {"secret under a loose umask", 022, ConfigStore::kSecretDirectoryMode, 0700},
      {"wider than a strict umask allows", 077, 0750, 0750},
      {"no mode: the umask decides", 022, std::nullopt, 0755},
      {"no mode, strict umask", 027, std::nullopt, 0750},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir temp;
    fs::create_directory(temp / "kept");
    // 0711 equals none of the expected modes, so a change to an existing directory cannot go
    // unnoticed.
    fs::permissions(temp / "kept", fs::perms(0711));
    UmaskGuard umask(c.umask);
    // A missing ancestor, the store's own directory and a sub-directory.
    ConfigStore store(temp / "etc/node", c.directoryMode);
    store.Write("update/offer.manifest", "{}");
    store.Write("kept.json", "{}");
    for (const char* created : {"etc", "etc/node", "etc/node/update"}) {
      EXPECT_EQ(ModeOf(temp / created), c.expected) << created;
    }
    // Directories that were there are left as they are.
    ConfigStore(temp.Path(), c.directoryMode).Write("kept/x.json", "{}");
    EXPECT_EQ(ModeOf(temp / "kept"), 0711u);
  }
}

TEST(ConfigStoreSyncTest, EveryCreatedDirectoryIsSyncedIntoItsParent) {
  TempDir temp;
  // The spy's paths are compared exactly, so links in the temporary path are resolved beforehand.
  const fs::path root = fs::canonical(temp.Path());
  ConfigStore store(root / "etc/node");
  {
    FsyncSpy spy;
    store.Write("update/deeper/offer.manifest", "{}");
    // A new directory is an entry in its parent, so the parent is what gets synced. Four
    // directories are created, which gives root through "update"; the fifth sync, of "deeper",
    // covers the renamed file.
    EXPECT_EQ(spy.SyncedDirectories(),
              (std::vector<fs::path>{root, root / "etc", root / "etc/node", root / "etc/node/update",
                                     root / "etc/node/update/deeper"}));
  }
  {
    // Nothing new to create: only the renamed file's directory.
    FsyncSpy spy;
    store.Write("update/deeper/offer.manifest", "{ }");
    EXPECT_EQ(spy.SyncedDirectories(), (std::vector<fs::path>{root / "etc/node/update/deeper"}));
  }
}

TEST(ConfigStoreSyncTest, AFailedDirectorySyncIsReportedWithTheFileInPlace) {
  struct Case {
    const char* label;
    fs::path failing;  // relative to the temporary directory
    std::string name;
  };
  const Case cases[] = {
      {"the file's directory", "node", "trust.json"},
      {"the parent of a created sub-directory", "node", "update/apply.request"},
      {"the parent of the store's own directory", ".", "agents.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir temp;
    const fs::path root = fs::canonical(temp.Path());
    ConfigStore store(root / "node");
    // In the first two cases "node" exists beforehand. In the third it must be missing, because
    // its parent is synced only when the store creates it.
    if (c.failing == "node") fs::create_directories(root / "node");
    FsyncSpy spy;
    const fs::path failing = c.failing == "." ? root : root / c.failing;
    spy.Fail(failing, EIO);
    // The rename has already happened when the directory sync fails, so the error comes back in
    // the outcome instead of as an exception, and the new content stays.
    const ConfigStore::WriteOutcome outcome = store.Write(c.name, "new");
    EXPECT_EQ(TempDir::Read(root / "node" / c.name), "new");
    EXPECT_EQ(outcome.SyncFailure, "sync " + failing.string() + ": Input/output error");
    EXPECT_FALSE(fs::exists(root / "node" / (c.name + ".tmp")));
  }

  TempDir temp;
  ConfigStore store(temp / "node");
  EXPECT_EQ(store.Write("trust.json", "synced").SyncFailure, std::nullopt);
}

TEST_F(ConfigStoreTest, AFailedSyncOfTheDataFailsTheWrite) {
  store_.Write("trust.json", "old");
  FsyncSpy spy;
  // The data is synced under its temporary name before the rename. A failure there can still be
  // undone, so the write throws and the old file stays. The first write has created the directory,
  // which canonical needs.
  spy.Fail(fs::canonical(dir_) / "trust.json.tmp", EIO);
  EXPECT_THROW(store_.Write("trust.json", "new"), IoException);
  EXPECT_EQ(TempDir::Read(dir_ / "trust.json"), "old");
  EXPECT_FALSE(fs::exists(dir_ / "trust.json.tmp"));
}

TEST_F(ConfigStoreTest, RefusesPathsThroughSymbolicLinksBelowTheDirectory) {
  const fs::path outside = temp_.Path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(dir_ / "inner/real");
  fs::create_directory_symlink(outside, dir_ / "update");
  fs::create_directory_symlink(dir_ / "inner", dir_ / "alias");
  // The relative target is resolved from the link's own directory, so it leads to inner/real.
  fs::create_directory_symlink("real", dir_ / "inner/relative");
  temp_.Write("node/plain", "a file");
  fs::create_symlink(dir_ / "plain", dir_ / "to-a-file");
  // As text, all of these names lie inside the directory, so normalizing alone would accept them.
  // The refusal has to come from looking at the components on disk.
  const std::string cases[] = {
      "update/apply.request",       // leads outside
      "update/new/apply.request",   // a missing directory behind the link
      "alias/x.json",               // leads back inside, still a link
      "inner/relative/x.json",      // deeper down, relative
      "to-a-file/x.json",           // a link to a file
  };
  for (const auto& name : cases) {
    SCOPED_TRACE(name);
    try {
      store_.Write(name, "x");
      ADD_FAILURE() << "written";
    } catch (const InvalidOperationException& e) {
      EXPECT_STREQ(e.what(), "config files must stay inside the config directory");
    }
  }
  EXPECT_TRUE(Tree(outside).empty());
  // The link "relative" is listed but not entered, and "real" has gained no file.
  EXPECT_EQ(Tree(dir_ / "inner"), (std::set<std::string>{"real", "relative"}));
}

TEST(ConfigStoreLinkTest, LinksAtOrAboveTheDirectoryAndInTheFilesPlaceAreNoComponents) {
  TempDir temp;
  fs::create_directories(temp / "real/node");
  fs::create_directory_symlink(temp / "real", temp / "etc");
  fs::create_directory_symlink(temp / "real/node", temp / "node-link");
  // Here "etc" is a link above the store's directory, and below "node-link" is that directory
  // itself. Both are the caller's choice and are followed; the refusal concerns components beneath
  // the directory.
  ConfigStore(temp / "etc/node").Write("a/x.json", "1");
  ConfigStore(temp / "node-link").Write("y.json", "2");
  EXPECT_EQ(TempDir::Read(temp / "real/node/a/x.json"), "1");
  EXPECT_EQ(TempDir::Read(temp / "real/node/y.json"), "2");

  // A link in the file's own place is replaced, never written through.
  const fs::path victim = temp.Write("victim.txt", "untouched");
  // The rename puts the new file in the link's place, so the link's target keeps its content.
  fs::create_symlink(victim, temp / "real/node/trust.json");
  ConfigStore(temp / "etc/node").Write("trust.json", "{}");
  EXPECT_EQ(TempDir::Read(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(temp / "real/node/trust.json"));
  EXPECT_EQ(TempDir::Read(temp / "real/node/trust.json"), "{}");
}

class ReadJsonTest : public ::testing::Test {
 protected:
  // The exact message of ReadJson<Settings>, and whether its cause is the
  // reader's JsonException with the text at the message's end.
  static std::string Failure(const fs::path& path) {
    try {
      (void)ConfigStore::ReadJson<Settings>(path);
    } catch (const InvalidDataException& e) {
      const std::string message = e.what();
      // The cause is an exception_ptr and can be examined only by rethrowing it. A mismatch is
      // returned as text, so the caller's comparison fails and shows it. A message without a
      // cause, as for "null", is returned as it is.
      if (e.Cause()) {
        try {
          std::rethrow_exception(e.Cause());
        } catch (const JsonException& cause) {
          const std::string text = cause.what();
          if (!message.ends_with(": " + text)) return "cause does not match: " + message;
        } catch (...) {
          return "cause of another kind: " + message;
        }
      }
      return message;
    }
    return "no error";
  }

  TempDir temp_;
};

TEST_F(ReadJsonTest, ErrorTexts) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* label;
    std::string content;
    std::string expectedAfterPath;
  };
  // Offsets count bytes after a leading byte-order mark, so a lone mark is incomplete at 0 and a
  // second mark is a syntax error at 0. In {"port":1,} the brace after the comma is at offset 10.
  // Paths count elements from 0, so the second tag is $.tags[1].
  const Case cases[] = {
      {"null", "null", " is empty"},
      {"null among blanks", " \n null \t", " is empty"},
      {"null after a byte-order mark", bom + "null", " is empty"},
      {"no bytes", "", " is not valid: incomplete JSON at offset 0"},
      {"blanks only", "  \n", " is not valid: incomplete JSON at offset 3"},
      {"byte-order mark only", bom, " is not valid: incomplete JSON at offset 0"},
      {"two byte-order marks", bom + bom + "{}", " is not valid: syntax error at offset 0"},
      {"syntax", "{\"name\":", " is not valid: incomplete JSON at offset 8"},
      {"trailing comma", "{\"port\":1,}", " is not valid: syntax error at offset 10"},
      {"comment", "{\"port\":1 /* c */}", " is not valid: syntax error at offset 10"},
      {"number as string", R"({"port":"8080"})", " is not valid: expected an integer, got string (at $.port)"},
      {"fraction for an integer", R"({"port":80.0})",
       " is not valid: expected an integer, got a number with a fraction or exponent, or beyond 64 bits (at $.port)"},
      {"wrong element type", R"({"tags":["a",1]})", " is not valid: expected a string, got number (at $.tags[1])"},
      {"not an object", "[]", " is not valid: expected an object, got array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path path = temp_.Write("settings.json", c.content);
    EXPECT_EQ(Failure(path), path.string() + c.expectedAfterPath);
  }
}

TEST_F(ReadJsonTest, MissingFile) {
  fs::create_directories(temp_ / "dir.json");
  temp_.Write("plain", "not a directory");
  // The path appears as it was given, not normalized.
  const fs::path cases[] = {
      temp_.Path() / "sub" / ".." / "missing.json",
      temp_ / "plain/under-a-file.json",
      temp_ / "dir.json",
  };
  for (const auto& path : cases) {
    EXPECT_EQ(Failure(path), "config file " + path.string() + " does not exist");
  }
}

TEST_F(ReadJsonTest, ReadsWithTheStrictRules) {
  // "Name" differs in case and is skipped like the nested unknown member. Of the two "name"
  // members the later wins, giving "second".
  const std::string text =
      R"({"Name":"upper","name":"first","port":8080,"unknown":{"deep":[1,{"x":null}]},"tags":["a","b"],)"
      R"("note":null,"name":"second"})";
  temp_.Write("plain.json", text);
  temp_.Write("bom.json", "\xEF\xBB\xBF" + text);
  for (const char* file : {"plain.json", "bom.json"}) {
    SCOPED_TRACE(file);
    const Settings s = ConfigStore::ReadJson<Settings>(temp_ / file);
    EXPECT_EQ(s.Name, "second");
    EXPECT_EQ(s.Port, 8080);
    EXPECT_FALSE(s.Note.has_value());
    EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "b"}));
  }
  // Just "note" is given, so name and port must keep their initial values.
  temp_.Write("defaults.json", R"({"note":"n"})");
  const Settings d = ConfigStore::ReadJson<Settings>(temp_ / "defaults.json");
  EXPECT_EQ(d.Name, "unnamed");
  EXPECT_EQ(d.Port, 80);
  EXPECT_EQ(d.Note, "n");
}

TEST_F(ReadJsonTest, ReadsWhatTheStoreWrote) {
  ConfigStore store(temp_ / "id");
  Settings s;
  s.Name = "n\xC3\xA9";
  s.Tags = {"x"};
  // Nulls::Write makes the unset note appear as null. The bytes C3 A9 are U+00E9 and are written
  // as an ASCII escape; reading has to turn it back into the same two bytes.
  store.Write("settings.json", json::Write(s, json::Nulls::Write));
  EXPECT_EQ(TempDir::Read(temp_ / "id/settings.json"),
            R"({"name":"n\u00E9","port":80,"note":null,"tags":["x"]})");
  const Settings back = ConfigStore::ReadJson<Settings>(store.Directory() / "settings.json");
  EXPECT_EQ(back.Name, s.Name);
  EXPECT_EQ(back.Tags, s.Tags);
}

}  // namespace
}  // namespace dravin
