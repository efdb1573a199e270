#pragma once
// A node's identity directory as loaded at start-up: the node record, the
// node key that signs towards the panel, and the TLS certificate with its
// key that identifies the node towards agents. Read-only once loaded; shared
// by every task of the node until the program ends.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "dravin/core/node_id.hpp"
#include "dravin/hosting/node_file.hpp"
#include "dravin/identity/node_identity.hpp"
#include "dravin/identity/openssl_handles.hpp"

namespace dravin {

class LoadedNodeIdentity {
 public:
  static constexpr std::string_view KeyFileName = "node.key";
  static constexpr std::string_view CertificateFileName = "tls.pfx";
  inline static constexpr std::string_view kNoIdentityPrefix = "no node identity in ";
  inline static constexpr std::string_view kNoIdentitySuffix = ": run dravin-enroll first";
  inline static constexpr std::string_view kNoEcdsaKey = "the node certificate has no ECDSA private key";

  // Loads the directory, each file name joined to `directory` as given.
  // Fails with InvalidDataException when node.key or tls.pfx is missing or
  // node.json is missing, null or malformed; with CryptographicException
  // when node.key is not a DER PKCS#8 EC key or tls.pfx not a readable
  // password-less PKCS#12 file within its limits; with the file system's
  // error when a file cannot be read. Nothing stays open after a failure.
  static std::unique_ptr<LoadedNodeIdentity> Load(const std::filesystem::path& directory);

  LoadedNodeIdentity(const LoadedNodeIdentity&) = delete;
  LoadedNodeIdentity& operator=(const LoadedNodeIdentity&) = delete;

  const NodeFile& File() const noexcept { return file_; }
  // The node file's node id; an id without text when the file held null.
  dravin::NodeId NodeId() const;
  // The node key; signs the server-link authentication.
  const NodeIdentity& Key() const noexcept { return key_; }
  // The TLS certificate; null after Dispose.
  X509* Certificate() const noexcept;
  // The certificate's private key as read; null when the file held none,
  // and after Dispose.
  EVP_PKEY* CertificateKey() const noexcept;

  // The identity of the certificate's key, made on the first call and the
  // same object for every caller after it, also for first calls made at
  // once. Fails with InvalidDataException when the certificate has no ECDSA
  // private key, with ObjectDisposedException after Dispose. Its holders
  // may release it themselves; Dispose releases it again.
  NodeIdentity& TlsIdentity();

  // Releases the node key, the TLS identity when it was made, and the
  // certificate. Safe to repeat, and while other tasks still sign: an
  // operation already running finishes with the key it took, every later
  // one fails with ObjectDisposedException. References handed out stay
  // valid.
  void Dispose() noexcept;

 private:
  LoadedNodeIdentity(NodeFile file, NodeIdentity key, UniqueX509 certificate, UniquePkey certificateKey);

  NodeFile file_;
  NodeIdentity key_;
  UniqueX509 certificate_;
  UniquePkey certificateKey_;
  mutable std::mutex mutex_;
  std::optional<NodeIdentity> tlsIdentity_;
  bool disposed_ = false;
};

}  // namespace dravin
