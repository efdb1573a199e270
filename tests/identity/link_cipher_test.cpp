/*
 * Tests one encrypted link between a node and a panel: key derivation, frame layout, counters,
 * refusals, use from two threads and release. The tests build a LinkPair, seal on one end and pass
 * the frame through Open, usually on the other end. A receiver accepts only the counter it expects
 * next, so frames have to be opened in the order they were sealed. The first test also recomputes
 * the keys and decrypts a frame with OpenSSL directly, because two ends that share the same
 * mistake would still understand each other.
 */
#include "dravin/identity/link_cipher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/identity/crypto.hpp"
#include "dravin/identity/signing_texts.hpp"

namespace dravin {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }
Bytes Text(std::string_view s) { return {s.begin(), s.end()}; }

// The two ends of one encrypted server link.
struct LinkPair {
  // Members are initialised in declaration order, so both keys and the nonce must stay above the
  // two ciphers, whose initialisers read them.
  EphemeralKey nodeKey = EphemeralKey::Create();
  EphemeralKey panelKey = EphemeralKey::Create();
  std::string nonce = "nonce-7f3a";
  std::unique_ptr<LinkCipher> node = LinkCipher::Create(nodeKey, panelKey.Spki(), nonce);
  std::unique_ptr<LinkCipher> panel = LinkCipher::Create(panelKey, nodeKey.Spki(), nonce, LinkSide::Panel);
};

struct Opened {
  bool ok = false;
  // The 0xEE fill differs from what a refused open must leave behind, so a test that then sees
  // kind 0 and an empty payload knows that TryOpen wrote them.
  std::uint8_t kind = 0xEE;
  Bytes payload = {0xEE};
};

Opened Open(LinkCipher& cipher, std::span<const std::uint8_t> frame) {
  Opened o;
  o.ok = cipher.TryOpen(frame, o.kind, o.payload);
  return o;
}

TEST(LinkCipherTest, BothEndsDeriveTheSameKeysFromTheLabelHashesAndNonceText) {
  LinkPair link;
  const SecretBytes nodeSide = LinkCipher::DeriveKeys(link.nodeKey, link.panelKey.Spki(), link.nonce);
  const SecretBytes panelSide = LinkCipher::DeriveKeys(link.panelKey, link.nodeKey.Spki(), link.nonce, LinkSide::Panel);
  // The 64 bytes are two 32-byte AES-256 keys, one for each direction.
  ASSERT_EQ(nodeSide.Size(), 64u);
  EXPECT_EQ(ToBytes(nodeSide.View()), ToBytes(panelSide.View()));

  // As a panel written elsewhere computes it: salt = the nonce text's bytes,
  // info = label, SHA-256(panel key), SHA-256(node key).
  Bytes info = Text(SigningTexts::LinkLabel);
  // The panel's hash goes first whichever end derives. If each end put its own hash first, the two
  // would build different info and so different keys.
  const auto panelHash = Crypto::Sha256(link.panelKey.Spki());
  const auto nodeHash = Crypto::Sha256(link.nodeKey.Spki());
  info.insert(info.end(), panelHash.begin(), panelHash.end());
  info.insert(info.end(), nodeHash.begin(), nodeHash.end());
  const SecretBytes expected =
      Crypto::HkdfSha256(link.nodeKey.SharedSecret(link.panelKey.Spki()).View(), Text(link.nonce), info, 64);
  EXPECT_EQ(ToBytes(nodeSide.View()), ToBytes(expected.View()));

  // The node seals with the first half and direction 0: a frame opened by
  // hand with those values.
  const Bytes payload = Text("hello");
  const Bytes frame = link.node->Seal(0x02, payload);
  // The 25 extra bytes are an 8-byte counter, one encrypted kind byte and a 16-byte tag, so
  // "hello" gives a frame of 30 bytes.
  ASSERT_EQ(frame.size(), payload.size() + 25);
  std::array<std::uint8_t, 12> nonce{};  // 4 zero bytes, counter 0
  std::array<std::uint8_t, 9> associated{};  // direction 0, counter 0
  UniqueCipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // Without the counter and the tag, 30 - 24 = 6 bytes remain: the kind and the five letters.
  Bytes plain(frame.size() - 24);
  std::array<std::uint8_t, 16> tag{};
  std::copy(frame.end() - 16, frame.end(), tag.begin());
  // GCM in OpenSSL expects a 12-byte nonce unless told otherwise, so no length has to be set. The
  // cipher reads only the first 32 of the 64 key bytes.
  ASSERT_EQ(EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), nodeSide.Data(), nonce.data(), nullptr), 1);
  // A null output pointer makes OpenSSL take the input as associated data, which is authenticated
  // but not decrypted. It has to go in before the ciphertext.
  ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), nullptr, &n, associated.data(), 9), 1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), plain.data(), &n, frame.data() + 8, static_cast<int>(plain.size())), 1);
  // The tag must be set before the final call, which is where GCM compares it and fails on a
  // mismatch.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
  ASSERT_EQ(EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &n), 1);
  EXPECT_EQ(plain, (Bytes{0x02, 'h', 'e', 'l', 'l', 'o'}));
}

