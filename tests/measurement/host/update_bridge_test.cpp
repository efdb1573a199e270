/*
 * Tests UpdateBridge against real files in temporary directories: offers and apply requests go out
 * below "update", while status and installed release files come back from "update-status". Most
 * tests share a fixture whose bridge writes through a callback that records the path, optionally
 * throws, and then calls a real ConfigStore. A test can therefore check the requested writes, the
 * bytes on disk and the log entries separately. Two further tests build the bridge with its own
 * store writer instead. Recorded paths are drained on reading, so checks on them depend on the
 * order of calls.
 */
#include "varnel/measurement/host/update_bridge.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/core/node_binary.hpp"
#include "dravin/hosting/config_store.hpp"
#include "support/capturing_log.hpp"
#include "support/temp_dir.hpp"
#include "varnel/protocol/varnel_json_context.hpp"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using dravin::NodeLogLevel;
using dravin::testing::CapturingLog;
using dravin::testing::TempDir;

// The fixture's hash callback hands this to the bridge, and the attestation tests expect the same
// 64 characters back unchanged.
const std::string kHash(64, 'a');

// Sets both members, even when a string is empty. A test for an absent member has to reset it
// afterwards, because absent and empty are handled differently: absent throws, empty is logged and
// ignored.
UpdateOfferParams Offer(std::string manifest, std::string signature) {
  UpdateOfferParams offer;
  offer.Manifest = std::move(manifest);
  offer.Signature = std::move(signature);
  return offer;
}

// A bridge over a real configuration store in a temporary directory, with
// every write it asks for recorded (and a failure to inject, if set).
// Both file failures of one offer and one apply request, each logged once
// with the error text the bridge got.
void ExpectFileFailuresLogged(const CapturingLog& log, const std::string& offerError, const std::string& applyError) {
  const auto offer = log.WithMessage("could not store the update offer (is the updater installed?)");
  const auto apply = log.WithMessage("could not request the update (is the updater installed?)");
  // These two size checks guard the indexing below. A failed ASSERT returns from this helper only,
  // so the calling test carries on after it.
  ASSERT_EQ(offer.size(), 1u);
  ASSERT_EQ(apply.size(), 1u);
  EXPECT_EQ(offer[0].Field("err"), offerError);
  EXPECT_EQ(apply[0].Level, NodeLogLevel::Warn);
  EXPECT_EQ(apply[0].Field("err"), applyError);
  // The total rules out any further entry, such as a success message beside a failure. Callers
  // must therefore start from an empty log.
  EXPECT_EQ(log.Entries().size(), 2u);
}

// Gives each test its own directory, log and bridge. Tests steer the bridge by changing hash_ and
// failure_ after construction, which works because the callbacks look at the members when they are
// called.
class UpdateBridgeFixture : public ::testing::Test {
 protected:
  UpdateBridgeFixture()
      : store_(dir_.Path()),
        bridge_(
            dir_.Path(),
            [this](std::string_view path, std::string_view bytes) {
              {
                // The lock covers only the list, not the store call below. Concurrent offers are
                // thus not serialized by the fixture, which would hide a missing lock in the
                // bridge.
                std::lock_guard lock(writesMutex_);
                writes_.emplace_back(path);
              }
              // Thrown after the path is recorded and before the store is touched, so a failed
              // write still shows up in Writes() but leaves nothing on disk.
              if (failure_) std::rethrow_exception(failure_);
              store_.Write(path, bytes);
            },
            log_, [this] { return hash_; }) {}

  // Returns the paths recorded since the last call and empties the list. Calling it twice in a row
  // gives an empty second result, so each check sees only the writes of its own step.
  std::vector<std::string> Writes() {
    std::lock_guard lock(writesMutex_);
    return std::exchange(writes_, {});
  }
  std::string Read(const std::string& name) const { return TempDir::Read(dir_ / name); }

  TempDir dir_;
  CapturingLog log_;
  dravin::ConfigStore store_;
  // Copied from kHash for each test; resetting it makes the hash callback report that there is no
  // hash.
  std::optional<std::string> hash_ = kHash;
  // Null means that writes go through to the store. Otherwise this exception is rethrown on every
  // write until it is replaced.
  std::exception_ptr failure_;
  std::mutex writesMutex_;
  std::vector<std::string> writes_;
  // Declared last so that all the members its callbacks use are built before it and destroyed
  // after it.
  UpdateBridge bridge_;
};

