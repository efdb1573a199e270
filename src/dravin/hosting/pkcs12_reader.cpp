#include "dravin/hosting/pkcs12_reader.hpp"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <climits>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "dravin/core/errors.hpp"

namespace dravin {
namespace {

constexpr std::string_view kNoBytes = "not a DER PKCS#12 file: no bytes given";
constexpr std::string_view kNotPkcs12 = "not a DER PKCS#12 file";
constexpr std::string_view kTrailingBytes = "not a DER PKCS#12 file: trailing bytes after the structure";
constexpr std::string_view kMalformed = "malformed PKCS#12 file";
constexpr std::string_view kUnsupportedDerivation =
    "the PKCS#12 file uses a key derivation other than PBKDF2 or the PKCS#12 and PKCS#5 schemes";
constexpr std::string_view kBadIterationCount = "the PKCS#12 file declares an iteration count below 1";
constexpr std::string_view kMacFails = "the PKCS#12 file's integrity check fails without a password";
constexpr std::string_view kDecrypt = "decrypt the PKCS#12 contents without a password";
constexpr std::string_view kParse = "read the PKCS#12 file without a password";
constexpr std::string_view kNoCertificate = "the PKCS#12 file holds no certificate";

// Both spellings of "no password": PKCS#12's own key derivation encodes a
// missing password and the empty one differently, and files in the wild
// use either.
constexpr const char* kNoPassword = nullptr;
constexpr const char* kEmptyPassword = "";

std::string Limit(std::int64_t value) { return std::to_string(value); }

[[noreturn]] void Refuse(const std::string& message) {
  ClearOpenSslErrors();
  throw CryptographicException(message);
}

// An iteration count as declared; counts too large for 64 bits are as good
// as infinite here.
std::int64_t IterationsOf(const ASN1_INTEGER* value) {
  if (value == nullptr) Refuse(std::string(kMalformed));
  std::int64_t count = 0;
  if (ASN1_INTEGER_get_int64(&count, value) != 1) {
    ClearOpenSslErrors();
    if (ASN1_STRING_type(value) == V_ASN1_NEG_INTEGER) Refuse(std::string(kBadIterationCount));
    return std::numeric_limits<std::int64_t>::max();
  }
  if (count < 1) Refuse(std::string(kBadIterationCount));
  return count;
}

template <class Params, class Handle>
Handle UnpackParams(const void* value, const ASN1_ITEM* item) {
  Handle params(static_cast<Params*>(ASN1_item_unpack(static_cast<const ASN1_STRING*>(value), item)));
  if (!params) Refuse(std::string(kMalformed));
  return params;
}

// The iteration count of an encryption's key derivation, read from its
// algorithm identifier without deriving anything. A scheme whose cost is
// not an iteration count (scrypt, say) cannot be bounded and is refused.
std::int64_t DerivationIterations(const X509_ALGOR* algorithm) {
  if (algorithm == nullptr) Refuse(std::string(kMalformed));
  const ASN1_OBJECT* oid = nullptr;
  int type = 0;
  const void* value = nullptr;
  X509_ALGOR_get0(&oid, &type, &value, algorithm);
  const int nid = OBJ_obj2nid(oid);
  if (nid == NID_pbes2) {
    if (type != V_ASN1_SEQUENCE || value == nullptr) Refuse(std::string(kMalformed));
    const auto pbes2 = UnpackParams<PBE2PARAM, UniquePbe2Param>(value, ASN1_ITEM_rptr(PBE2PARAM));
    if (pbes2->keyfunc == nullptr) Refuse(std::string(kMalformed));
    X509_ALGOR_get0(&oid, &type, &value, pbes2->keyfunc);
    if (OBJ_obj2nid(oid) != NID_id_pbkdf2) Refuse(std::string(kUnsupportedDerivation));
    if (type != V_ASN1_SEQUENCE || value == nullptr) Refuse(std::string(kMalformed));
    const auto pbkdf2 = UnpackParams<PBKDF2PARAM, UniquePbkdf2Param>(value, ASN1_ITEM_rptr(PBKDF2PARAM));
    return IterationsOf(pbkdf2->iter);
  }
  if (nid != NID_undef && EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr) == 1) {
    if (type != V_ASN1_SEQUENCE || value == nullptr) Refuse(std::string(kMalformed));
    const auto pbe = UnpackParams<PBEPARAM, UniquePbeParam>(value, ASN1_ITEM_rptr(PBEPARAM));
    return IterationsOf(pbe->iter);
  }
  Refuse(std::string(kUnsupportedDerivation));
}

// What the file asks for so far, checked against the limits at every step.
class Budget {
 public:
  explicit Budget(const Pkcs12Limits& limits) : limits_(limits) {}

