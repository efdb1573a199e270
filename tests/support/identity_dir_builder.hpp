#pragma once
// Writes a node's identity directory the way enrollment leaves it, one file
// at a time, with every file open to the changes that make a loader fail:
//
//   TempDir dir;
//   IdentityDirBuilder identity(dir.Path());
//   identity.WriteIdentity();                             // node.json, node.key, tls.pfx
//   identity.WriteTrust(chain, {"cred-alice"});           // trust.json
//   identity.WriteTlsPfx({.DeclaredMacIterations = 2'000'000'000});

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dravin/hosting/node_file.hpp"
#include "dravin/hosting/trust_file.hpp"
#include "dravin/identity/node_identity.hpp"
#include "dravin/identity/openssl_handles.hpp"
#include "support/passkey_builder.hpp"

namespace dravin::testing {

// How tls.pfx is made. The defaults give what enrollment writes: made by
// PKCS12_create without a password, key and certificates encrypted with
// AES-256 under PBKDF2, a SHA-256 integrity MAC, 2048 iterations each.
struct PfxOptions {
  // None: no password at all; "" the empty password, which PKCS#12 encodes
  // differently; anything else a real password.
  std::optional<std::string> Password;
  // False: the certificate without its key.
  bool IncludeKey = true;
  // False: no integrity MAC.
  bool Mac = true;
  // False: key and certificates in the clear.
  bool Encrypt = true;
  // Iterations really run for the encryptions and the MAC.
  int Iterations = 2048;
  // More copies of the certificate, beside it in its (encrypted) safe.
  int ExtraCertificates = 0;
  // More plain key bags, in a safe of their own.
  int ExtraKeys = 0;

  // Declared only, never derived: the file claims these counts without its
  // content matching them, so it no longer opens, but a reader that obeyed
  // them would run for as long as they say.
  std::optional<int> DeclaredMacIterations;
  // Of the encrypted certificate safe (requires Encrypt).
  std::optional<int> DeclaredCertificateIterations;
  // The encrypted certificate safe claims scrypt instead of PBKDF2.
  bool DeclareScrypt = false;
  // One more encrypted key bag per entry, in a safe of their own.
  std::vector<int> DeclaredKeyIterations;
};

enum class NodeKeyForm { Pkcs8Der, Pkcs8Pem, Sec1Der };

class IdentityDirBuilder {
 public:
  static constexpr const char* kDefaultNodeId = "prb-test-0001";
  static constexpr const char* kDefaultServer = "https://panel.example";

  // Fresh node and TLS keys and a self-signed certificate; writes nothing
  // yet. The directory is created by the first write.
  explicit IdentityDirBuilder(std::filesystem::path directory);

  const std::filesystem::path& Directory() const noexcept { return directory_; }
  const NodeIdentity& NodeKey() const noexcept { return nodeKey_; }
  const NodeIdentity& TlsKey() const noexcept { return tlsKey_; }
  X509* Certificate() const noexcept { return certificate_.get(); }
  // What WriteNodeJson writes: the default node id and server, and the
  // certificate's tls_spki. Change it before writing.
  NodeFile& File() noexcept { return file_; }

  IdentityDirBuilder& WriteNodeJson();
  IdentityDirBuilder& WriteNodeKey(NodeKeyForm form = NodeKeyForm::Pkcs8Der);
  IdentityDirBuilder& WriteTlsPfx(const PfxOptions& options = {});
  // node.json, node.key and tls.pfx in their default forms.
  IdentityDirBuilder& WriteIdentity();
  IdentityDirBuilder& WriteTrust(const TrustFile& file);
  // trust.json pinning the chain's genesis, holding the whole chain.
  IdentityDirBuilder& WriteTrust(const OperatorChainBuilder& chain, std::vector<std::string> controllers);
  // Any bytes under any name, for files that are not what they should be.
  IdentityDirBuilder& WriteRaw(const std::string& name, const std::string& bytes);

  // A self-signed P-256 certificate for the key, valid from an hour ago
  // for ten years.
  static UniqueX509 MakeCertificate(EVP_PKEY* key, const std::string& commonName = "varnel-node");
  // DER PKCS#12 of the certificate and (when given) its key.
  static std::vector<std::uint8_t> MakePfx(EVP_PKEY* key, X509* certificate, const PfxOptions& options = {});
  // The trust file of a chain: its genesis, all of its statements.
  static TrustFile MakeTrustFile(const OperatorChainBuilder& chain, std::vector<std::string> controllers);
  // Standard base64 of SHA-256 of the certificate's SubjectPublicKeyInfo.
  static std::string TlsSpkiOf(const X509* certificate);

 private:
  std::filesystem::path directory_;
  NodeIdentity nodeKey_;
  NodeIdentity tlsKey_;
  UniqueX509 certificate_;
  NodeFile file_;
};

}  // namespace dravin::testing