// The two directories are siblings: the bridge puts its requests in the first and looks for the
// status file in the second.
TEST_F(UpdateBridgeFixture, PathsLieNextToTheConfigurationFile) {
  EXPECT_EQ(bridge_.UpdateDir(), dir_.Path() / "update");
  EXPECT_EQ(bridge_.StatusPath(), dir_.Path() / "update-status" / "status.json");
}

// ---------------------------------------------------------------------------
// Offers.

TEST_F(UpdateBridgeFixture, OfferIsStoredOnceAndRepeatsChangeNothing) {
  bridge_.StoreOffer(Offer("manifest v1\n", "sig-1"));
  EXPECT_EQ(Writes(), (std::vector<std::string>{"update/offer.manifest", "update/offer.sig"}));
  EXPECT_EQ(Read("update/offer.manifest"), "manifest v1\n");
  EXPECT_EQ(Read("update/offer.sig"), "sig-1");
  ASSERT_EQ(log_.Entries().size(), 1u);
  EXPECT_EQ(log_.Entries()[0].Level, NodeLogLevel::Info);
  EXPECT_EQ(log_.Entries()[0].Message, "update offer received");
  EXPECT_TRUE(log_.Entries()[0].Fields.empty());

  // The pair equals what is already stored, so neither the writer nor the log is reached.
  bridge_.StoreOffer(Offer("manifest v1\n", "sig-1"));
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(log_.Entries().size(), 1u) << "a repeated offer logs nothing";

  // A new signature alone rewrites both files, and so does a manifest.
  bridge_.StoreOffer(Offer("manifest v1\n", "sig-2"));
  EXPECT_EQ(Writes(), (std::vector<std::string>{"update/offer.manifest", "update/offer.sig"}));
  EXPECT_EQ(Read("update/offer.sig"), "sig-2");
  bridge_.StoreOffer(Offer("manifest v1", "sig-2"));
  EXPECT_EQ(Writes().size(), 2u) << "a manifest that is a prefix of the stored one differs";
  EXPECT_EQ(Read("update/offer.manifest"), "manifest v1");
  // Three stored offers out of four calls: the first, the one with the new signature and the one
  // without the newline.
  EXPECT_EQ(log_.Count("update offer received"), 3u);
  // No temporary file may remain beside the manifest once the offers are stored.
  EXPECT_FALSE(fs::exists(dir_ / "update/offer.manifest.tmp"));
}

