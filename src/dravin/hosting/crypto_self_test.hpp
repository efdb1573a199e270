#pragma once
// Proves at start-up that the platform cryptography works, and otherwise
// explains how to install it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dravin {

class CryptoSelfTest {
 public:
  static constexpr std::string_view FailureLead = "cannot use the system cryptography library (";
  static constexpr std::string_view InstallHint =
      "Install OpenSSL 3: Debian/Ubuntu `apt install libssl3`, Alpine `apk add libssl3`, OpenWrt `opkg install "
      "libopenssl3`";

  // None on success, or the failure text. Cryptographic, unsupported
  // platform and invalid operation failures become the text; any other
  // failure is thrown.
  static std::optional<std::string> Run();
  // The same around another check, so that the failure path can be shown.
  static std::optional<std::string> Run(const std::function<void()>& check);

  // The check itself: a P-256 key signs the five bytes "check" with
  // SHA-256; CryptographicException when any step fails.
  static void SignCheck();

  // FailureLead + kind + ": " + message + "). " + InstallHint.
  static std::string FailureText(std::string_view kind, std::string_view message);
};

}  // namespace dravin