  void Mac(std::int64_t iterations) {
    if (iterations > limits_.MaxMacIterations) {
      Refuse("the PKCS#12 integrity check's iteration count exceeds the limit of " +
             Limit(limits_.MaxMacIterations));
    }
    AddToTotal(iterations);
  }
  void Derivation(std::int64_t iterations) {
    if (iterations > limits_.MaxIterations) {
      Refuse("a PKCS#12 key derivation's iteration count exceeds the limit of " + Limit(limits_.MaxIterations));
    }
    AddToTotal(iterations);
  }
  void Key() {
    if (++keys_ > limits_.MaxKeys) Refuse("the PKCS#12 file holds more than " + Limit(limits_.MaxKeys) + " keys");
  }
  void Certificate() {
    if (++certificates_ > limits_.MaxCertificates) {
      Refuse("the PKCS#12 file holds more than " + Limit(limits_.MaxCertificates) + " certificates");
    }
  }

 private:
  void AddToTotal(std::int64_t iterations) {
    // Each count is within its own limit here, so the sum cannot overflow.
    total_ += iterations;
    if (total_ > limits_.MaxTotalIterations) {
      Refuse("the PKCS#12 key derivations together exceed the limit of " + Limit(limits_.MaxTotalIterations) +
             " iterations");
    }
  }

  const Pkcs12Limits& limits_;
  std::int64_t total_ = 0;
  std::int64_t keys_ = 0;
  std::int64_t certificates_ = 0;
};

// Counts the bags of one safe, nested safes included (their depth is
// bounded by OpenSSL's ASN.1 decoder), and checks every encrypted key's
// derivation. Nothing is decrypted.
void WalkBags(const STACK_OF(PKCS12_SAFEBAG) * bags, Budget& budget) {
  if (bags == nullptr) Refuse(std::string(kMalformed));
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag:
        budget.Key();
        break;
      case NID_pkcs8ShroudedKeyBag: {
        budget.Key();
        const X509_SIG* encrypted = PKCS12_SAFEBAG_get0_pkcs8(bag);
        if (encrypted == nullptr) Refuse(std::string(kMalformed));
        const X509_ALGOR* algorithm = nullptr;
        X509_SIG_get0(encrypted, &algorithm, nullptr);
        budget.Derivation(DerivationIterations(algorithm));
        break;
      }
      case NID_certBag:
        budget.Certificate();
        break;
      case NID_safeContentsBag:
        WalkBags(PKCS12_SAFEBAG_get0_safes(bag), budget);
        break;
      default:
        break;
    }
  }
}

// The spelling of "no password" that the file uses, once known. Until then
// each attempt that fails cost a key derivation, so every attempt after
// the first is counted against the budget like the file's own.
class Password {
 public:
  explicit Password(Budget& budget) : budget_(budget) {}

  // Runs `attempt` with each spelling still possible until one gives a
  // result, in OpenSSL's own order; from then on only that one is tried.
  // `mac` tells which limit the repeats count against.
  template <class Attempt>
  auto Try(Attempt attempt, std::int64_t iterations, bool mac) -> decltype(attempt(kNoPassword)) {
    decltype(attempt(kNoPassword)) result{};
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      if (i > 0) mac ? budget_.Mac(iterations) : budget_.Derivation(iterations);
      result = attempt(candidates_[i]);
      if (result) {
        candidates_ = {candidates_[i]};
        return result;
      }
      ClearOpenSslErrors();
    }
    return result;
  }

 private:
  Budget& budget_;
  std::vector<const char*> candidates_{kNoPassword, kEmptyPassword};
};

// What the file holds, gathered in the order in which OpenSSL's own parser
// meets it: the first key, and every X.509 certificate.
struct Gathered {
  UniquePkey Key;
  std::vector<UniqueX509> Certificates;
};

void Gather(const STACK_OF(PKCS12_SAFEBAG) * bags, Password& password, Gathered& out) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag: {
        if (out.Key) break;
        const PKCS8_PRIV_KEY_INFO* info = PKCS12_SAFEBAG_get0_p8inf(bag);
        if (info == nullptr) Refuse(std::string(kMalformed));
        out.Key.reset(CheckOpenSsl(EVP_PKCS82PKEY(info), kParse));
        break;
      }
      case NID_pkcs8ShroudedKeyBag: {
        // Only the first key is used, so only the first is decrypted; the
        // walk has counted every one of them all the same.
        if (out.Key) break;
        const X509_SIG* encrypted = PKCS12_SAFEBAG_get0_pkcs8(bag);
        const X509_ALGOR* algorithm = nullptr;
        X509_SIG_get0(encrypted, &algorithm, nullptr);
        UniquePkcs8 info = password.Try(
            [&](const char* spelling) { return UniquePkcs8(PKCS12_decrypt_skey(bag, spelling, -1)); },
            DerivationIterations(algorithm), false);
        if (!info) ThrowOpenSslError(kDecrypt);
        out.Key.reset(CheckOpenSsl(EVP_PKCS82PKEY(info.get()), kParse));
        break;
      }
      case NID_certBag:
        if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
          out.Certificates.emplace_back(CheckOpenSsl(PKCS12_SAFEBAG_get1_cert(bag), kParse));
        }
        break;
      case NID_safeContentsBag:
        Gather(PKCS12_SAFEBAG_get0_safes(bag), password, out);
        break;
      default:
        break;
    }
  }
}

}  // namespace

