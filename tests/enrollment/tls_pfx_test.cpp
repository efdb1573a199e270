/*
 * Creates PFX data with CreateTlsPfx, reads it back through Pkcs12Reader and inspects the
 * certificate and key with OpenSSL calls. The clock is a ManualTimeProvider, which lets the
 * validity dates be compared to the second. Names are checked as raw bytes in both subject and
 * issuer, and names that are not UTF-8 must be refused.
 */
#include "dravin/enrollment/tls_pfx.hpp"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/hosting/pkcs12_reader.hpp"
#include "dravin/identity/public_key.hpp"
#include "support/manual_time_provider.hpp"

namespace dravin {
namespace {

using testing::ManualTimeProvider;

// Lets unique_ptr release the decoded usage list, which belongs to the caller and not to the
// certificate.
struct EkuFree {
  void operator()(EXTENDED_KEY_USAGE* p) const noexcept { EXTENDED_KEY_USAGE_free(p); }
};

// No password is passed here, so each test that loads a PFX also relies on it opening without one.
Pkcs12Contents Load(const SecretBytes& pfx) { return Pkcs12Reader::Read(pfx.View()); }

// The single attribute of a name; fails the test when there are more.
std::string OnlyCommonName(const X509_NAME* name) {
  EXPECT_EQ(X509_NAME_entry_count(name), 1);
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
  // With a UTF8String the stored bytes are the UTF-8 text itself, so they can be compared with the
  // given name without conversion.
  EXPECT_EQ(ASN1_STRING_type(data), V_ASN1_UTF8STRING);
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<std::size_t>(ASN1_STRING_length(data)));
}

bool IsCritical(const X509* certificate, int nid) {
  // Starting at -1 includes the extension at index 0 in the search. An absent extension gives a
  // negative index, which fails the test and returns false.
  const int index = X509_get_ext_by_NID(certificate, nid, -1);
  EXPECT_GE(index, 0) << OBJ_nid2sn(nid);
  return index >= 0 && X509_EXTENSION_get_critical(X509_get_ext(certificate, index)) == 1;
}

TEST(CreateTlsPfxTest, MakesTheNodeCertificateWithItsKeyLoadableWithoutPassword) {
  ManualTimeProvider time;
  const SecretBytes pfx = CreateTlsPfx("node-1", std::chrono::days(3650), time);
  const Pkcs12Contents contents = Load(pfx);
  X509* certificate = contents.Certificate.get();
  ASSERT_NE(certificate, nullptr);
  ASSERT_NE(contents.Key, nullptr);

  EXPECT_EQ(PublicKey::CurveName(contents.Key.get()), "prime256v1");
  EXPECT_EQ(X509_check_private_key(certificate, contents.Key.get()), 1);
  EXPECT_EQ(X509_get_version(certificate), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(certificate), NID_ecdsa_with_SHA256);
  // Self-signed with its own key.
  EXPECT_EQ(X509_verify(certificate, contents.Key.get()), 1);

  EXPECT_EQ(OnlyCommonName(X509_get_subject_name(certificate)), "node-1");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)), 0);

  const std::time_t now = std::chrono::system_clock::to_time_t(time.UtcNow());
  // Validity starts one day (86400 seconds) before the clock's time, but the lifetime counts from
  // that time: 3650 days requested give a certificate valid over 3651 days.
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(certificate), now - 86400), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(certificate), now + 3650LL * 86400), 0);

  // Equality, not a bit test: a further usage bit would fail here.
  EXPECT_EQ(X509_get_key_usage(certificate), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_TRUE(IsCritical(certificate, NID_key_usage));
  EXPECT_FALSE(IsCritical(certificate, NID_ext_key_usage));
  std::unique_ptr<EXTENDED_KEY_USAGE, EkuFree> usages(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(certificate, NID_ext_key_usage, nullptr, nullptr)));
  ASSERT_NE(usages, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(usages.get()), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(usages.get(), 0)), NID_server_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(usages.get(), 1)), NID_client_auth);
}

TEST(CreateTlsPfxTest, EachCertificateHasItsOwnKeyAndPositiveSerial) {
  ManualTimeProvider time;
  const Pkcs12Contents first = Load(CreateTlsPfx("node", std::chrono::days(1), time));
  const Pkcs12Contents second = Load(CreateTlsPfx("node", std::chrono::days(1), time));
  // Both serials are borrowed from the certificates, so first and second must outlive the
  // comparisons.
  const ASN1_INTEGER* a = X509_get0_serialNumber(first.Certificate.get());
  const ASN1_INTEGER* b = X509_get0_serialNumber(second.Certificate.get());
  EXPECT_NE(ASN1_INTEGER_cmp(a, b), 0);
  EXPECT_EQ(ASN1_STRING_type(a), V_ASN1_INTEGER);  // not V_ASN1_NEG_INTEGER
  EXPECT_GE(ASN1_STRING_length(a), 16);
  EXPECT_NE(PublicKey::ToSpki(first.Key.get()), PublicKey::ToSpki(second.Key.get()));
}

// The name is one attribute as given, never a distinguished name to parse.
TEST(CreateTlsPfxTest, TheWholeNameIsOneCommonName) {
  ManualTimeProvider time;
  // Separators, quotes and backslashes must come through unchanged. The empty name still makes one
  // attribute, and 200 characters exceed the 64 that OpenSSL allows a common name by default.
  for (const std::string& name : std::vector<std::string>{"a,O=evil", "CN=x+OU=y", "n\\,=\"<>;#", "knoten-\xC3\xBC", "",
                                 std::string(200, 'x')}) {
    SCOPED_TRACE(name);
    const Pkcs12Contents contents = Load(CreateTlsPfx(name, std::chrono::days(1), time));
    EXPECT_EQ(OnlyCommonName(X509_get_subject_name(contents.Certificate.get())), name);
    EXPECT_EQ(OnlyCommonName(X509_get_issuer_name(contents.Certificate.get())), name);
  }
}

TEST(CreateTlsPfxTest, RefusesANameThatIsNotUtf8) {
  ManualTimeProvider time;
  // 0xC3 opens a two-byte sequence that never continues. The bytes ED A0 80 would encode the
  // surrogate U+D800, which UTF-8 does not allow.
  EXPECT_THROW(CreateTlsPfx("bad\xC3", std::chrono::days(1), time), ArgumentException);
  EXPECT_THROW(CreateTlsPfx("\xED\xA0\x80", std::chrono::days(1), time), ArgumentException);
}

}  // namespace
}  // namespace dravin
