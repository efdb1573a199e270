/*
 * Checks when a node may start without a usable owner. Each case combines trust files, the
 * environment variable and the required flag. FindProblem turns a loaded anchor into an error text
 * or nothing, and Verify starts from the directory, logs that text and returns false. The variable
 * belongs to the whole process, so the tests set it through a guard that restores it.
 */
#include "dravin/hosting/owner_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "dravin/core/errors.hpp"
#include "support/capturing_log.hpp"
#include "support/identity_dir_builder.hpp"
#include "support/passkey_builder.hpp"
#include "support/temp_dir.hpp"

namespace dravin {
namespace {

using ::testing::IsEmpty;
using testing::CapturingLog;
using testing::IdentityDirBuilder;
using testing::OperatorChainBuilder;
using testing::TempDir;
using testing::TestPasskey;

constexpr const char* kVariable = "VARNEL_ALLOW_NO_OWNER";
const std::string kNoOwner =
    "this node has no owner: it was not enrolled with a trust root and owner passkeys; enroll it again with the "
    "command from the panel (or set VARNEL_ALLOW_NO_OWNER=1 for a panel without a trust root)";
const std::string kNoOwnerKey =
    "none of this node's owner passkeys is in the operator set any more; enroll it again with a command from the "
    "panel";

// Sets or clears the variable while it lives, and restores it after.
class EnvironmentGuard {
 public:
  explicit EnvironmentGuard(const std::optional<std::string>& value) {
    // Copied at once, since the pointer from getenv may become invalid when the variable is
    // changed. If the variable was not set, old_ stays empty and the destructor unsets it again.
    if (const char* old = std::getenv(kVariable)) old_ = old;
    Set(value);
  }
  ~EnvironmentGuard() { Set(old_); }

 private:
  static void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(kVariable, value->c_str(), 1);
    } else {
      ::unsetenv(kVariable);
    }
  }
  std::optional<std::string> old_;
};

// None writes no trust files at all. The other two write the same chain, whose only operator key
// is alice's: naming cred-alice as owner finds her in the set, while cred-bob stands for an owner
// who is no longer there.
enum class Trust { None, OwnerInSet, OwnerGone };

class OwnerCheckTest : public ::testing::Test {
 protected:
  // A one-set chain of alice's, with alice or bob as the owner.
  void Write(IdentityDirBuilder& builder, Trust trust) const {
    if (trust == Trust::None) return;
    OperatorChainBuilder chain;
    chain.Add({.Keys = {&alice}, .Signer = &alice});
    builder.WriteTrust(chain, {trust == Trust::OwnerInSet ? "cred-alice" : "cred-bob"});
  }

  TempDir dir;
  IdentityDirBuilder identity{dir.Path()};
  CapturingLog log;
  const TestPasskey alice{"cred-alice"};
};

TEST_F(OwnerCheckTest, FindsTheProblemOfANodeWithoutAnOwner) {
  struct Case {
    const char* name;
    bool required;
    std::optional<std::string> allow;
    Trust trust;
    std::optional<std::string> problem;
  };
  // A node that need not have an owner passes whatever its trust files say. For the others the
  // exact value 1 lifts both problems, while "true", " 1" and an empty value count as not allowed.
  const std::vector<Case> cases = {
      {"not required", false, std::nullopt, Trust::None, std::nullopt},
      {"not required, owner gone", false, std::nullopt, Trust::OwnerGone, std::nullopt},
      {"no trust root", true, std::nullopt, Trust::None, kNoOwner},
      {"no trust root, allowed", true, "1", Trust::None, std::nullopt},
      {"allowed only by exactly 1", true, "true", Trust::None, kNoOwner},
      {"allowed only by exactly 1, not blank", true, " 1", Trust::None, kNoOwner},
      {"empty value", true, "", Trust::None, kNoOwner},
      {"owner in the set", true, std::nullopt, Trust::OwnerInSet, std::nullopt},
      {"owner gone", true, std::nullopt, Trust::OwnerGone, kNoOwnerKey},
      {"owner gone, allowed", true, "1", Trust::OwnerGone, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    IdentityDirBuilder builder(caseDir.Path());
    Write(builder, c.trust);
    // Lives for one round of the loop, so the value of one case is gone before the next is set.
    const EnvironmentGuard environment(c.allow);
    const auto anchor = TrustAnchor::Load(caseDir.Path(), log);
    EXPECT_EQ(OwnerCheck::FindProblem(*anchor, c.required), c.problem);
  }
}

TEST_F(OwnerCheckTest, VerifyLogsTheProblemAsAFailedStart) {
  // Clears the variable first; a 1 inherited from the shell that runs the tests would make the
  // first Verify succeed.
  const EnvironmentGuard environment(std::nullopt);
  EXPECT_FALSE(OwnerCheck::Verify(dir.Path(), true, log));
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Level, NodeLogLevel::Error);
  EXPECT_EQ(entries[0].Message, "startup failed");
  EXPECT_EQ(entries[0].Field("err"), kNoOwner);

  log.Clear();
  EXPECT_TRUE(OwnerCheck::Verify(dir.Path(), false, log));
  // Verify is given the directory rather than an anchor, so trust files written between two calls
  // count in the second.
  Write(identity, Trust::OwnerInSet);
  EXPECT_TRUE(OwnerCheck::Verify(dir.Path(), true, log));
  EXPECT_THAT(log.Entries(), IsEmpty());
}

TEST_F(OwnerCheckTest, VerifyLetsTheAnchorsLoadFailureThrough) {
  // A broken trust file is not the same as a missing owner: the exception goes to the caller, and
  // no "startup failed" entry is logged for it.
  identity.WriteRaw("trust.json", R"({"genesis":"00","chain":[],"controllers":["cred-alice"]})");
  EXPECT_THROW(OwnerCheck::Verify(dir.Path(), true, log), InvalidDataException);
  EXPECT_THAT(log.Entries(), IsEmpty());
}

}  // namespace
}  // namespace dravin