TEST(LinkCipherTest, FramesCarryBigEndianCountersFromZero) {
  LinkPair link;
  const Bytes first = link.node->Seal(1, {});
  const Bytes second = link.node->Seal(1, {});
  ASSERT_EQ(first.size(), 25u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  // The counter names the next frame to seal, so it reads 2 after frames 0 and 1.
  EXPECT_EQ(link.node->SendCounter(), 2);

  const Opened a = Open(*link.panel, first);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.kind, 1);
  EXPECT_TRUE(a.payload.empty());
  EXPECT_TRUE(Open(*link.panel, second).ok);
  EXPECT_EQ(link.panel->ReceiveCounter(), 2);
}

TEST(LinkCipherTest, BothDirectionsCarryKindAndPayload) {
  LinkPair link;
  for (int i = 0; i < 3; ++i) {
    const Bytes up = Text("up " + std::to_string(i));
    const Opened atPanel = Open(*link.panel, link.node->Seal(static_cast<std::uint8_t>(i), up));
    ASSERT_TRUE(atPanel.ok);
    EXPECT_EQ(atPanel.kind, i);
    EXPECT_EQ(atPanel.payload, up);
    // Sizes of 1000 to 1002 bytes and kind 0xFF cover longer payloads and the top of the kind's
    // range.
    const Bytes down(1000 + i, static_cast<std::uint8_t>(i));
    const Opened atNode = Open(*link.node, link.panel->Seal(0xFF, down));
    ASSERT_TRUE(atNode.ok);
    EXPECT_EQ(atNode.kind, 0xFF);
    EXPECT_EQ(atNode.payload, down);
  }
}

TEST(LinkCipherTest, ReplayedReorderedAndReflectedFramesAreRefused) {
  LinkPair link;
  const Bytes frame0 = link.node->Seal(1, Text("zero"));
  const Bytes frame1 = link.node->Seal(1, Text("one"));

  // Frame 1 first: refused, and frame 0 still opens after it.
  const Opened early = Open(*link.panel, frame1);
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.kind, 0);
  EXPECT_TRUE(early.payload.empty());
  // A refusal must not advance the counter, otherwise frame 0 could no longer open on the next
  // line.
  EXPECT_EQ(link.panel->ReceiveCounter(), 0);
  EXPECT_TRUE(Open(*link.panel, frame0).ok);
  EXPECT_FALSE(Open(*link.panel, frame0).ok) << "replay";
  EXPECT_TRUE(Open(*link.panel, frame1).ok);

  // The node's own frame sent back to it: the receive side uses the other
  // key and direction byte.
  LinkPair other;
  // This frame has counter 0, which is also what the node expects to receive, so the counter alone
  // cannot explain the refusal.
  const Bytes own = other.node->Seal(1, Text("mine"));
  EXPECT_FALSE(Open(*other.node, own).ok);
  EXPECT_EQ(other.node->ReceiveCounter(), 0);
}

