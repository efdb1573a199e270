/*
 * Reads an identity directory into one object and hands out its keys and certificate until
 * Dispose. Load checks that the key and certificate files exist, then reads the node record, the
 * node key and the PKCS#12 file in that order, and builds the object only when all three
 * succeeded. One mutex guards the certificate handles, the TLS identity made on demand and the
 * disposed flag, so TlsIdentity and Dispose never overlap.
 */
#include "dravin/hosting/loaded_node_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "dravin/core/errors.hpp"
#include "dravin/core/file_descriptor.hpp"
#include "dravin/hosting/config_store.hpp"
#include "dravin/hosting/pkcs12_reader.hpp"
#include "dravin/identity/secret_bytes.hpp"

namespace dravin {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDisposed = "the loaded node identity has been released";


// All bytes of a file that holds key material, in a buffer that is wiped
// when released.
SecretBytes ReadSecretFile(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) ThrowErrno(errno, "open " + path.string());
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0) ThrowErrno(errno, "stat " + path.string());
  // Opening a directory read-only succeeds on POSIX systems, so it is turned away here, before its
  // size is taken for a content length.
  if (S_ISDIR(status.st_mode)) ThrowErrno(EISDIR, "read " + path.string());
  SecretBytes content(static_cast<std::size_t>(status.st_size));
  std::size_t filled = 0;
  // The size from fstat is the upper bound: bytes appended later are not read. read may return
  // less than asked, hence the loop; a return of 0 means the file shrank, so with 100 of 121 bytes
  // read the result is a slice of 100.
  while (filled < content.Size()) {
    const ssize_t count = ::read(fd.Get(), content.Data() + filled, content.Size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(errno, "read " + path.string());
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  return filled == content.Size() ? std::move(content) : content.Slice(0, filled);
}

bool Exists(const fs::path& path) {
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  // A path that does not exist sets no error and gives false; an error here means the lookup
  // itself failed, for example on a directory that may not be searched.
  if (ec) ThrowSystemError(boost::system::error_code(ec), "look for " + path.string());
  return exists;
}

// Runs `read` and puts the file's path in front of a cryptographic failure,
// which on its own names no file.
template <class F>
auto NamingFile(const fs::path& path, F&& read) {
  try {
    return read();
  } catch (const CryptographicException& e) {
    throw CryptographicException(path.string() + ": " + e.what(), std::current_exception());
  }
}

}  // namespace

LoadedNodeIdentity::LoadedNodeIdentity(NodeFile file, NodeIdentity key, UniqueX509 certificate,
                                       UniquePkey certificateKey)
    : file_(std::move(file)),
      key_(std::move(key)),
      certificate_(std::move(certificate)),
      certificateKey_(std::move(certificateKey)) {}

std::unique_ptr<LoadedNodeIdentity> LoadedNodeIdentity::Load(const fs::path& directory) {
  const fs::path keyPath = directory / KeyFileName;
  const fs::path certificatePath = directory / CertificateFileName;
  // Checked before anything is read, so that a directory without an identity gets the advice to
  // enroll instead of an error from open.
  if (!Exists(keyPath) || !Exists(certificatePath)) {
    throw InvalidDataException(std::string(kNoIdentityPrefix) + directory.string() + std::string(kNoIdentitySuffix));
  }

  NodeFile file = ConfigStore::ReadJson<NodeFile>(directory / NodeFile::FileName);

  NodeIdentity key = NamingFile(keyPath, [&] {
    const SecretBytes pkcs8 = ReadSecretFile(keyPath);
    return NodeIdentity::FromPkcs8(pkcs8.View());
  });

  Pkcs12Contents contents = NamingFile(certificatePath, [&] {
    const SecretBytes pfx = ReadSecretFile(certificatePath);
    return Pkcs12Reader::Read(pfx.View());
  });

  return std::unique_ptr<LoadedNodeIdentity>(new LoadedNodeIdentity(
      std::move(file), std::move(key), std::move(contents.Certificate), std::move(contents.Key)));
}

dravin::NodeId LoadedNodeIdentity::NodeId() const {
  return file_.NodeId ? dravin::NodeId(*file_.NodeId) : dravin::NodeId();
}

X509* LoadedNodeIdentity::Certificate() const noexcept {
  const std::lock_guard lock(mutex_);
  return certificate_.get();
}

EVP_PKEY* LoadedNodeIdentity::CertificateKey() const noexcept {
  const std::lock_guard lock(mutex_);
  return certificateKey_.get();
}

NodeIdentity& LoadedNodeIdentity::TlsIdentity() {
  const std::lock_guard lock(mutex_);
  // Tested before the cached identity, since that object stays in place after Dispose and would
  // otherwise still be handed out.
  if (disposed_) throw ObjectDisposedException(std::string(kDisposed));
  if (!tlsIdentity_) {
    if (!certificateKey_ || EVP_PKEY_is_a(certificateKey_.get(), "EC") != 1) {
      throw InvalidDataException(std::string(kNoEcdsaKey));
    }
    // Through an export, so that the identity owns a key of its own and
    // outlives nothing of the certificate's.
    const SecretBytes pkcs8 = NodeIdentity::ExportPkcs8(certificateKey_.get());
    // If the export or import throws, tlsIdentity_ stays empty and the next call tries again.
    tlsIdentity_.emplace(NodeIdentity::FromPkcs8(pkcs8.View()));
  }
  return *tlsIdentity_;
}

void LoadedNodeIdentity::Dispose() noexcept {
  // Waits for a TlsIdentity call in progress, so an identity it has just made is released below; a
  // later call finds disposed_ set.
  const std::lock_guard lock(mutex_);
  disposed_ = true;
  key_.Dispose();
  // The identity object itself stays, so that references to it remain
  // valid; its key is gone.
  if (tlsIdentity_) tlsIdentity_->Dispose();
  certificateKey_.reset();
  certificate_.reset();
}

}  // namespace dravin
