// Writes the seeds that need the tests' fixtures to make (keys, passkey
// assertions, operator chains, PKCS#12 files, chunks) into
// <dir>/<target>/. The JSON seeds are committed as they stand; these are
// committed too, and this program remakes them when a format changes:
//
//   build/fuzz/fuzz/make_seeds fuzz/corpus

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "dravin/core/json/json_mapping.hpp"
#include "dravin/identity/crypto.hpp"
#include "support/identity_dir_builder.hpp"
#include "support/passkey_builder.hpp"
#include "varnel/protocol/raw_chunk.hpp"

namespace fs = std::filesystem;
using dravin::testing::AssertionOptions;
using dravin::testing::IdentityDirBuilder;
using dravin::testing::OperatorChainBuilder;
using dravin::testing::PfxOptions;
using dravin::testing::TestPasskey;

namespace {

// main sets this before it calls the seed functions; until then the path is empty and Write would
// put its files below the working directory.
fs::path root;

// Creates the target's directory when it is missing and replaces a file of the same name, so a
// second run overwrites its own seeds. Files under names that are no longer produced stay where
// they are.
void Write(const std::string& target, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const fs::path dir = root / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A field of the passkey target: 16-bit little-endian length, then the bytes.
void Sized(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  // Low byte first: a field of 300 bytes starts with 0x2C, 0x01. Two bytes hold the whole length,
  // so a field has to stay below 65536 bytes.
  out.push_back(static_cast<std::uint8_t>(bytes.size()));
  out.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Each seed is six sized fields followed by one bare flags byte. The order of the fields is the
// format: changing it here changes what every seed means to a reader of the old layout.
void PasskeySeeds() {
  const TestPasskey alice("cred-alice");
  const auto digest = dravin::Crypto::Sha256(std::string_view("statement"));
  const std::vector<std::uint8_t> challenge(digest.begin(), digest.end());
  // The options shape the assertion that is built; the flags do not go into it but are appended to
  // the seed as its last byte.
  struct Case {
    const char* name;
    AssertionOptions options;
    std::uint8_t flags;
  };
  // Members left out keep their AssertionOptions defaults, so a case spells out only what sets it
  // apart. All cases share the one challenge, which is also written to the seed as a field of its
  // own.
  const std::vector<Case> cases = {
      {"valid", {.Challenge = challenge}, 1},
      {"no-user-verification", {.Challenge = challenge, .Flags = 0x01}, 0},
      {"extension", {.Challenge = challenge, .Extension = {0xA1, 0x01, 0x02}}, 1},
      {"create-type", {.Type = "webauthn.create", .Challenge = challenge}, 1},
      {"other-origin", {.Origin = "https://other.example", .Challenge = challenge}, 3},
  };
  for (const auto& c : cases) {
    const auto assertion = dravin::testing::BuildAssertion(alice, c.options);
    std::vector<std::uint8_t> seed;
    Sized(seed, alice.Spki());
    Sized(seed, assertion.AuthenticatorData);
    Sized(seed, assertion.ClientDataJson);
    Sized(seed, assertion.Signature);
    Sized(seed, Bytes(dravin::testing::kTestRpId));
    Sized(seed, challenge);
    seed.push_back(c.flags);
    Write("fuzz_passkey_assertion", c.name, seed);
  }
}

// Grows a single chain and saves it at two stages. The listed keys go from alice, to alice and
// bob, to bob alone; bob signs the third statement after the second has listed his key.
void ChainSeeds() {
  const TestPasskey alice("cred-alice");
  const TestPasskey bob("cred-bob");
  const dravin::NodeIdentity server = dravin::NodeIdentity::Create();
  OperatorChainBuilder chain;
  chain.Add({.Keys = {&alice}, .Signer = &alice});
  // Serialized before the next Add, because the same builder goes on growing and would later give
  // the longer chain.
  const std::string genesis = dravin::json::Write(chain.Dtos());
  chain.Add({.Keys = {&alice, &bob}, .Servers = {{server.Spki().begin(), server.Spki().end()}}, .Signer = &alice});
  chain.Add({.Keys = {&bob}, .Signer = &bob});
  const std::string three = dravin::json::Write(chain.Dtos());

  // The first byte of a seed selects the mode. The text after it has no length prefix, since it
  // runs to the end of the seed.
  auto withMode = [](std::uint8_t mode, std::string_view rest) {
    std::vector<std::uint8_t> seed{mode};
    seed.insert(seed.end(), rest.begin(), rest.end());
    return seed;
  };
  Write("fuzz_operator_chain", "genesis", withMode(1, genesis));
  Write("fuzz_operator_chain", "three", withMode(1, three));
  // Mode 2 has two parts after the mode byte, so the genesis hash is sized to mark where the
  // chain's JSON begins.
  std::vector<std::uint8_t> pinned{2};
  Sized(pinned, Bytes(chain.GenesisHash()));
  pinned.insert(pinned.end(), three.begin(), three.end());
  Write("fuzz_operator_chain", "pinned", pinned);
  for (std::size_t i = 0; i < chain.Dtos().size(); ++i) {
    // Mode 0 carries the text of one statement instead of a JSON chain. The names count from zero
    // in chain order, and the dereference relies on every entry having its Statement set.
    Write("fuzz_operator_chain", "statement-" + std::to_string(i), withMode(0, *chain.Dtos()[i].Statement));
  }
}

// All files are made from one new key and its certificate, so the options alone tell the cases
// apart. The key is created on each run, so remaking the seeds changes their bytes.
void Pkcs12Seeds() {
  const dravin::NodeIdentity key = dravin::NodeIdentity::Create();
  const dravin::UniqueX509 certificate = IdentityDirBuilder::MakeCertificate(key.Key());
  struct Case {
    const char* name;
    PfxOptions options;
  };
  // The iteration count is repeated in every case, as one that left it out would fall back to the
  // default of PfxOptions. Designated initializers must follow the order in which the members are
  // declared, so a new option goes in at its declared place.
  const std::vector<Case> cases = {
      {"enrollment", {.Iterations = 16}},
      {"empty-password", {.Password = "", .Iterations = 16}},
      {"no-mac", {.Mac = false, .Iterations = 16}},
      {"clear", {.Encrypt = false, .Iterations = 16}},
      {"no-key", {.IncludeKey = false, .Iterations = 16}},
      {"more-certificates", {.Iterations = 16, .ExtraCertificates = 2, .ExtraKeys = 1}},
  };
  for (const auto& c : cases) Write("fuzz_pkcs12", c.name, IdentityDirBuilder::MakePfx(key.Key(), certificate.get(), c.options));
}

void ChunkSeeds() {
  using varnel::ColumnEnc;
  using varnel::ColumnRole;
  using varnel::ColumnType;
  // Every column lists four values, matching the 4 that closes the stream. Only rtt has a list of
  // flags, also four long; its second entry is false, and the value at that place is 0.
  varnel::RawStream echo{"echo",
                         {{"seq", ColumnType::U32, ColumnEnc::Delta, false, ColumnRole::None, {1, 2, 3, 5}, std::nullopt},
                          {"t1", ColumnType::I64, ColumnEnc::Delta, false, ColumnRole::TsProbe, {100, 250, 400, 900}, std::nullopt},
                          {"rtt", ColumnType::I32, ColumnEnc::Plain, true, ColumnRole::None, {10, 0, 12, -1},
                           std::vector<bool>{true, false, true, true}}},
                         4};
  // A stream that declares a column but has no values, with a closing count of 0 to match.
  varnel::RawStream empty{"tcp_info", {{"rtt_us", ColumnType::U64, ColumnEnc::Plain, false, ColumnRole::None, {}, std::nullopt}}, 0};
  varnel::RawChunk one;
  one.Streams = {echo};
  Write("fuzz_chunk_decoder", "one-stream", one.Encode());
  varnel::RawChunk two;
  // The initializer list copies the streams, which is why echo can be used here again after the
  // first chunk.
  two.Streams = {echo, empty};
  Write("fuzz_chunk_decoder", "two-streams", two.Encode());
  // Left without streams, so the seed is the encoding of an empty chunk.
  varnel::RawChunk none;
  Write("fuzz_chunk_decoder", "no-streams", none.Encode());
}

}  // namespace

// Exits with 2 when the directory argument is missing or more than one is given, before anything
// is written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_seeds <corpus directory>\n";
    return 2;
  }
  root = argv[1];
  PasskeySeeds();
  ChainSeeds();
  Pkcs12Seeds();
  ChunkSeeds();
  return 0;
}