// The limits are 4096 bytes for the manifest and 512 for the signature, both inclusive, with at
// least one byte each. 2048 two-byte characters make exactly 4096 bytes and pass, while 2049 make
// 4098 and fail although they are far fewer than 4096 characters.
TEST_F(UpdateBridgeFixture, OfferSizesCountUtf8Bytes) {
  const std::string twoByte = "\xC3\xA9";
  std::string twoByte2048, twoByte2049;
  for (int i = 0; i < 2048; ++i) twoByte2048 += twoByte;
  twoByte2049 = twoByte2048 + twoByte;
  struct Case {
    const char* Name;
    std::string Manifest, Signature;
    bool Stored;
  };
  // Each accepted pair must differ from the one stored before it. An equal pair would count as a
  // repeat and write nothing, failing the check for two writes.
  const Case cases[] = {
      {"largest manifest and signature", std::string(4096, 'm'), std::string(512, 's'), true},
      {"2048 two-byte characters", twoByte2048, "s", true},
      {"smallest manifest and signature", "m", "s", true},
      {"manifest of 4097 bytes", std::string(4097, 'm'), "s", false},
      {"2049 two-byte characters", twoByte2049, "s", false},
      {"signature of 513 bytes", "m", std::string(513, 's'), false},
      {"empty manifest", "", "s", false},
      {"empty signature", "m", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    log_.Clear();
    bridge_.StoreOffer(Offer(c.Manifest, c.Signature));
    if (c.Stored) {
      EXPECT_EQ(Writes().size(), 2u);
      EXPECT_EQ(Read("update/offer.manifest"), c.Manifest);
      EXPECT_EQ(Read("update/offer.sig"), c.Signature);
      EXPECT_EQ(log_.Count("update offer received"), 1u);
    } else {
      // The size is checked before the writer is called, so a refused offer leaves the earlier
      // files alone.
      EXPECT_TRUE(Writes().empty());
      ASSERT_EQ(log_.Entries().size(), 1u);
      EXPECT_EQ(log_.Entries()[0].Level, NodeLogLevel::Warn);
      EXPECT_EQ(log_.Entries()[0].Message, "ignoring an update offer of an unexpected size");
      EXPECT_TRUE(log_.Entries()[0].Fields.empty());
    }
  }
}

// A missing member is an error for the caller, unlike an empty one, which is only warned about.
// Both throws come before the directory is created or anything is logged.
TEST_F(UpdateBridgeFixture, OfferWithoutTextFailsBeforeAnyFileWork) {
  UpdateOfferParams noManifest = Offer("m", "s");
  noManifest.Manifest.reset();
  UpdateOfferParams noSignature = Offer("m", "s");
  noSignature.Signature.reset();
  EXPECT_THROW(bridge_.StoreOffer(noManifest), dravin::ArgumentException);
  EXPECT_THROW(bridge_.StoreOffer(noSignature), dravin::ArgumentException);
  EXPECT_TRUE(Writes().empty());
  EXPECT_TRUE(log_.Entries().empty());
  EXPECT_FALSE(fs::exists(dir_ / "update"));
}

TEST_F(UpdateBridgeFixture, UnwritableOfferIsLoggedAndTriedAgain) {
  // A file where the directory belongs: the store cannot create it.
  dir_.Write("update", "in the way");
  bridge_.StoreOffer(Offer("m", "s"));
  auto warnings = log_.WithMessage("could not store the update offer (is the updater installed?)");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].Level, NodeLogLevel::Warn);
  EXPECT_NE(warnings[0].Field("err").value_or("").find("update"), std::string::npos) << *warnings[0].Field("err");
  EXPECT_EQ(log_.Count("update offer received"), 0u);

  // With the directory possible again, the same offer is stored.
  fs::remove(dir_ / "update");
  // Discards the path recorded by the failed attempt, so that the count below covers the retry
  // alone.
  Writes();
  // The failed offer must not be remembered as stored, or this identical one would be skipped as a
  // repeat.
  bridge_.StoreOffer(Offer("m", "s"));
  EXPECT_EQ(Writes().size(), 2u);
  EXPECT_EQ(Read("update/offer.sig"), "s");
  EXPECT_EQ(log_.Count("update offer received"), 1u);
}

// An access failure is turned into a warning carrying its text, while an exception of another kind
// passes through to the caller.
TEST_F(UpdateBridgeFixture, OnlyFileFailuresAreLogged) {
  failure_ = std::make_exception_ptr(dravin::AccessDeniedException("create update/offer.manifest.tmp: denied"));
  bridge_.StoreOffer(Offer("m", "s"));
  bridge_.RequestApply();
  ExpectFileFailuresLogged(log_, "create update/offer.manifest.tmp: denied", "create update/offer.manifest.tmp: denied");

  failure_ = std::make_exception_ptr(dravin::InvalidOperationException("something else"));
  EXPECT_THROW(bridge_.StoreOffer(Offer("m2", "s")), dravin::InvalidOperationException);
  EXPECT_THROW(bridge_.RequestApply(), dravin::InvalidOperationException);
  // Still the two entries from the file failures: an exception that passes through leaves no log
  // entry.
  EXPECT_EQ(log_.Entries().size(), 2u);
}

TEST_F(UpdateBridgeFixture, ConcurrentOffersLeaveAMatchingPair) {
  // Each offer's two files belong together; two notifications storing at
  // once must not leave one offer's manifest with the other's signature.
  constexpr int kRounds = 40;
  const auto store = [this](const std::string& id) {
    for (int i = 0; i < kRounds; ++i) {
      bridge_.StoreOffer(Offer("manifest " + id + " " + std::to_string(i), "sig " + id + " " + std::to_string(i)));
    }
  };
  std::thread a(store, "a");
  std::thread b(store, "b");
  a.join();
  b.join();
  const std::string manifest = Read("update/offer.manifest");
  const std::string signature = Read("update/offer.sig");
  // Cutting off the differing prefixes leaves the thread name and round. If "manifest b 39" was
  // written last, both sides must read "b 39"; either thread may win.
  EXPECT_EQ(manifest.substr(std::string("manifest ").size()), signature.substr(std::string("sig ").size()));
  // All 80 offers have different text, so none is skipped as a repeat and each one must log its
  // success.
  EXPECT_EQ(log_.Count("update offer received"), 2u * kRounds);
  EXPECT_EQ(log_.Entries().size(), 2u * kRounds) << "no write failed";
}

