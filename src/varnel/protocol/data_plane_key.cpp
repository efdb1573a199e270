/*
 * Computes and checks truncated HMAC tags with contexts copied from one keyed template. A tag call
 * borrows a context through a scoped guard, restarts it, feeds the data and copies out the leading
 * bytes; checking is computing plus a comparison. Borrowing tries the spare slot, then the idle
 * list, then duplicates the template. Release raises a flag that borrowing and returning both
 * test, so contexts still lent out are freed on their return.
 */
#include "varnel/protocol/data_plane_key.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dravin/core/errors.hpp"
#include "dravin/identity/openssl_handles.hpp"

namespace varnel {

namespace {

constexpr const char* kMacWhat = "HMAC-SHA256";
constexpr const char* kUnusable = "the data-plane key has been released or moved from";

}  // namespace

// Each copied context has one owner at a time: the spare slot, the idle list or a borrower. Moving
// it between them hands over the duty to free it.
class DataPlaneKey::State {
 public:
  explicit State(std::span<const std::uint8_t> key) {
    dravin::UniqueMac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) dravin::ThrowOpenSslError(kMacWhat);
    keyed_.reset(EVP_MAC_CTX_new(mac.get()));
    if (!keyed_) dravin::ThrowOpenSslError(kMacWhat);
    char digest[] = "SHA256";
    // A length of 0 lets OpenSSL measure the digest name itself; the array is writable because the
    // call takes a non-const pointer.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(keyed_.get(), key.data(), key.size(), params) != 1) dravin::ThrowOpenSslError(kMacWhat);
  }

  ~State() { Release(); }

  bool Released() const noexcept { return released_.load(); }

  // A keyed context for the caller alone, until it gives it back.
  EVP_MAC_CTX* Borrow() {
    if (released_.load()) throw dravin::InvalidOperationException(kUnusable);
    // The exchange empties the slot in one step, so two threads can never receive the same
    // context.
    if (EVP_MAC_CTX* spare = spare_.exchange(nullptr)) return spare;
    std::lock_guard lock(mutex_);
    // Checked again because Release may have run before the lock was taken. Release sets the flag
    // under this lock, so past this line keyed_ stays valid until the lock is dropped.
    if (released_.load()) throw dravin::InvalidOperationException(kUnusable);
    if (!idle_.empty()) {
      EVP_MAC_CTX* ctx = idle_.back();
      idle_.pop_back();
      return ctx;
    }
    EVP_MAC_CTX* copy = EVP_MAC_CTX_dup(keyed_.get());
    if (copy == nullptr) dravin::ThrowOpenSslError(kMacWhat);
    return copy;
  }

  void GiveBack(EVP_MAC_CTX* ctx) noexcept {
    if (!released_.load()) {
      EVP_MAC_CTX* empty = nullptr;
      // Succeeds only on an empty slot; if another thread filled it first, the context goes to the
      // idle list.
      if (spare_.compare_exchange_strong(empty, ctx)) {
        // A release that ran meanwhile may have missed the slot.
        if (released_.load()) EVP_MAC_CTX_free(spare_.exchange(nullptr));
        return;
      }
      std::lock_guard lock(mutex_);
      if (!released_.load()) {
        idle_.push_back(ctx);
        return;
      }
    }
    EVP_MAC_CTX_free(ctx);
  }

  void Release() noexcept {
    {
      std::lock_guard lock(mutex_);
      // The exchange lets only the first caller clean up; later calls return here.
      if (released_.exchange(true)) return;
      for (EVP_MAC_CTX* ctx : idle_) EVP_MAC_CTX_free(ctx);
      idle_.clear();
      idle_.shrink_to_fit();
      keyed_.reset();
    }
    // Runs after the flag is set. GiveBack may empty the slot too, but only one exchange gets the
    // pointer, and freeing null does nothing.
    EVP_MAC_CTX_free(spare_.exchange(nullptr));
  }

 private:
  std::atomic<bool> released_{false};
  std::atomic<EVP_MAC_CTX*> spare_{nullptr};
  std::mutex mutex_;
  // Guarded by mutex_.
  dravin::UniqueMacCtx keyed_;
  std::vector<EVP_MAC_CTX*> idle_;
};

namespace {

// Returns the context on scope exit, also when the tag computation throws.
class Borrowed {
 public:
  explicit Borrowed(DataPlaneKey::State& state) : state_(state), ctx_(state.Borrow()) {}
  ~Borrowed() { state_.GiveBack(ctx_); }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  EVP_MAC_CTX* Get() const noexcept { return ctx_; }

 private:
  DataPlaneKey::State& state_;
  EVP_MAC_CTX* ctx_;
};

}  // namespace

DataPlaneKey::DataPlaneKey(std::span<const std::uint8_t> key) {
  if (key.size() != KeySize) {
    throw dravin::ArgumentException("data-plane key must be " + std::to_string(KeySize) + " bytes, not " +
                                    std::to_string(key.size()));
  }
  state_ = std::make_shared<State>(key);
}

void DataPlaneKey::ComputeTag(std::span<const std::uint8_t> data, std::span<std::uint8_t, TagSize> tag) const {
  if (!state_) throw dravin::InvalidOperationException(kUnusable);
  Borrowed ctx(*state_);
  // Without a key, init resets the context to its keyed start.
  std::array<unsigned char, EVP_MAX_MD_SIZE> full;
  std::size_t length = 0;
  // The steps stop at the first failure. SHA-256 yields 32 bytes, of which the first 16 become the
  // tag; the length test keeps the copy from reading bytes that were not written.
  if (EVP_MAC_init(ctx.Get(), nullptr, 0, nullptr) != 1 || EVP_MAC_update(ctx.Get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.Get(), full.data(), &length, full.size()) != 1 || length < TagSize) {
    dravin::ThrowOpenSslError(kMacWhat);
  }
  std::memcpy(tag.data(), full.data(), TagSize);
}

bool DataPlaneKey::CheckTag(std::span<const std::uint8_t> data, std::span<const std::uint8_t, TagSize> tag) const {
  std::array<std::uint8_t, TagSize> expected;
  // A released key throws here, so false means a mismatch and not an unusable key.
  ComputeTag(data, expected);
  return CRYPTO_memcmp(expected.data(), tag.data(), TagSize) == 0;
}

void DataPlaneKey::Release() const noexcept {
  if (state_) state_->Release();
}

// Only a snapshot: another thread may release the key right afterwards, so a tag call can still
// throw after true.
bool DataPlaneKey::Usable() const noexcept { return state_ && !state_->Released(); }

}  // namespace varnel
