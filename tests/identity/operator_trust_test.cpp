/*
 * Tests how a chain of signed operator statements is checked, from the text of one statement up to
 * the whole chain. The first fixture puts statement texts together line by line and parses them;
 * the second signs steps with test passkeys through OperatorChainBuilder and hands the genesis
 * hash and the statements to VerifyChain. In an accepted chain the first statement matches the
 * given hash and is signed by one of its own keys. Each later one names the hash of the statement
 * before it and is signed by a key from that earlier set. The result is the set of the last
 * statement, and a refusal is an empty optional.
 */
#include "dravin/identity/operator_trust.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dravin/core/base64.hpp"
#include "support/passkey_builder.hpp"

namespace dravin {
namespace {

using testing::OperatorChainBuilder;
using testing::StatementContent;
using testing::TestPasskey;
using Bytes = std::vector<std::uint8_t>;

// Spells a hex hash with capital letters without changing its value, for the tests on whether
// letter case matters.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The defaults of Head form a valid beginning for version 1, so a case can vary one detail and
// keep the rest correct.
class StatementTextTest : public ::testing::Test {
 protected:
  // alice must stay above key, whose initialiser reads her public key.
  const TestPasskey alice{"cred-alice"};
  const std::string key = "key=cred-alice:" + Base64::Encode(alice.Spki());
  const std::string server = "server=" + Base64::Encode(Bytes{0x30, 0x01, 0x02});

