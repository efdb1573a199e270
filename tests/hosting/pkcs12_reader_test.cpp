#include "dravin/hosting/pkcs12_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/identity/node_identity.hpp"
#include "support/identity_dir_builder.hpp"

namespace dravin {
namespace {

using ::testing::HasSubstr;
using testing::IdentityDirBuilder;
using testing::PfxOptions;

// Far beyond any limit: a reader that derived these would not finish
// within the test's time-out.
constexpr int kHang = INT_MAX;

class Pkcs12ReaderTest : public ::testing::Test {
 protected:
  const NodeIdentity key = NodeIdentity::Create();
  const UniqueX509 certificate = IdentityDirBuilder::MakeCertificate(key.Key());

  std::vector<std::uint8_t> Pfx(const PfxOptions& options = {}) const {
    return IdentityDirBuilder::MakePfx(key.Key(), certificate.get(), options);
  }

  void ExpectRefused(const std::vector<std::uint8_t>& pfx, const std::string& text,
                     const Pkcs12Limits& limits = {}) const {
    try {
      Pkcs12Reader::Read(pfx, limits);
      ADD_FAILURE() << "read a file that should be refused: " << text;
    } catch (const CryptographicException& e) {
      EXPECT_THAT(e.what(), HasSubstr(text));
    }
  }
};

TEST_F(Pkcs12ReaderTest, ReadsEveryPasswordLessForm) {
  struct Case {
    const char* name;
    PfxOptions options;
  };
  const std::vector<Case> cases = {
      {"as enrollment writes it", {}},
      {"the empty password", {.Password = ""}},
      {"no integrity MAC", {.Mac = false}},
      {"no MAC, the empty password", {.Password = "", .Mac = false}},
      {"in the clear", {.Encrypt = false}},
      {"in the clear, no MAC", {.Mac = false, .Encrypt = false}},
      {"with more certificates", {.ExtraCertificates = 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Pkcs12Contents contents = Pkcs12Reader::Read(Pfx(c.options));
    ASSERT_NE(contents.Certificate, nullptr);
    EXPECT_EQ(X509_cmp(contents.Certificate.get(), certificate.get()), 0);
    ASSERT_NE(contents.Key, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(contents.Key.get(), key.Key()), 1);
  }
}

TEST_F(Pkcs12ReaderTest, ACertificateWithoutItsKeyHasNoKey) {
  const Pkcs12Contents contents = Pkcs12Reader::Read(Pfx({.IncludeKey = false}));
  ASSERT_NE(contents.Certificate, nullptr);
  EXPECT_EQ(X509_cmp(contents.Certificate.get(), certificate.get()), 0);
  EXPECT_EQ(contents.Key, nullptr);
}

TEST_F(Pkcs12ReaderTest, RefusesWhatIsNoReadablePasswordLessFile) {
  const std::vector<std::uint8_t> good = Pfx();
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  std::vector<std::uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));

  EXPECT_THROW(Pkcs12Reader::Read(std::vector<std::uint8_t>{}), CryptographicException);
  EXPECT_THROW(Pkcs12Reader::Read(std::vector<std::uint8_t>{0x30, 0x03, 0x02, 0x01, 0x03}), CryptographicException);
  EXPECT_THROW(Pkcs12Reader::Read(truncated), CryptographicException);
  ExpectRefused(trailing, "trailing bytes");
  ExpectRefused(Pfx({.Password = "secret"}), "integrity check fails");
  EXPECT_THROW(Pkcs12Reader::Read(Pfx({.Password = "secret", .Mac = false})), CryptographicException);
}

// Each of these files would keep OpenSSL busy for hours; the refusal comes
// from the walk before any key derivation.
TEST_F(Pkcs12ReaderTest, RefusesDeclaredIterationCountsBeyondTheLimits) {
  struct Case {
    const char* name;
    PfxOptions options;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"MAC", {.DeclaredMacIterations = kHang}, "integrity check's iteration count exceeds the limit of 300000"},
      {"MAC one over", {.DeclaredMacIterations = 300001}, "integrity check's iteration count exceeds"},
      {"certificate safe", {.DeclaredCertificateIterations = kHang}, "iteration count exceeds the limit of 300000"},
      {"certificate safe one over", {.DeclaredCertificateIterations = 300001}, "iteration count exceeds"},
      {"encrypted key", {.DeclaredKeyIterations = {kHang}}, "iteration count exceeds the limit of 300000"},
      {"without a MAC", {.Mac = false, .DeclaredKeyIterations = {kHang}}, "iteration count exceeds"},
      {"all within, the total beyond",
       {.DeclaredMacIterations = 300000, .DeclaredCertificateIterations = 300000,
        .DeclaredKeyIterations = {300000, 300000}},
       "key derivations together exceed the limit of 1000000 iterations"},
      {"scrypt", {.DeclareScrypt = true}, "a key derivation other than PBKDF2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefused(Pfx(c.options), c.text);
  }
}

TEST_F(Pkcs12ReaderTest, LimitsTheNumbersOfKeysAndCertificates) {
  // The certificates sit in the encrypted safe, so they are counted only
  // after it is opened.
  EXPECT_NO_THROW(Pkcs12Reader::Read(Pfx({.ExtraCertificates = 199})));
  ExpectRefused(Pfx({.ExtraCertificates = 200}), "more than 200 certificates");
  EXPECT_NO_THROW(Pkcs12Reader::Read(Pfx({.ExtraKeys = 199})));
  ExpectRefused(Pfx({.ExtraKeys = 200}), "more than 200 keys");
}

TEST_F(Pkcs12ReaderTest, CountsEveryDerivationTowardsTheTotal) {
  // MAC, certificate safe and encrypted key at 2048 iterations each.
  const std::vector<std::uint8_t> pfx = Pfx();
  EXPECT_NO_THROW(Pkcs12Reader::Read(pfx, {.MaxTotalIterations = 3 * 2048}));
  ExpectRefused(pfx, "together exceed the limit of 6143", {.MaxTotalIterations = 3 * 2048 - 1});
  EXPECT_NO_THROW(Pkcs12Reader::Read(pfx, {.MaxMacIterations = 2048, .MaxIterations = 2048}));
  ExpectRefused(pfx, "integrity check's iteration count exceeds the limit of 2047", {.MaxMacIterations = 2047});
  ExpectRefused(pfx, "key derivation's iteration count exceeds the limit of 2047", {.MaxIterations = 2047});
}

// The median CPU time this thread spends in `work`, which the load of the
// machine does not inflate the way it inflates wall-clock time.
template <class Work>
std::chrono::nanoseconds CpuTimeOf(Work work) {
  std::vector<std::chrono::nanoseconds> runs;
  for (int i = 0; i < 5; ++i) {
    timespec start{};
    timespec end{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    work();
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    runs.push_back(std::chrono::seconds(end.tv_sec - start.tv_sec) + std::chrono::nanoseconds(end.tv_nsec - start.tv_nsec));
  }
  std::sort(runs.begin(), runs.end());
  return runs[2];
}

TEST_F(Pkcs12ReaderTest, RunsEachKeyDerivationOnce) {
  constexpr int kIterations = 40000;
  // The empty password: the integrity check is first tried without one,
  // which costs a derivation of its own and is counted as one.
  const std::vector<std::uint8_t> pfx = Pfx({.Password = "", .Iterations = kIterations});
  EXPECT_NO_THROW(Pkcs12Reader::Read(pfx, {.MaxTotalIterations = 4 * kIterations}));
  ExpectRefused(pfx, "together exceed", {.MaxTotalIterations = 4 * kIterations - 1});

  // The derivations that reading it needs, each run once by hand: the
  // integrity check in both spellings, the certificate safe, the key.
  const auto byHand = [&] {
    const unsigned char* cursor = pfx.data();
    const UniquePkcs12 file(d2i_PKCS12(nullptr, &cursor, static_cast<long>(pfx.size())));
    ASSERT_NE(PKCS12_verify_mac(file.get(), nullptr, 0), 1);
    ASSERT_EQ(PKCS12_verify_mac(file.get(), "", 0), 1);
    const UniquePkcs7Stack safes(PKCS12_unpack_authsafes(file.get()));
    bool sawSafe = false;
    bool sawKey = false;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
      PKCS7* safe = sk_PKCS7_value(safes.get(), i);
      const UniquePkcs12BagStack bags(OBJ_obj2nid(safe->type) == NID_pkcs7_encrypted
                                          ? PKCS12_unpack_p7encdata(safe, "", 0)
                                          : PKCS12_unpack_p7data(safe));
      ASSERT_NE(bags, nullptr);
      sawSafe = sawSafe || OBJ_obj2nid(safe->type) == NID_pkcs7_encrypted;
      for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
        if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
        const UniquePkcs8 key(PKCS12_decrypt_skey(bag, "", 0));
        ASSERT_NE(key, nullptr);
        sawKey = true;
      }
    }
    ASSERT_TRUE(sawSafe && sawKey);
    ClearOpenSslErrors();
  };
  const auto needed = CpuTimeOf(byHand);
  const auto read = CpuTimeOf([&] { (void)Pkcs12Reader::Read(pfx); });
  // A repeated check or decryption would add at least half of it again.
  EXPECT_LT(read.count(), needed.count() * 1.35) << "read " << read.count() << " ns, needed " << needed.count() << " ns";
}

}  // namespace
}  // namespace dravin
