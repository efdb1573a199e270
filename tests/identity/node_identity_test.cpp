/*
 * Tests a P-256 identity key: signing tagged texts, converting signature forms, importing and
 * exporting, ECDH, knock keys and tokens, hashing the public key and release. Public keys pass
 * between objects as SPKI bytes and private keys as PKCS#8 bytes. Several tests rebuild the
 * expected bytes by another route, with plain OpenSSL calls or the Crypto helpers, which pins down
 * the format that a different implementation has to produce. No test shares state with another.
 */
#include "dravin/identity/node_identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <set>
#include <string>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/identity/crypto.hpp"
#include "dravin/identity/ecdsa_signature.hpp"
#include "dravin/identity/ephemeral_key.hpp"
#include "dravin/identity/public_key.hpp"
#include "dravin/identity/signing_texts.hpp"

namespace dravin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// std::span has no equality operator, so views are copied into vectors before they are compared.
Bytes ToBytes(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// Takes ownership of a key fresh from OpenSSL and reports a null at once, so that callers can use
// the result without a check of their own.
UniquePkey Checked(EVP_PKEY* key) {
  if (key == nullptr) ThrowOpenSslError("test key");
  return UniquePkey(key);
}

// Verifies a P1363 signature with OpenSSL alone, the way a panel written
// against any other ECDSA library would: split r and s, re-encode as DER.
bool IndependentVerify(std::span<const std::uint8_t> spki, const std::string& text, const Bytes& p1363) {
  // The calls below read bytes 0 to 31 as r and 32 to 63 as s, so any other length has to stop
  // here.
  if (p1363.size() != 64) return false;
  // d2i_PUBKEY moves the pointer it is given past the bytes it has read, so it gets a separate
  // cursor.
  const unsigned char* cursor = spki.data();
  UniquePkey key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size())));
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes over both numbers, so freeing sig later frees them too and they must not
  // be freed on their own.
  ECDSA_SIG_set0(sig, BN_bin2bn(p1363.data(), 32, nullptr), BN_bin2bn(p1363.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // Because der is null, OpenSSL allocates the buffer itself, and it has to be released with
  // OPENSSL_free.
  const int derLength = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  UniqueMdCtx ctx(EVP_MD_CTX_new());
  // EVP_DigestVerify does the SHA-256 hashing itself, so the text goes in unhashed.
  const bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(derLength),
                                   reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// Wraps key in a one-hour certificate signed by that same key. The certificate takes its own
// reference, so the caller keeps ownership of key.
UniqueX509 SelfSignedCertificate(EVP_PKEY* key) {
  UniqueX509 cert(X509_new());
  // X.509 counts versions from zero, so 2 means a v3 certificate.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("agent"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // Signing comes last because the signature covers the fields set above; a later change would
  // make it invalid.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) ThrowOpenSslError("test certificate");
  return cert;
}

TEST(NodeIdentityTest, FormatTagJoinsPrefixPurposeAndParts) {
  // The bar after the purpose is there even without parts.
  EXPECT_EQ(NodeIdentity::FormatTag("auth", {}), "dravin-1|auth|");
  EXPECT_EQ(NodeIdentity::FormatTag("peer", {"A", "B"}), "dravin-1|peer|A|B");
  // An empty part keeps its place and shows as two bars in a row, so leaving a part out and
  // sending it empty give different texts.
  const std::vector<std::string> parts = {"node-1", "", "x"};
  EXPECT_EQ(NodeIdentity::FormatTag(SigningTexts::PurposeAuthEphemeral, parts), "dravin-1|authx|node-1||x");
}

TEST(NodeIdentityTest, SignaturesVerifyAndAreBoundToPurposeAndParts) {
  const NodeIdentity identity = NodeIdentity::Create();
  const Bytes signature = identity.Sign("auth", {"node-1", "nonce"});
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(IndependentVerify(identity.Spki(), "dravin-1|auth|node-1|nonce", signature));
  EXPECT_TRUE(NodeIdentity::Verify(identity.Spki(), "auth", {"node-1", "nonce"}, signature));

  struct Refusal {
    const char* name;
    std::string purpose;
    std::vector<std::string_view> parts;
  };
  // The last row adds only an empty part. That turns the text into "dravin-1|auth|node-1|nonce|",
  // and the one extra bar must be enough for a refusal.
  const Refusal refusals[] = {
      {"other purpose", "peer", {"node-1", "nonce"}},
      {"other part", "auth", {"node-1", "nonce2"}},
      {"no parts", "auth", {}},
      {"a part more", "auth", {"node-1", "nonce", ""}},
  };
  for (const auto& r : refusals) {
    std::vector<std::string> parts(r.parts.begin(), r.parts.end());
    EXPECT_FALSE(EcdsaSignature::VerifyP1363(identity.Spki(),
                                             Crypto::AsBytes(NodeIdentity::FormatTag(r.purpose, parts)), signature))
        << r.name;
  }
  // Any changed byte, the wrong key, or the DER form in place of P1363.
  for (std::size_t i : {0u, 31u, 32u, 63u}) {
    Bytes changed = signature;
    changed[i] ^= 0x80;
    EXPECT_FALSE(NodeIdentity::Verify(identity.Spki(), "auth", {"node-1", "nonce"}, changed)) << i;
  }
  const NodeIdentity other = NodeIdentity::Create();
  EXPECT_FALSE(NodeIdentity::Verify(other.Spki(), "auth", {"node-1", "nonce"}, signature));
  // The same signature is offered in both forms to both verifiers: each must accept its own form
  // and refuse the other, without guessing the format.
  const auto der = EcdsaSignature::P1363ToDer(signature);
  ASSERT_TRUE(der);
  EXPECT_FALSE(NodeIdentity::Verify(identity.Spki(), "auth", {"node-1", "nonce"}, *der));
  EXPECT_TRUE(EcdsaSignature::VerifyDer(identity.Spki(), Crypto::AsBytes("dravin-1|auth|node-1|nonce"), *der));
  EXPECT_FALSE(EcdsaSignature::VerifyDer(identity.Spki(), Crypto::AsBytes("dravin-1|auth|node-1|nonce"), signature));
  // The bytes 30 00 are an empty DER sequence and not a key. Verification answers false here and
  // does not throw.
  EXPECT_FALSE(NodeIdentity::Verify(Bytes{0x30, 0x00}, "auth", {"node-1", "nonce"}, signature));
}

TEST(NodeIdentityTest, SignaturesAreRandomizedAndAlwaysFixedSize) {
  const NodeIdentity identity = NodeIdentity::Create();
  std::set<Bytes> seen;
  // About one signature in 128 has an r or s that begins with a zero byte, which DER leaves out.
  // With 200 rounds such a case is likely to turn up and check the padding.
  for (int i = 0; i < 200; ++i) {
    const Bytes signature = identity.Sign("peer", {"same text"});
    ASSERT_EQ(signature.size(), 64u);
    ASSERT_TRUE(NodeIdentity::Verify(identity.Spki(), "peer", {"same text"}, signature));
    seen.insert(signature);
  }
  // The text is the same in each round, so 200 distinct entries show that no signature was
  // repeated.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(NodeIdentityTest, ShortScalarsArePaddedAndSurviveTheRoundTrip) {
  // DER drops leading zero bytes of r and s; the fixed form must put them back.
  struct Case {
    Bytes r;
    Bytes s;
  };
  // In the first case r is one byte and needs 31 zeros in front. In the second, r has its top bit
  // set, so DER stores it in 33 bytes with an extra zero that the fixed form must drop, and s has
  // a leading zero that the number itself does not keep. The third has both values slightly short.
  const Case cases[] = {
      {{0x01}, Bytes(32, 0xAB)},
      {Bytes(32, 0xCD), {0x00, 0x7F}},
      {Bytes(31, 0x80), Bytes(30, 0x01)},
  };
  for (const auto& c : cases) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(c.r.data(), static_cast<int>(c.r.size()), nullptr),
                   BN_bin2bn(c.s.data(), static_cast<int>(c.s.size()), nullptr));
    unsigned char* raw = nullptr;
    const int length = i2d_ECDSA_SIG(sig, &raw);
    const Bytes der(raw, raw + length);
    OPENSSL_free(raw);
    ECDSA_SIG_free(sig);

    const Bytes p1363 = EcdsaSignature::DerToP1363(der, 32);
    ASSERT_EQ(p1363.size(), 64u);
    // Each half is padded on the left to 32 bytes, so r = 01 becomes 31 zeros and then 01.
    Bytes expected(32 - c.r.size(), 0);
    expected.insert(expected.end(), c.r.begin(), c.r.end());
    expected.insert(expected.end(), 32 - c.s.size(), 0);
    expected.insert(expected.end(), c.s.begin(), c.s.end());
    EXPECT_EQ(p1363, expected);
    // DER has a single encoding for a given pair of numbers, so the way back must give exactly the
    // same bytes.
    EXPECT_EQ(EcdsaSignature::P1363ToDer(p1363), der);
  }
  // The sequence claims one byte of content, which is too little to hold even one integer. Bad DER
  // throws, whereas P1363ToDer reports a wrong length as nullopt.
  EXPECT_THROW(EcdsaSignature::DerToP1363(Bytes{0x30, 0x01, 0x00}, 32), CryptographicException);
  EXPECT_THROW(EcdsaSignature::DerToP1363(Bytes(33, 0x01), 32), CryptographicException);
  EXPECT_EQ(EcdsaSignature::P1363ToDer(Bytes(63, 0x01)), std::nullopt);
}

