/*
 * Derives credentials from pairs of fresh ephemeral keys and checks that both ends reach the same
 * session id and key, then repeats the derivation step by step from the shared secret. The other
 * session tests build credentials from fixed bytes through Make, to pin the id's byte order, the
 * required lengths, the text form and equality. The last test covers how SecretBytes hands over
 * and slices its buffer.
 */
#include "dravin/identity/session_credentials.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <unordered_set>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/core/hex.hpp"
#include "dravin/identity/crypto.hpp"
#include "dravin/identity/ephemeral_key.hpp"
#include "dravin/identity/signing_texts.hpp"

namespace dravin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies a view into a vector, because std::span has no operator== that compares contents.
Bytes ToBytes(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// Each call wraps its bytes in new SecretBytes, so two calls with equal content give separate
// buffers. The equality test depends on this.
SessionCredentials Make(const Bytes& id, const Bytes& key) { return SessionCredentials(SecretBytes(id), SecretBytes(key)); }

TEST(SessionCredentialsTest, DialerAndListenerDeriveTheSameSession) {
  const EphemeralKey dialer = EphemeralKey::Create();
  const EphemeralKey listener = EphemeralKey::Create();
  const Bytes nonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  // Both sides pass the dialer's key first and the listener's second.
  const SessionCredentials a = dialer.DeriveSession(listener.Spki(), nonce, dialer.Spki(), listener.Spki());
  // Only the first argument, the peer's key, changes with the side. The last two keep their order,
  // since they go into the derivation.
  const SessionCredentials b = listener.DeriveSession(dialer.Spki(), nonce, dialer.Spki(), listener.Spki());
  EXPECT_EQ(ToBytes(a.SessionId()), ToBytes(b.SessionId()));
  EXPECT_EQ(ToBytes(a.Key()), ToBytes(b.Key()));

  // The derivation as another implementation writes it.
  Bytes info(SigningTexts::SessionLabel.begin(), SigningTexts::SessionLabel.end());
  // The keys enter the info as hashes of 32 bytes each, after the label, dialer first.
  const auto first = Crypto::Sha256(dialer.Spki());
  const auto second = Crypto::Sha256(listener.Spki());
  info.insert(info.end(), first.begin(), first.end());
  info.insert(info.end(), second.begin(), second.end());
  // The nonce is the salt. Of the 40 bytes, the first 8 become the session id and the other 32 the
  // key.
  const SecretBytes okm = Crypto::HkdfSha256(dialer.SharedSecret(listener.Spki()).View(), nonce, info, 40);
  EXPECT_EQ(ToBytes(a.SessionId()), ToBytes(okm.View().first(8)));
  EXPECT_EQ(ToBytes(a.Key()), ToBytes(okm.View().subspan(8)));

  // The inputs are not interchangeable.
  const SessionCredentials swapped = dialer.DeriveSession(listener.Spki(), nonce, listener.Spki(), dialer.Spki());
  // The shared secret and the nonce are the same here; only the order of the two hashes in the
  // info differs.
  EXPECT_NE(ToBytes(swapped.Key()), ToBytes(a.Key()));
}

TEST(SessionCredentialsTest, AnEmptySaltIsTheZeroLengthSalt) {
  const EphemeralKey dialer = EphemeralKey::Create();
  const EphemeralKey listener = EphemeralKey::Create();
  // The last two arguments need not be real keys, as they are only hashed into the info.
  const SessionCredentials none = dialer.DeriveSession(listener.Spki(), {}, Bytes{1}, Bytes{2});
  // RFC 5869: a missing salt is HashLen zero bytes.
  const SessionCredentials zeros = dialer.DeriveSession(listener.Spki(), Bytes(32, 0), Bytes{1}, Bytes{2});
  EXPECT_EQ(ToBytes(none.Key()), ToBytes(zeros.Key()));
  // A lone sequence tag without a length is no readable peer key, so the derivation throws.
  EXPECT_THROW(dialer.DeriveSession(Bytes{0x30}, {}, Bytes{1}, Bytes{2}), CryptographicException);
}

TEST(SessionCredentialsTest, SessionIdValueIsLittleEndian) {
  const Bytes key(32, 0xAA);
  EXPECT_EQ(Make({1, 0, 0, 0, 0, 0, 0, 0}, key).SessionIdValue(), 1u);
  // Byte i counts for 8 * i bits, so a 1 in the last byte is 1 shifted by 56.
  EXPECT_EQ(Make({0, 0, 0, 0, 0, 0, 0, 1}, key).SessionIdValue(), 0x0100000000000000u);
  EXPECT_EQ(Make({0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}, key).SessionIdValue(), 0x0102030405060708u);
  // The top bit is set too, so the value must use the whole unsigned 64-bit range.
  EXPECT_EQ(Make(Bytes(8, 0xFF), key).SessionIdValue(), 0xFFFFFFFFFFFFFFFFu);
  // One byte short of the 8 for the id, and below one short of the 32 for the key; each length is
  // checked on its own.
  EXPECT_THROW(Make(Bytes(7), key), ArgumentException);
  EXPECT_THROW(Make(Bytes(8), Bytes(31)), ArgumentException);
}

TEST(SessionCredentialsTest, TextFormNeverShowsTheBytes) {
  const Bytes id = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
  Bytes key(32);
  // Gives the key the distinct bytes 0xC0 to 0xDF, so that its hex form is easy to tell from the
  // rest of the text.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xC0 + i);
  const SessionCredentials credentials = Make(id, key);
  const std::string text = credentials.ToString();
  EXPECT_EQ(text, "SessionCredentials { SessionId = <hidden>, Key = <hidden>, SessionIdValue = " +
                      std::to_string(credentials.SessionIdValue()) + " }");
  std::ostringstream streamed;
  streamed << credentials;
  EXPECT_EQ(streamed.str(), text);
  // The first four key bytes are searched for as well, so a shortened key would also be noticed.
  for (const std::string& secret : {Hex::Encode(id), Hex::Encode(key), Hex::Encode(std::span(key).first(4))}) {
    EXPECT_EQ(text.find(secret), std::string::npos);
  }
  EXPECT_EQ(SecretBytes(key).ToString(), "SecretBytes { Size = 32 }");
}

TEST(SessionCredentialsTest, EqualityIsByIdentityOfTheBuffers) {
  const SessionCredentials a = Make(Bytes(8, 1), Bytes(32, 2));
  const SessionCredentials copy = a;  // NOLINT: the copy is the point
  const SessionCredentials sameContent = Make(Bytes(8, 1), Bytes(32, 2));
  EXPECT_TRUE(a == copy);
  EXPECT_FALSE(a == sameContent);
  // The hash must agree with ==: a and copy fall together and sameContent stays apart, which
  // leaves two entries.
  std::unordered_set<SessionCredentials> set = {a, copy, sameContent};
  EXPECT_EQ(set.size(), 2u);
}

TEST(SecretBytesTest, MovingAndSlicingKeepOneOwnerPerBuffer) {
  SecretBytes secret(Bytes{1, 2, 3, 4, 5});
  // The arguments are offset and length: 3 bytes from index 1 are 2, 3 and 4.
  const SecretBytes slice = secret.Slice(1, 3);
  EXPECT_EQ(ToBytes(slice.View()), (Bytes{2, 3, 4}));
  // Offset 3 plus length 3 reaches 6, past the 5 bytes held; the slice is refused rather than cut
  // short.
  EXPECT_THROW(secret.Slice(3, 3), ArgumentOutOfRangeException);
  SecretBytes moved = std::move(secret);
  EXPECT_EQ(moved.Size(), 5u);
  EXPECT_TRUE(secret.Empty());  // NOLINT: moved-from state is defined
  moved.Clear();
  EXPECT_TRUE(moved.Empty());
}

}  // namespace
}  // namespace dravin
