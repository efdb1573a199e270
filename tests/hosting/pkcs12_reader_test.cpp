/*
 * Builds PKCS#12 files from one fresh key and certificate and reads them back, varying the
 * password, the MAC, the encryption and the declared costs through PfxOptions. Files without a
 * password must give back the same pair. The rest must be refused with CryptographicException, in
 * particular when their iteration counts, singly or added up, or their numbers of keys and
 * certificates exceed Pkcs12Limits. Limits are inclusive, so many tests come in pairs: the largest
 * accepted value and one more.
 */
#include "dravin/hosting/pkcs12_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

// The key must be declared before the certificate, whose initializer uses it.
class Pkcs12ReaderTest : public ::testing::Test {
 protected:
  const NodeIdentity key = NodeIdentity::Create();
  const UniqueX509 certificate = IdentityDirBuilder::MakeCertificate(key.Key());

  std::vector<std::uint8_t> Pfx(const PfxOptions& options = {}) const {
    return IdentityDirBuilder::MakePfx(key.Key(), certificate.get(), options);
  }

  // Other exception types are not caught and fail the test, so a refusal has to have both the
  // right type and the expected text.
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
  // PKCS#12 encodes an absent password and an empty one differently, so they derive different keys
  // and the reader has to cope with both. Without a MAC there is no integrity check to tell which
  // of them applies.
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
    // Compared with 1 because EVP_PKEY_eq returns negative values for keys it cannot compare,
    // which would also count as true.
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
  // Without a MAC the wrong password cannot show up in the integrity check, so just the exception
  // type is expected here.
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
  // The rows with 300001 are one past the limit for a single derivation. In the row about the
  // total each count is exactly at that limit, but 300000 for the MAC, 300000 for the certificate
  // safe and twice 300000 for the keys make 1200000, above 1000000.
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
  // The node's own certificate counts too: 199 extra ones make 200 and pass, 200 extra ones make
  // 201. The keys below are counted the same way.
  ExpectRefused(Pfx({.ExtraCertificates = 200}), "more than 200 certificates");
  EXPECT_NO_THROW(Pkcs12Reader::Read(Pfx({.ExtraKeys = 199})));
  ExpectRefused(Pfx({.ExtraKeys = 200}), "more than 200 keys");
}

TEST_F(Pkcs12ReaderTest, CountsEveryDerivationTowardsTheTotal) {
  // MAC, certificate safe and encrypted key at 2048 iterations each.
  const std::vector<std::uint8_t> pfx = Pfx();
  EXPECT_NO_THROW(Pkcs12Reader::Read(pfx, {.MaxTotalIterations = 3 * 2048}));
  // Three derivations of 2048 make 6144, which the limit above just admits; 6143 is one short.
  ExpectRefused(pfx, "together exceed the limit of 6143", {.MaxTotalIterations = 3 * 2048 - 1});
  EXPECT_NO_THROW(Pkcs12Reader::Read(pfx, {.MaxMacIterations = 2048, .MaxIterations = 2048}));
  // Lowering one limit at a time shows that the MAC has a limit and a message of its own, apart
  // from those of the other derivations.
  ExpectRefused(pfx, "integrity check's iteration count exceeds the limit of 2047", {.MaxMacIterations = 2047});
  ExpectRefused(pfx, "key derivation's iteration count exceeds the limit of 2047", {.MaxIterations = 2047});
}

TEST_F(Pkcs12ReaderTest, CountsTheRetriedSpellingOfNoPassword) {
  constexpr int kIterations = 40000;
  // The empty password: the integrity check is first tried without one,
  // which costs a derivation of its own and is counted as one.
  const std::vector<std::uint8_t> pfx = Pfx({.Password = "", .Iterations = kIterations});
  // Four derivations of 40000 make 160000: two for the integrity check, one for the certificate
  // safe and one for the key. A limit of 159999 is therefore refused, though three derivations
  // would fit well within it.
  EXPECT_NO_THROW(Pkcs12Reader::Read(pfx, {.MaxTotalIterations = 4 * kIterations}));
  ExpectRefused(pfx, "together exceed", {.MaxTotalIterations = 4 * kIterations - 1});
}

}  // namespace
}  // namespace dravin