// ---------------------------------------------------------------------------
// Apply requests.

TEST_F(UpdateBridgeFixture, ApplyRequestIsAnEmptyFileRewrittenEachTime) {
  bridge_.RequestApply();
  EXPECT_EQ(Writes(), std::vector<std::string>{"update/apply.request"});
  EXPECT_TRUE(fs::is_regular_file(dir_ / "update/apply.request"));
  EXPECT_EQ(fs::file_size(dir_ / "update/apply.request"), 0u);
  // Puts content in the file so that the size check below proves the second request replaced it,
  // rather than finding the old empty file.
  dir_.Write("update/apply.request", "left by someone");
  bridge_.RequestApply();
  EXPECT_EQ(Writes(), std::vector<std::string>{"update/apply.request"});
  EXPECT_EQ(fs::file_size(dir_ / "update/apply.request"), 0u);
  const auto entries = log_.WithMessage("update requested");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Level, NodeLogLevel::Info);
  EXPECT_EQ(log_.Entries().size(), 2u);
}

TEST_F(UpdateBridgeFixture, UnwritableApplyRequestIsLogged) {
  dir_.Write("update", "in the way");
  bridge_.RequestApply();
  const auto warnings = log_.WithMessage("could not request the update (is the updater installed?)");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].Field("err").has_value());
  EXPECT_EQ(log_.Count("update requested"), 0u);
}

TEST(UpdateBridgeWriter, StoreWriterWritesBelowItsDirectory) {
  TempDir dir;
  CapturingLog log;
  // The store is a temporary that is gone after this statement, before the first write, so the
  // writer must not depend on a reference to it.
  UpdateBridge bridge(dir.Path(), UpdateBridge::WriterOf(dravin::ConfigStore(dir.Path())), log);
  bridge.StoreOffer(Offer("m", "s"));
  bridge.RequestApply();
  EXPECT_EQ(TempDir::Read(dir / "update/offer.manifest"), "m");
  EXPECT_EQ(TempDir::Read(dir / "update/offer.sig"), "s");
  EXPECT_TRUE(fs::exists(dir / "update/apply.request"));
  EXPECT_FALSE(fs::exists(dir / "update-status")) << "the probe never writes into the updater's directory";
}

// A symbolic link where the update directory belongs is refused by the
// store; the bridge tells it like any other file it cannot write.
TEST(UpdateBridgeWriter, ALinkInPlaceOfTheUpdateDirectoryIsAFileFailure) {
  TempDir dir;
  // The link's target. It has to stay empty, since a write that followed the link would land here.
  TempDir elsewhere;
  CapturingLog log;
  fs::create_directory_symlink(elsewhere.Path(), dir / "update");
  UpdateBridge bridge(dir.Path(), UpdateBridge::WriterOf(dravin::ConfigStore(dir.Path())), log);
  bridge.StoreOffer(Offer("m", "s"));
  bridge.RequestApply();
  // The offer's error names only the manifest: it is written first, and its failure ends the
  // attempt before the signature.
  ExpectFileFailuresLogged(log, "write update/offer.manifest: " + std::string(dravin::ConfigStore::kOutsideDirectory),
                           "write update/apply.request: " + std::string(dravin::ConfigStore::kOutsideDirectory));
  EXPECT_TRUE(fs::is_empty(elsewhere.Path()));
}

// ---------------------------------------------------------------------------
// The updater's status.

