/*
 * Runs the self-test with its default check and then with injected checks that throw. A failure
 * from the cryptography layer must come back as text telling the operator what to install, while a
 * failure of another kind must leave Run as the original exception. No value from Run means that
 * the check passed.
 */
#include "dravin/hosting/crypto_self_test.hpp"

#include <gtest/gtest.h>

#include "dravin/core/errors.hpp"

namespace dravin {
namespace {

TEST(CryptoSelfTestTest, PassesWithTheInstalledLibrary) { EXPECT_EQ(CryptoSelfTest::Run(), std::nullopt); }

TEST(CryptoSelfTestTest, LibraryFailuresBecomeTheInstallationText) {
  const auto text = CryptoSelfTest::Run([] { throw CryptographicException("create a P-256 key: unsupported"); });
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "cannot use the system cryptography library (cryptographic: create a P-256 key: unsupported). "
            "Install OpenSSL 3: Debian/Ubuntu `apt install libssl3`, Alpine `apk add libssl3`, OpenWrt "
            "`opkg install libopenssl3`");

  // The unary plus turns the lambdas into plain function pointers; their closure types differ, so
  // without it the braced list would have no common element type.
  for (auto fail : {+[] { throw PlatformNotSupportedException("no EC"); },
                    +[] { throw InvalidOperationException("not initialized"); },
                    +[] { throw ObjectDisposedException("released"); }}) {
    const auto other = CryptoSelfTest::Run(fail);
    ASSERT_TRUE(other.has_value());
    // Searching from position 0 can match only at the very start, so this is a prefix test: 0 on a
    // match, npos otherwise.
    EXPECT_EQ(other->rfind("cannot use the system cryptography library (", 0), 0u) << *other;
    EXPECT_TRUE(other->ends_with("`opkg install libopenssl3`")) << *other;
  }
}

TEST(CryptoSelfTestTest, OtherFailuresReachTheCaller) {
  EXPECT_THROW(CryptoSelfTest::Run([] { throw IoException("disk"); }), IoException);
  EXPECT_THROW(CryptoSelfTest::Run([] { throw std::bad_alloc(); }), std::bad_alloc);
}

}  // namespace
}  // namespace dravin
