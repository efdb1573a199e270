/*
 * Turns OpenSSL result codes into exceptions and empties the calling thread's error queue.
 */
#include "dravin/identity/openssl_handles.hpp"

#include <openssl/err.h>

namespace dravin {

void CheckOpenSsl(int result, std::string_view what) {
  if (result <= 0) ThrowOpenSslError(what);
}

void ClearOpenSslErrors() noexcept { ERR_clear_error(); }

}  // namespace dravin