  // Puts a line feed between items and none at the end. An item may hold several lines itself, as
  // Head() does. An empty last item still adds its line feed, so {Head(), key, ""} ends in one.
  std::string Lines(std::initializer_list<std::string> lines) const {
    std::string text;
    for (const auto& line : lines) {
      if (!text.empty()) text += '\n';
      text += line;
    }
    return text;
  }
  std::string Head(const std::string& version = "1", const std::string& prev = "0",
                   const std::string& origins = "https://panel.example") const {
    return Lines({"varnel-opset-v1", "version=" + version, "prev=" + prev, "rp=panel.example", "origins=" + origins});
  }
};

TEST_F(StatementTextTest, ParsesAllFields) {
  // The server line appears twice on purpose: duplicates are kept, in order. The bytes 1, 2, 3 are
  // no real public key, which shows that parsing decodes the Base64 without checking the key
  // itself.
  const std::string text = Lines({Head(), key, "key=cred-bob:" + Base64::Encode(Bytes{1, 2, 3}), server, server});
  const auto set = OperatorTrust::ParseStatement(text);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Version, 1);
  EXPECT_EQ(set->Previous, "0");
  EXPECT_EQ(set->RpId, "panel.example");
  EXPECT_EQ(set->Origins, std::vector<std::string>{"https://panel.example"});
  ASSERT_EQ(set->Keys.size(), 2u);
  EXPECT_EQ(set->Keys[0], alice.AsOperatorKey());
  EXPECT_EQ(set->Keys[1].CredentialId, "cred-bob");
  EXPECT_EQ(set->Keys[1].PublicKeySpki, (Bytes{1, 2, 3}));
  EXPECT_EQ(set->Servers, (std::vector<Bytes>{{0x30, 0x01, 0x02}, {0x30, 0x01, 0x02}}));
  // The printed form must not contain the key's Base64 text.
  EXPECT_EQ(set->ToString().find(Base64::Encode(alice.Spki())), std::string::npos);
}

TEST_F(StatementTextTest, StatementRules) {
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  std::string crlf = Lines({Head(), key});
  // Inserting the carriage return moves the line feed to at + 1, so the search goes on from at +
  // 2. Starting any earlier would find the same line feed again and never end.
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  // Version 1 needs prev 0, and a later version needs something other than 0. The parser accepts
  // "abc" as a hash, so comparing it with the real one is left to the chain check. A version may
  // have leading zeros but no sign, blank or fraction, and 2147483647 is the highest accepted.
  // White space inside Base64 is ignored, so "AQ I=" decodes like "AQI=" to the bytes 1 and 2, but
  // missing padding is refused.
  const Case cases[] = {
      {"minimal", Lines({Head(), key}), true},
      {"carriage returns", crlf, false},
      {"trailing line feed", Lines({Head(), key}) + "\n", false},
      {"other header", Lines({"varnel-opset-v2", "version=1", "prev=0", "rp=a", "origins=b", key}), false},
      {"header case", Lines({"Varnel-opset-v1", "version=1", "prev=0", "rp=a", "origins=b", key}), false},
      {"no key line", Head(), false},
      {"servers but no key", Lines({Head(), server}), false},
      {"version 01", Lines({Head("01"), key}), true},
      {"version 0", Lines({Head("0"), key}), false},
      {"version empty", Lines({Head(""), key}), false},
      {"version +1", Lines({Head("+1"), key}), false},
      {"version -1", Lines({Head("-1", "h"), key}), false},
      {"version blank", Lines({Head(" 1"), key}), false},
      {"version trailing blank", Lines({Head("1 "), key}), false},
      {"version fraction", Lines({Head("1.0"), key}), false},
      {"version beyond 32 bits", Lines({Head("2147483648", "h"), key}), false},
      {"version at 32 bits", Lines({Head("2147483647", "h"), key}), true},
      {"version 1 with a hash", Lines({Head("1", "abc"), key}), false},
      {"version 1 with empty prev", Lines({Head("1", ""), key}), false},
      {"version 2 with prev 0", Lines({Head("2", "0"), key}), false},
      {"version 2 with a hash", Lines({Head("2", "abc"), key}), true},
      {"empty relying party",
       Lines({"varnel-opset-v1", "version=1", "prev=0", "rp=", "origins=https://a", key}), false},
      {"empty origins", Lines({Head("1", "0", ""), key}), false},
      {"lines out of order",
       Lines({"varnel-opset-v1", "version=1", "rp=panel.example", "prev=0", "origins=https://a", key}), false},
      {"blank before name", Lines({"varnel-opset-v1", "version=1", "prev=0", " rp=x", "origins=https://a", key}),
       false},
      {"key after server", Lines({Head(), key, server, key}), false},
      {"key without colon", Lines({Head(), "key=" + Base64::Encode(alice.Spki())}), false},
      {"empty credential id", Lines({Head(), "key=:" + Base64::Encode(alice.Spki())}), false},
      {"key decodes to nothing", Lines({Head(), "key=cred:"}), false},
      {"key not base64", Lines({Head(), "key=cred:AB$="}), false},
      {"key unpadded base64", Lines({Head(), "key=cred:AQI"}), false},
      {"key with white space in base64", Lines({Head(), "key=cred:AQ I="}), true},
      {"colon in the base64 part", Lines({Head(), "key=a:b:" + Base64::Encode(alice.Spki())}), false},
      {"server decodes to nothing", Lines({Head(), key, "server="}), false},
      {"blank line", Lines({Head(), key, ""}), false},
      {"comment", Lines({Head(), key, "# note"}), false},
      {"unknown line", Lines({Head(), key, "owner=x"}), false},
      {"name without value", Lines({Head(), key, "server"}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OperatorTrust::ParseStatement(c.text).has_value(), c.parses) << c.name;
  }
}

TEST_F(StatementTextTest, OriginsKeepEmptyEntries) {
  struct Case {
    std::string origins;
    std::vector<std::string> expected;
  };
  // The value is split at commas and nothing is trimmed: "," gives two empty entries, and blanks
  // stay part of the entry. Only a value that is empty as a whole is refused, as the rules above
  // show.
  const Case cases[] = {
      {"https://a,,https://b", {"https://a", "", "https://b"}},
      {",", {"", ""}},
      {" https://a , x", {" https://a ", " x"}},
  };
  for (const auto& c : cases) {
    const auto set = OperatorTrust::ParseStatement(Lines({Head("1", "0", c.origins), key}));
    ASSERT_TRUE(set) << c.origins;
    EXPECT_EQ(set->Origins, c.expected);
  }
}

TEST(StatementHashTest, IsLowerCaseHexOfTheTextsSha256) {
  // The digest for "abc" is the published SHA-256 example, so the expected value does not come
  // from the code being tested.
  EXPECT_EQ(OperatorTrust::StatementHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(OperatorTrust::StatementHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

class ChainTest : public ::testing::Test {
 protected:
  const TestPasskey alice{"cred-alice"};
  const TestPasskey bob{"cred-bob"};
  const TestPasskey carol{"cred-carol"};

  // Uses the builder's own genesis hash, so a refusal comes from the statements and not from a
  // mismatched starting hash.
  static std::optional<OperatorSet> Verify(const OperatorChainBuilder& chain) {
    return OperatorTrust::VerifyChain(chain.GenesisHash(), chain.Statements());
  }
};

TEST_F(ChainTest, GenesisVerifiesAgainstItsHashInEitherCase) {
  OperatorChainBuilder chain;
  chain.Add({.Keys = {&alice}, .Servers = {{0x30, 0x00}}, .Signer = &alice});
  const auto set = Verify(chain);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Version, 1);
  EXPECT_EQ(set->Keys, std::vector<OperatorKey>{alice.AsOperatorKey()});
  EXPECT_EQ(set->Servers, (std::vector<Bytes>{{0x30, 0x00}}));
  // The genesis hash is compared without regard to letter case, unlike the prev line inside a
  // statement, which must match exactly.
  EXPECT_TRUE(OperatorTrust::VerifyChain(Upper(chain.GenesisHash()), chain.Statements()));

  std::string otherHash = chain.GenesisHash();
  // Picks a digit that surely differs from the present one and keeps the text valid hex of the
  // same length.
  otherHash[0] = otherHash[0] == '0' ? '1' : '0';
  EXPECT_FALSE(OperatorTrust::VerifyChain(otherHash, chain.Statements()));
  EXPECT_FALSE(OperatorTrust::VerifyChain(chain.GenesisHash(), {}));
  EXPECT_FALSE(OperatorTrust::VerifyChain("", chain.Statements()));
}

TEST_F(ChainTest, GenesisMustBeVersionOneAndSelfSigned) {
  OperatorChainBuilder notOne;
  // Version 2 with such a prev is a valid statement text, so the refusal has to come from the rule
  // for the first statement of a chain.
  notOne.Add({.Keys = {&alice}, .Signer = &alice, .Version = 2, .Previous = std::string(64, 'a')});
  EXPECT_FALSE(Verify(notOne));

  OperatorChainBuilder foreignSigner;
  // bob's signature is genuine, but the statement lists only alice.
  foreignSigner.Add({.Keys = {&alice}, .Signer = &bob});
  EXPECT_FALSE(Verify(foreignSigner));
}

TEST_F(ChainTest, KeysRotateAlongTheChain) {
  OperatorChainBuilder chain;
  // alice signs the first two statements, and the second replaces her with bob and carol. bob may
  // sign the third although it removes him, because the signer is looked up in the set before.
  chain.Add({.Keys = {&alice}, .Signer = &alice});
  chain.Add({.Keys = {&bob, &carol}, .Signer = &alice});
  chain.Add({.Keys = {&carol}, .Servers = {{0x30, 0x05}}, .Signer = &bob});
  const auto set = Verify(chain);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Version, 3);
  // The list is indexed from zero, so [1] is the second statement, the one that version 3 follows.
  EXPECT_EQ(set->Previous, OperatorTrust::StatementHash(*chain.Statements()[1].Statement));
  EXPECT_EQ(set->Keys, std::vector<OperatorKey>{carol.AsOperatorKey()});
  EXPECT_EQ(set->Servers, (std::vector<Bytes>{{0x30, 0x05}}));
}

TEST_F(ChainTest, LaterStatementRules) {
  struct Case {
    const char* name;
    OperatorChainBuilder::Step second;
  };
  // In the first case bob is listed in the second statement but not in the first, so he cannot
  // bring himself in. In the last case the assertion is made from the origin the new statement
  // introduces, while only the previous set's origins count.
  const Case cases[] = {
      {"signed only by a key it introduces", {.Keys = {&alice, &bob}, .Signer = &bob}},
      {"version skips", {.Keys = {&alice}, .Signer = &alice, .Version = 3}},
      {"changed relying party, correctly signed", {.Keys = {&alice}, .Signer = &alice, .RpId = "other.example"}},
      {"signed from an origin the previous set does not list",
       {.Keys = {&alice},
        .Signer = &alice,
        .Origins = std::vector<std::string>{"https://new.example"},
        .Adjust = [](testing::AssertionOptions& o) { o.Origin = "https://new.example"; }}},
  };
  for (const auto& c : cases) {
    // Add appends to the chain, so each case starts with a new builder and its own valid first
    // statement.
    OperatorChainBuilder chain;
    chain.Add({.Keys = {&alice}, .Signer = &alice});
    chain.Add(c.second);
    EXPECT_FALSE(Verify(chain)) << c.name;
  }
}

TEST_F(ChainTest, PrevMustBeTheExactLowerCaseHash) {
  OperatorChainBuilder base;
  base.Add({.Keys = {&alice}, .Signer = &alice});
  // The hash covers only the statement text and not the signature. The builders below create the
  // same first statement, so this hash also fits their chains.
  const std::string hash = base.LastHash();

  OperatorChainBuilder upper;
  upper.Add({.Keys = {&alice}, .Signer = &alice});
  upper.Add({.Keys = {&alice}, .Signer = &alice, .Previous = Upper(hash)});
  EXPECT_FALSE(Verify(upper));

  // The counterpart to the upper-case chain: with the same hash in its original spelling the chain
  // verifies, so the spelling alone caused the refusal.
  OperatorChainBuilder exact;
  exact.Add({.Keys = {&alice}, .Signer = &alice});
  exact.Add({.Keys = {&alice}, .Signer = &alice, .Previous = hash});
  EXPECT_TRUE(Verify(exact));

  OperatorChainBuilder wrong;
  wrong.Add({.Keys = {&alice}, .Signer = &alice});
  wrong.Add({.Keys = {&alice}, .Signer = &alice, .Previous = OperatorTrust::StatementHash("another")});
  EXPECT_FALSE(Verify(wrong));
}

TEST_F(ChainTest, OriginsAndServersMayChangeButTheNextSignatureUsesTheNewSet) {
  OperatorChainBuilder chain;
  chain.Add({.Keys = {&alice}, .Signer = &alice});
  // This step is still signed from the origin listed in the first statement; its own new origin
  // counts from the next step on.
  chain.Add({.Keys = {&alice}, .Servers = {{0x30, 0x01}}, .Signer = &alice,
             .Origins = std::vector<std::string>{"https://new.example"}});
  chain.Add({.Keys = {&alice}, .Signer = &alice});  // signed from https://new.example
  const auto set = Verify(chain);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Origins, std::vector<std::string>{"https://new.example"});
  // Sets are replaced as a whole. The third statement names no servers, so the one from the second
  // is gone.
  EXPECT_TRUE(set->Servers.empty());
}

TEST_F(ChainTest, MissingOrBrokenFieldsFailTheChain) {
  OperatorChainBuilder chain;
  chain.Add({.Keys = {&alice}, .Signer = &alice});
  chain.Add({.Keys = {&alice}, .Signer = &alice});
  struct Case {
    const char* name;
    std::function<void(SignedStatementDto&)> change;
  };
  // Each fault is tried in the first statement and in the second, since the two are checked under
  // different rules.
  for (std::size_t index : {0u, 1u}) {
    const SignedStatementDto& other = chain.Dtos()[1 - index];
    // The added line feed breaks a rule of the parser. The characters + and / belong to standard
    // Base64 but not to the URL alphabet, in which the signature must be written.
    const Case cases[] = {
        {"null statement", [](SignedStatementDto& d) { d.Statement.reset(); }},
        {"unparsable statement", [](SignedStatementDto& d) { *d.Statement += "\n"; }},
        {"null credential id", [](SignedStatementDto& d) { d.CredentialId.reset(); }},
        {"unknown credential id", [](SignedStatementDto& d) { d.CredentialId = "cred-nobody"; }},
        {"credential id in other case", [](SignedStatementDto& d) { d.CredentialId = "CRED-ALICE"; }},
        {"null authenticator data", [](SignedStatementDto& d) { d.AuthenticatorData.reset(); }},
        {"empty client data", [](SignedStatementDto& d) { d.ClientDataJson = ""; }},
        {"signature in the standard alphabet", [](SignedStatementDto& d) { d.Signature = "+/" + *d.Signature; }},
        {"signature of the other statement", [&](SignedStatementDto& d) { d.Signature = other.Signature; }},
        {"assertion of the other statement",
         [&](SignedStatementDto& d) {
           // The three fields still fit each other and come from the same key, so the refusal has
           // to come from their tie to the other statement's text.
           d.AuthenticatorData = other.AuthenticatorData;
           d.ClientDataJson = other.ClientDataJson;
           d.Signature = other.Signature;
         }},
    };
    for (const auto& c : cases) {
      // Works on a copy, so a change does not carry over into the next case and the chain can
      // still be verified at the end.
      std::vector<SignedStatementDto> dtos = chain.Dtos();
      c.change(dtos[index]);
      std::vector<SignedStatement> statements;
      for (const auto& d : dtos) statements.push_back(StatementMapping::ToSignedStatement(d));
      EXPECT_FALSE(OperatorTrust::VerifyChain(chain.GenesisHash(), statements)) << c.name << " in " << index;
    }
  }
  // Shows that the chain is valid without the changes, so the refusals above were caused by them.
  EXPECT_TRUE(Verify(chain));
}

TEST(StatementMappingTest, CopiesEveryField) {
  SignedStatementDto dto;
  dto.Statement = "s";
  dto.CredentialId = "c";
  dto.AuthenticatorData = "a";
  // A missing field must stay missing and not become an empty text.
  dto.ClientDataJson.reset();
  dto.Signature = "g";
  const SignedStatement statement = StatementMapping::ToSignedStatement(dto);
  // Each field has its own letter, so two swapped fields would show up.
  EXPECT_EQ(statement, (SignedStatement{"s", "c", "a", std::nullopt, "g"}));
  EXPECT_EQ(statement.ToString(),
            "SignedStatement { Statement = s, CredentialId = c, AuthenticatorData = a, ClientDataJson = null, "
            "Signature = g }");
}

}  // namespace
}  // namespace dravin
