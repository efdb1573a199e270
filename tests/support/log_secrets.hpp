#pragma once
// Secrets a run must never print, and a search of its log for any of them
// in every text form a log line could carry: standard and URL-safe base64
// and hexadecimal in either case. Only the start of each form is looked
// for, so that a secret printed whole, cut short or run into other text is
// found alike.
//
//   LogSecrets secrets;
//   secrets.AddPrivateKey("node key", identity.NodeKey().Key());
//   secrets.AddText("join token", token);
//   EXPECT_EQ(secrets.FindIn(probe.Stderr()), std::nullopt);

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dravin::testing {

class LogSecrets {
 public:
  // Secret bytes: a key, a signature, a session key. Fewer than 12 bytes
  // are too short to look for without false alarms and are refused.
  void AddBytes(const std::string& name, std::span<const std::uint8_t> bytes);
  // A secret that travels as text (a token, a password).
  void AddText(const std::string& name, const std::string& text);
  // A private key: its PKCS#8 encoding and its bare scalar.
  void AddPrivateKey(const std::string& name, const EVP_PKEY* key);

  // "<secret name>: <the line>" for the first line of `log` holding one.
  std::optional<std::string> FindIn(std::string_view log) const;

  std::size_t Count() const noexcept { return needles_.size(); }

 private:
  struct Needle {
    std::string Name;
    std::string Text;
  };
  std::vector<Needle> needles_;
};

}  // namespace dravin::testing