TEST(NodeIdentityTest, ImportsPkcs8AndNothingElse) {
  const NodeIdentity original = NodeIdentity::Create();
  const SecretBytes pkcs8 = original.ExportPkcs8();
  const NodeIdentity imported = NodeIdentity::FromPkcs8(pkcs8.View());
  EXPECT_EQ(ToBytes(imported.Spki()), ToBytes(original.Spki()));
  // Equal public keys alone would not prove that the private half came through, so the imported
  // key signs and the original's public key verifies.
  EXPECT_TRUE(NodeIdentity::Verify(original.Spki(), "enroll", {"x"}, imported.Sign("enroll", {"x"})));

  // The same EC key as SEC1 DER, as PEM, with a byte more, and an RSA key.
  unsigned char* sec1 = nullptr;
  const int sec1Length = i2d_PrivateKey(original.Key(), &sec1);
  ASSERT_GT(sec1Length, 0);
  const Bytes sec1Bytes(sec1, sec1 + sec1Length);
  OPENSSL_free(sec1);
  UniqueBio bio(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), original.Key(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* pemData = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied while bio is alive and is
  // not freed separately.
  const long pemLength = BIO_get_mem_data(bio.get(), &pemData);
  const Bytes pem(pemData, pemData + pemLength);
  Bytes trailing = ToBytes(pkcs8.View());
  // The key in front is still complete and valid, so the importer has to notice that the input was
  // not used up.
  trailing.push_back(0);
  // This export is well-formed PKCS#8, so the key type is the only reason to refuse it.
  const UniquePkey rsa = Checked(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  const SecretBytes rsaPkcs8 = NodeIdentity::ExportPkcs8(rsa.get());

  const std::pair<const char*, Bytes> invalid[] = {
      {"SEC1", sec1Bytes}, {"PEM", pem}, {"trailing byte", trailing},
      {"RSA", ToBytes(rsaPkcs8.View())}, {"empty", {}}, {"garbage", Bytes(40, 0x30)},
  };
  for (const auto& [name, bytes] : invalid) {
    EXPECT_THROW(NodeIdentity::FromPkcs8(bytes), CryptographicException) << name;
  }
}

TEST(NodeIdentityTest, EcdhAgreesFromBothSides) {
  const NodeIdentity a = NodeIdentity::Create();
  const NodeIdentity b = NodeIdentity::Create();
  const EphemeralKey e = EphemeralKey::Create();
  const SecretBytes ab = a.SharedSecret(b.Spki());
  // The secret has the size of one P-256 coordinate, 32 bytes.
  ASSERT_EQ(ab.Size(), 32u);
  EXPECT_EQ(ToBytes(ab.View()), ToBytes(b.SharedSecret(a.Spki()).View()));
  EXPECT_EQ(ToBytes(a.SharedSecret(e.Spki()).View()), ToBytes(e.SharedSecret(a.Spki()).View()));
  EXPECT_NE(ToBytes(ab.View()), ToBytes(a.SharedSecret(e.Spki()).View()));
}

TEST(NodeIdentityTest, EcdhRefusesKeysOfAnotherKindOrCurve) {
  const NodeIdentity a = NodeIdentity::Create();
  const EphemeralKey e = EphemeralKey::Create();
  const UniquePkey p384 = Checked(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  const UniquePkey x25519 = Checked(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  // The outer DER length now promises one byte more than there is.
  Bytes truncated = ToBytes(a.Spki());
  truncated.pop_back();
  const std::pair<const char*, Bytes> peers[] = {
      {"P-384", PublicKey::ToSpki(p384.get())},
      {"X25519", PublicKey::ToSpki(x25519.get())},
      {"truncated", truncated},
      {"empty", {}},
  };
  // Each peer goes through the three calls that take a foreign public key, since a check in only
  // one of them would leave the others open to a key of the wrong kind.
  for (const auto& [name, spki] : peers) {
    EXPECT_THROW(a.SharedSecret(spki), CryptographicException) << name;
    EXPECT_THROW(a.DeriveKnockKey(spki), CryptographicException) << name;
    EXPECT_THROW(e.SharedSecret(spki), CryptographicException) << name;
  }
}

TEST(NodeIdentityTest, KnockKeyIsTheSameFromEitherSideWithOrderedKeys) {
  const NodeIdentity probe = NodeIdentity::Create();
  const NodeIdentity agent = NodeIdentity::Create();
  const SecretBytes fromProbe = probe.DeriveKnockKey(agent.Spki());
  const SecretBytes fromAgent = agent.DeriveKnockKey(probe.Spki());
  ASSERT_EQ(fromProbe.Size(), 32u);
  EXPECT_EQ(ToBytes(fromProbe.View()), ToBytes(fromAgent.View()));

  // What an agent written elsewhere computes: the smaller SPKI first.
  Bytes first = ToBytes(probe.Spki());
  Bytes second = ToBytes(agent.Spki());
  // Vectors compare byte by byte from the front, so both ends arrive at the same order without
  // knowing which of them is the probe.
  if (second < first) std::swap(first, second);
  Bytes info(SigningTexts::KnockLabel.begin(), SigningTexts::KnockLabel.end());
  info.insert(info.end(), first.begin(), first.end());
  info.insert(info.end(), second.begin(), second.end());
  // The salt is empty here, and the label and both public keys enter through info.
  const SecretBytes expected = Crypto::HkdfSha256(probe.SharedSecret(agent.Spki()).View(), {}, info, 32);
  EXPECT_EQ(ToBytes(fromProbe.View()), ToBytes(expected.View()));

  // Towards its own key an identity still derives a key (both orders equal).
  EXPECT_EQ(probe.DeriveKnockKey(probe.Spki()).Size(), 32u);
}

TEST(NodeIdentityTest, KnockTokensUseThirtySecondSteps) {
  const Bytes key(32, 0x42);
  // A token is 16 random bytes followed by a 16-byte mac. The check recomputes the mac from the
  // token's own random half and a given step, then compares it with the second half.
  const auto macOf = [&](const NodeIdentity::KnockToken& token, std::int64_t step) {
    const std::span<const std::uint8_t, 16> random(token.data(), 16);
    const auto mac = NodeIdentity::KnockMac(key, step, random);
    return Bytes(mac.begin(), mac.end()) == Bytes(token.begin() + 16, token.end());
  };
  struct Case {
    std::int64_t unixMs;
    std::int64_t step;
  };
  const std::int64_t base = 1'700'000'010'000;  // a multiple of 30000
  // The times sit on both sides of a step boundary. base / 30000 is 56666667, which still holds at
  // base + 29999, while base + 30000 gives 56666668.
  const Case cases[] = {
      {0, 0}, {29'999, 0}, {30'000, 1}, {base, base / 30'000}, {base + 29'999, base / 30'000},
      {base + 30'000, base / 30'000 + 1},
  };
  for (const auto& c : cases) {
    const auto token = NodeIdentity::CreateKnockToken(key, c.unixMs);
    EXPECT_TRUE(macOf(token, c.step)) << c.unixMs;
    // Trying the next step as well shows that the step really enters the mac.
    EXPECT_FALSE(macOf(token, c.step + 1)) << c.unixMs;
  }

  // The mac covers the step as a big-endian i64 followed by the random half.
  const std::array<std::uint8_t, 16> random{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Bytes message(24, 0);
  // In a big-endian 8-byte number, 0x0102 puts 01 at index 6 and 02 at index 7; the random bytes
  // start at index 8.
  message[6] = 0x01;
  message[7] = 0x02;
  std::copy(random.begin(), random.end(), message.begin() + 8);
  const auto full = Crypto::HmacSha256(key, message);
  const auto mac = NodeIdentity::KnockMac(key, 0x0102, random);
  // Only the first 16 of the 32 HMAC bytes are kept.
  EXPECT_EQ(Bytes(mac.begin(), mac.end()), Bytes(full.begin(), full.begin() + 16));

  const auto a = NodeIdentity::CreateKnockToken(key, base);
  const auto b = NodeIdentity::CreateKnockToken(key, base);
  // Key and time are the same for both tokens, so the difference comes from the random half, and
  // the macs differ because they cover it.
  EXPECT_NE(Bytes(a.begin(), a.begin() + 16), Bytes(b.begin(), b.begin() + 16));
  EXPECT_NE(Bytes(a.begin() + 16, a.end()), Bytes(b.begin() + 16, b.end()));
}

TEST(NodeIdentityTest, HashSpkiHashesThePublicKeyNotTheCertificate) {
  const NodeIdentity identity = NodeIdentity::Create();
  const UniqueX509 cert = SelfSignedCertificate(identity.Key());
  const auto hash = NodeIdentity::HashSpki(cert.get());
  const auto spkiHash = Crypto::Sha256(identity.Spki());
  EXPECT_EQ(hash, spkiHash);
  // The second hash covers the whole certificate, including serial number, dates and signature. It
  // has to differ, or HashSpki might be hashing the certificate.
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert.get(), &der);
  const auto certHash = Crypto::Sha256(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  EXPECT_NE(hash, certHash);
}

TEST(NodeIdentityTest, ReleasedKeysRefuseToWork) {
  NodeIdentity identity = NodeIdentity::Create();
  // The bytes are copied because the temporary identity that supplies them is destroyed at the end
  // of this statement.
  const Bytes peer = ToBytes(NodeIdentity::Create().Spki());
  identity.Dispose();
  identity.Dispose();  // a second release is harmless
  EXPECT_THROW(identity.Sign("auth", {}), ObjectDisposedException);
  EXPECT_THROW(identity.SharedSecret(peer), ObjectDisposedException);
  EphemeralKey e = EphemeralKey::Create();
  e.Dispose();
  EXPECT_THROW(e.SharedSecret(peer), ObjectDisposedException);
}

}  // namespace
}  // namespace dravin
