#include "varnel/protocol/data_plane_key.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include "dravin/core/errors.hpp"
#include "dravin/identity/openssl_handles.hpp"

namespace varnel {

namespace {

constexpr const char* kMacWhat = "HMAC-SHA256";

}  // namespace

class DataPlaneKey::State {
 public:
  explicit State(std::span<const std::uint8_t> key) {
    dravin::UniqueMac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) dravin::ThrowOpenSslError(kMacWhat);
    keyed_.reset(EVP_MAC_CTX_new(mac.get()));
    if (!keyed_) dravin::ThrowOpenSslError(kMacWhat);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(keyed_.get(), key.data(), key.size(), params) != 1) dravin::ThrowOpenSslError(kMacWhat);
  }

  // A private, already keyed context for one thread.
  dravin::UniqueMacCtx Copy() const {
    std::lock_guard lock(mutex_);
    dravin::UniqueMacCtx copy(EVP_MAC_CTX_dup(keyed_.get()));
    if (!copy) dravin::ThrowOpenSslError(kMacWhat);
    return copy;
  }

 private:
  mutable std::mutex mutex_;
  dravin::UniqueMacCtx keyed_;
};

namespace {

// The keyed contexts of the calling thread, for the few keys it uses. A slot
// whose key has gone is released on the thread's next tag, so the key's
// material does not outlive it by more than that.
class ThreadContexts {
 public:
  EVP_MAC_CTX* For(const std::shared_ptr<const DataPlaneKey::State>& state) {
    ++clock_;
    Slot* hit = nullptr;
    Slot* victim = nullptr;
    for (Slot& slot : slots_) {
      if (slot.raw != nullptr && slot.owner.expired()) slot = Slot{};
      if (slot.raw == state.get()) {
        hit = &slot;
      } else if (victim == nullptr || (victim->raw != nullptr && (slot.raw == nullptr || slot.lastUse < victim->lastUse))) {
        victim = &slot;
      }
    }
    if (hit == nullptr) {
      hit = victim;
      hit->ctx = state->Copy();
      hit->owner = state;
      hit->raw = state.get();
    }
    hit->lastUse = clock_;
    return hit->ctx.get();
  }

 private:
  struct Slot {
    std::weak_ptr<const DataPlaneKey::State> owner;
    const DataPlaneKey::State* raw = nullptr;
    dravin::UniqueMacCtx ctx;
    std::uint64_t lastUse = 0;
  };

  std::array<Slot, 4> slots_;
  std::uint64_t clock_ = 0;
};

thread_local ThreadContexts threadContexts;

}  // namespace

DataPlaneKey::DataPlaneKey(std::span<const std::uint8_t> key) {
  if (key.size() != KeySize) {
    throw dravin::ArgumentException("data-plane key must be " + std::to_string(KeySize) + " bytes, not " +
                                    std::to_string(key.size()));
  }
  state_ = std::make_shared<const State>(key);
}

void DataPlaneKey::ComputeTag(std::span<const std::uint8_t> data, std::span<std::uint8_t, TagSize> tag) const {
  EVP_MAC_CTX* ctx = threadContexts.For(state_);
  // Without a key, init resets the context to its keyed start.
  std::array<unsigned char, EVP_MAX_MD_SIZE> full;
  std::size_t length = 0;
  if (EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1 || EVP_MAC_update(ctx, data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx, full.data(), &length, full.size()) != 1 || length < TagSize) {
    dravin::ThrowOpenSslError(kMacWhat);
  }
  std::memcpy(tag.data(), full.data(), TagSize);
}

bool DataPlaneKey::CheckTag(std::span<const std::uint8_t> data, std::span<const std::uint8_t, TagSize> tag) const {
  std::array<std::uint8_t, TagSize> expected;
  ComputeTag(data, expected);
  return CRYPTO_memcmp(expected.data(), tag.data(), TagSize) == 0;
}

}  // namespace varnel