// Every key derivation the file asks for is counted before it runs, and
// each runs once: the contents are taken from the safes as the walk opened
// them, since OpenSSL's own parser would check the integrity again and
// decrypt every safe and the key a second time, uncounted.
Pkcs12Contents Pkcs12Reader::Read(std::span<const std::uint8_t> der, const Pkcs12Limits& limits) {
  if (der.empty()) throw CryptographicException(std::string(kNoBytes));
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) throw CryptographicException(std::string(kNotPkcs12));

  // Decoding the structure derives no keys.
  const unsigned char* cursor = der.data();
  UniquePkcs12 file(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size())));
  if (!file) ThrowOpenSslError(kNotPkcs12);
  if (cursor != der.data() + der.size()) throw CryptographicException(std::string(kTrailingBytes));

  Budget budget(limits);
  const bool hasMac = PKCS12_mac_present(file.get()) == 1;
  std::int64_t macIterations = 0;
  if (hasMac) {
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, file.get());
    // A missing count means one iteration.
    macIterations = iterations == nullptr ? 1 : IterationsOf(iterations);
    budget.Mac(macIterations);
  }

  // Everything that can be checked without a key derivation first; the
  // encrypted safes are opened only when the whole visible file is within
  // bounds, each at the cost of one derivation already counted.
  UniquePkcs7Stack safes(PKCS12_unpack_authsafes(file.get()));
  if (!safes) ThrowOpenSslError(kMalformed);
  // The bags of each safe, in file order; none for a safe that is not read.
  std::vector<UniquePkcs12BagStack> contents(static_cast<std::size_t>(sk_PKCS7_num(safes.get())));
  std::vector<std::size_t> encrypted;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), i);
    switch (OBJ_obj2nid(safe->type)) {
      case NID_pkcs7_data: {
        UniquePkcs12BagStack bags(PKCS12_unpack_p7data(safe));
        if (!bags) ThrowOpenSslError(kMalformed);
        WalkBags(bags.get(), budget);
        contents[static_cast<std::size_t>(i)] = std::move(bags);
        break;
      }
      case NID_pkcs7_encrypted:
        if (safe->d.encrypted == nullptr || safe->d.encrypted->enc_data == nullptr) {
          Refuse(std::string(kMalformed));
        }
        budget.Derivation(DerivationIterations(safe->d.encrypted->enc_data->algorithm));
        encrypted.push_back(static_cast<std::size_t>(i));
        break;
      default:
        // Safes under a public key are not readable without one and are
        // skipped by OpenSSL's parser as well.
        break;
    }
  }

  Password password(budget);
  if (hasMac && !password.Try([&](const char* spelling) { return PKCS12_verify_mac(file.get(), spelling, -1) == 1; },
                              macIterations, true)) {
    Refuse(std::string(kMacFails));
  }
  for (const std::size_t index : encrypted) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), static_cast<int>(index));
    UniquePkcs12BagStack bags = password.Try(
        [&](const char* spelling) { return UniquePkcs12BagStack(PKCS12_unpack_p7encdata(safe, spelling, -1)); },
        DerivationIterations(safe->d.encrypted->enc_data->algorithm), false);
    if (!bags) ThrowOpenSslError(kDecrypt);
    WalkBags(bags.get(), budget);
    contents[index] = std::move(bags);
  }

  Gathered gathered;
  for (const UniquePkcs12BagStack& bags : contents) {
    if (bags) Gather(bags.get(), password, gathered);
  }
  ClearOpenSslErrors();

  Pkcs12Contents result;
  // The certificate of the key, as OpenSSL's parser pairs them.
  if (gathered.Key) {
    for (UniqueX509& certificate : gathered.Certificates) {
      const bool matches = X509_check_private_key(certificate.get(), gathered.Key.get()) == 1;
      ClearOpenSslErrors();
      if (matches) {
        result.Certificate = std::move(certificate);
        result.Key = std::move(gathered.Key);
        return result;
      }
    }
  }
  // No certificate matches the key (or there is no key): the first
  // certificate stands alone, and a key that is not its own is dropped.
  if (gathered.Certificates.empty()) throw CryptographicException(std::string(kNoCertificate));
  result.Certificate = std::move(gathered.Certificates.front());
  return result;
}

}  // namespace dravin