TEST_F(UpdateBridgeFixture, StatusIsReadWithinItsLimit) {
  EXPECT_EQ(bridge_.ReadStatus(), std::nullopt) << "missing";

  const std::string status =
      R"({"state":"idle","current":"0.3.1","available":{"version":"0.3.2","seq":4,"extra":1},"at":17,"x":[]})";
  dir_.Write("update-status/status.json", status);
  const auto read = bridge_.ReadStatus();
  ASSERT_TRUE(read.has_value());
  // Writing the parsed status back shows that the unknown members "extra" and "x" are dropped and
  // the known ones survive.
  EXPECT_EQ(VarnelJsonContext::Write(*read),
            R"({"state":"idle","current":"0.3.1","available":{"version":"0.3.2","seq":4},"at":17})");

  struct Case {
    const char* Name;
    std::string Content;
    bool Read;
  };
  // Trailing spaces are valid JSON whitespace, so the padded text still parses and only its length
  // decides: 4096 bytes are read, one more space is refused.
  const std::string padded4096 = status + std::string(4096 - status.size(), ' ');
  const Case cases[] = {
      {"exactly 4096 bytes", padded4096, true},
      {"4097 bytes", padded4096 + " ", false},
      {"JSON null", "null", false},
      {"malformed", R"({"state":)", false},
      {"a member of the wrong type", R"({"at":"soon"})", false},
      {"not an object", "[1]", false},
      {"empty file", "", false},
      {"invalid UTF-8", "{\"state\":\"\xFF\"}", false},
      {"available null", R"({"state":"idle","available":null})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    dir_.Write("update-status/status.json", c.Content);
    EXPECT_EQ(bridge_.ReadStatus().has_value(), c.Read);
  }
  // Relies on the last case above, whose file is still in place: a null "available" is read as
  // absent without spoiling the rest of the status.
  EXPECT_FALSE(bridge_.ReadStatus()->Available.has_value());

  fs::remove(dir_ / "update-status/status.json");
  // A directory under the file's name must count as no status rather than raise an error.
  fs::create_directory(dir_ / "update-status/status.json");
  EXPECT_EQ(bridge_.ReadStatus(), std::nullopt) << "a directory";
  EXPECT_TRUE(log_.Entries().empty()) << "reading never logs";
}

// ---------------------------------------------------------------------------
// Attestation.

TEST_F(UpdateBridgeFixture, AttestationAddsTheReleaseOnlyWhenBothFilesRead) {
  using dravin::BinaryAttestation;
  const auto hashOnly = BinaryAttestation{kHash, std::nullopt, std::nullopt};
  EXPECT_EQ(bridge_.ReadAttestation(), hashOnly) << "no installed release";

  struct Case {
    const char* Name;
    std::optional<std::string> Manifest, Signature;
    bool WithRelease;
  };
  // Presence and size decide, not content: two empty files still count as a release, whereas an
  // empty offer is refused. One missing or oversized file drops both, leaving the hash alone.
  const Case cases[] = {
      {"both files", "release manifest", "release sig", true},
      {"both at their limits", std::string(4096, 'm'), std::string(512, 's'), true},
      {"both empty", "", "", true},
      {"manifest without signature", "release manifest", std::nullopt, false},
      {"signature without manifest", std::nullopt, "release sig", false},
      {"manifest of 4097 bytes", std::string(4097, 'm'), "release sig", false},
      {"signature of 513 bytes", "release manifest", std::string(513, 's'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Without this, the signature left by an earlier case would complete the case that supplies
    // only a manifest.
    fs::remove_all(dir_ / "update-status");
    if (c.Manifest) dir_.Write("update-status/installed.manifest", *c.Manifest);
    if (c.Signature) dir_.Write("update-status/installed.sig", *c.Signature);
    const auto attestation = bridge_.ReadAttestation();
    if (c.WithRelease) {
      EXPECT_EQ(attestation, (BinaryAttestation{kHash, c.Manifest, c.Signature}));
    } else {
      EXPECT_EQ(attestation, hashOnly);
    }
  }

  // A manifest that is not UTF-8 is still sent, as text.
  dir_.Write("update-status/installed.manifest", "m\xFF");
  dir_.Write("update-status/installed.sig", "s");
  // The invalid byte FF comes back as the UTF-8 replacement character, EF BF BD.
  EXPECT_EQ(bridge_.ReadAttestation()->Manifest, "m\xEF\xBF\xBD");
}

// The hash is required: with both release files readable, its absence still means no attestation
// at all.
TEST_F(UpdateBridgeFixture, NoHashNoAttestation) {
  dir_.Write("update-status/installed.manifest", "release manifest");
  dir_.Write("update-status/installed.sig", "release sig");
  // Done after the bridge was built, so the test also needs the bridge to ask for the hash later
  // than its construction.
  hash_.reset();
  EXPECT_EQ(bridge_.ReadAttestation(), std::nullopt);
}

}  // namespace
}  // namespace varnel
