/*
 * Streams a file through OpenSSL's SHA-256 and keeps the running program's hash for the life of
 * the process. Direct callers of Sha256 and the task spawned by ComputeSha256Async meet at one
 * function-local FileHashOnce. The task itself carries no hash; the value is read through Sha256.
 */
#include "dravin/core/node_binary.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <span>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/core/file_descriptor.hpp"
#include "dravin/core/hex.hpp"

namespace dravin {

namespace {

constexpr std::size_t ReadSize = 64 * 1024;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

}  // namespace

std::optional<std::string> Sha256OfFile(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) return std::nullopt;

  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) ThrowOpenSslError("SHA-256");
  std::vector<unsigned char> buffer(ReadSize);
  for (;;) {
    const ssize_t n = ::read(file.Get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so trying again neither skips nor
      // repeats bytes in the digest.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) {
      ThrowOpenSslError("SHA-256");
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) ThrowOpenSslError("SHA-256");
  // The array has room for OpenSSL's largest digest; only the 32 bytes reported in length are
  // encoded.
  return Hex::Encode(std::span<const std::uint8_t>(digest.data(), length));
}

const std::optional<std::string>& FileHashOnce::Value() {
  // An empty result counts as done and is kept, while an exception leaves once_ unset, so the next
  // call computes again.
  std::call_once(once_, [this] { value_ = Sha256OfFile(path_); });
  return value_;
}

const std::optional<std::string>& NodeBinary::Sha256() {
  static FileHashOnce program{std::filesystem::path(ProgramPath)};
  return program.Value();
}

TaskHandle<void> NodeBinary::ComputeSha256Async(const boost::asio::any_io_executor& executor) {
  return Spawn(executor, []() -> boost::asio::awaitable<void> {
    Sha256();
    co_return;
  });
}

}  // namespace dravin