TEST(LinkCipherTest, AnyChangedByteIsRefusedAndLeavesTheCounter) {
  LinkPair link;
  const Bytes good = link.node->Seal(3, Text("payload"));
  for (std::size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    // The frame is 25 + 7 = 32 bytes long, and one bit is flipped at each position in turn:
    // counter, encrypted kind and text, then tag.
    bad[i] ^= 0x01;
    EXPECT_FALSE(Open(*link.panel, bad).ok) << "byte " << i;
  }
  // 24 bytes is one less than the smallest frame, which has an empty payload.
  EXPECT_FALSE(Open(*link.panel, std::span(good).first(24)).ok) << "too short";
  EXPECT_FALSE(Open(*link.panel, std::span(good).first(good.size() - 1)).ok) << "truncated tag";
  EXPECT_EQ(link.panel->ReceiveCounter(), 0);
  const Opened ok = Open(*link.panel, good);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.payload, Text("payload"));
}

TEST(LinkCipherTest, KeysDependOnTheNonceTextAndTheAgreement) {
  LinkPair link;
  // Only the last character of the nonce text differs from link.panel, and the frame offered has
  // the expected counter 0, so the refusal comes from the derived keys.
  const auto otherSalt = LinkCipher::Create(link.panelKey, link.nodeKey.Spki(), "nonce-7f3b", LinkSide::Panel);
  EXPECT_FALSE(Open(*otherSalt, link.node->Seal(1, {})).ok);
  const EphemeralKey stranger = EphemeralKey::Create();
  const auto otherKey = LinkCipher::Create(stranger, link.nodeKey.Spki(), link.nonce, LinkSide::Panel);
  EXPECT_FALSE(Open(*otherKey, link.node->Seal(1, {})).ok);
}

TEST(LinkCipherTest, SealingAndOpeningRunAtTheSameTime) {
  LinkPair link;
  constexpr int kFrames = 300;
  std::vector<Bytes> down;
  // These frames are sealed before the thread starts, so that only link.node is used by two
  // threads, sealing in one and opening in the other.
  for (int i = 0; i < kFrames; ++i) down.push_back(link.panel->Seal(1, Bytes(64, static_cast<std::uint8_t>(i))));
  // Sized in advance, so the sender assigns to existing slots and the vector never reallocates
  // under it.
  std::vector<Bytes> up(kFrames);
  std::thread sender([&] {
    for (int i = 0; i < kFrames; ++i) up[i] = link.node->Seal(2, Bytes(32, static_cast<std::uint8_t>(i)));
  });
  int opened = 0;
  // Results are counted instead of asserted, because a failing ASSERT would return while sender is
  // still joinable, and destroying a joinable std::thread ends the process.
  for (const Bytes& frame : down) opened += Open(*link.node, frame).ok ? 1 : 0;
  sender.join();
  EXPECT_EQ(opened, kFrames);
  for (const Bytes& frame : up) ASSERT_TRUE(Open(*link.panel, frame).ok);
  EXPECT_EQ(link.node->SendCounter(), kFrames);
  EXPECT_EQ(link.node->ReceiveCounter(), kFrames);
}

TEST(LinkCipherTest, ReleasedCipherNeitherSealsNorOpens) {
  LinkPair link;
  const Bytes frame = link.node->Seal(1, {});
  link.panel->Dispose();
  // The frame is intact and next in order, so only the release can cause the refusal. Opening
  // reports it as false, while sealing throws.
  EXPECT_FALSE(Open(*link.panel, frame).ok);
  link.node->Dispose();
  EXPECT_THROW(link.node->Seal(1, {}), ObjectDisposedException);
  EXPECT_THROW(LinkCipher(Bytes(31), Bytes(32), 0, 1), ArgumentException);
}

}  // namespace
}  // namespace dravin
