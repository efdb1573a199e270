/*
 * Builds the key, certificate and configuration files of a node in a directory, well-formed or
 * deliberately odd. The constructor makes two separate keys and a self-signed certificate over the
 * second, and records that certificate's key hash in file_, so that the written files agree with
 * each other. The Write methods store them through ConfigStore and return the builder for
 * chaining. MakePfx does the heavier work: it has OpenSSL make an ordinary PKCS#12 file and then,
 * if asked, rewrites parts of it to declare other algorithms, iteration counts or extra keys.
 */
#include "support/identity_dir_builder.hpp"

#include <openssl/pem.h>

#include <stdexcept>
#include <utility>

#include "dravin/core/base64.hpp"
#include "dravin/hosting/config_store.hpp"
#include "dravin/hosting/loaded_node_identity.hpp"
#include "dravin/identity/crypto.hpp"

namespace dravin::testing {
namespace {

// OpenSSL reports failure here as zero or a negative number; a positive result, such as a length,
// passes through to the caller.
int Check(int result, const char* what) {
  if (result <= 0) throw std::runtime_error(std::string("identity dir builder: ") + what + ": " + TakeOpenSslErrors());
  return result;
}

template <class T>
T* Check(T* object, const char* what) {
  Check(object == nullptr ? 0 : 1, what);
  return object;
}

std::string ToText(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<std::uint8_t> Der(PKCS12* file) {
  // The first call only measures. The second writes and moves the pointer it is given past the
  // end, hence the separate cursor.
  const int length = Check(i2d_PKCS12(file, nullptr), "encode the PKCS#12 file");
  std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
  unsigned char* cursor = out.data();
  Check(i2d_PKCS12(file, &cursor), "encode the PKCS#12 file");
  return out;
}

// Pushes a new plain safe holding `bags` onto `safes`.
void AddPlainSafe(STACK_OF(PKCS7) * safes, STACK_OF(PKCS12_SAFEBAG) * bags) {
  UniquePkcs7 safe(Check(PKCS12_pack_p7data(bags), "pack a safe"));
  // A successful push hands the safe to the list, so release follows it; before that, a throw
  // still frees the safe.
  Check(sk_PKCS7_push(safes, safe.get()), "add a safe");
  safe.release();
}

// An encrypted key bag whose algorithm claims `iterations`; its content is
// no real encryption, since making one would run them.
UniquePkcs12Bag DeclaredKeyBag(int iterations) {
  UniqueX509Sig encrypted(Check(X509_SIG_new(), "make an encrypted key"));
  X509_ALGOR* algorithm = nullptr;
  ASN1_OCTET_STRING* content = nullptr;
  // Both pointers lie inside encrypted and are not freed here; X509_ALGOR_copy duplicates
  // declared, which stays with its own holder.
  X509_SIG_getm(encrypted.get(), &algorithm, &content);
  UniqueX509Algor declared(Check(PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), iterations, nullptr, 0, nullptr,
                                                   NID_hmacWithSHA256),
                                 "make a PBES2 algorithm"));
  Check(X509_ALGOR_copy(algorithm, declared.get()), "set the key's algorithm");
  const unsigned char filler[48] = {};
  Check(ASN1_OCTET_STRING_set(content, filler, sizeof filler), "set the key's content");
  UniquePkcs12Bag bag(Check(PKCS12_SAFEBAG_create0_pkcs8(encrypted.get()), "make a key bag"));
  encrypted.release();
  return bag;
}

}  // namespace

// The certificate is signed with tlsKey_, so tlsKey_ has to be declared before certificate_:
// members are initialised in declaration order, whatever the order here.
IdentityDirBuilder::IdentityDirBuilder(std::filesystem::path directory)
    : directory_(std::move(directory)),
      nodeKey_(NodeIdentity::Create()),
      tlsKey_(NodeIdentity::Create()),
      certificate_(MakeCertificate(tlsKey_.Key())) {
  file_.NodeId = kDefaultNodeId;
  file_.Server = kDefaultServer;
  file_.TlsSpki = TlsSpkiOf(certificate_.get());
}

UniqueX509 IdentityDirBuilder::MakeCertificate(EVP_PKEY* key, const std::string& commonName) {
  UniqueX509 certificate(Check(X509_new(), "make a certificate"));
  Check(X509_set_version(certificate.get(), X509_VERSION_3), "set the version");
  std::uint64_t serial = 0;
  Crypto::RandomBytes(std::span(reinterpret_cast<std::uint8_t*>(&serial), sizeof serial));
  // Dropping one bit keeps the top bit clear, so the serial's DER form fits in 8 bytes with no
  // leading zero byte.
  Check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate.get()), serial >> 1), "set the serial number");
  Check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) != nullptr ? 1 : 0, "set not-before");
  Check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 10L * 365 * 24 * 3600) != nullptr ? 1 : 0,
        "set not-after");
  X509_NAME* name = X509_get_subject_name(certificate.get());
  const auto* commonNameBytes = reinterpret_cast<const unsigned char*>(commonName.c_str());
  // name belongs to the certificate, so this edits it in place. Length -1 means up to the
  // terminating null; the same name then becomes the issuer, as the certificate is self-signed.
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, commonNameBytes, -1, -1, 0),
        "set the subject");
  Check(X509_set_issuer_name(certificate.get(), name), "set the issuer");
  Check(X509_set_pubkey(certificate.get(), key), "set the public key");
  // Signing comes last because the signature covers the fields set above.
  Check(X509_sign(certificate.get(), key, EVP_sha256()), "sign the certificate");
  return certificate;
}

std::vector<std::uint8_t> IdentityDirBuilder::MakePfx(EVP_PKEY* key, X509* certificate, const PfxOptions& options) {
  const char* password = options.Password ? options.Password->c_str() : nullptr;
  UniqueX509Stack extra(Check(sk_X509_new_null(), "make a certificate list"));
  for (int i = 0; i < options.ExtraCertificates; ++i) {
    // Each list entry needs a reference of its own; if the push fails, drop gives back the one
    // just taken before Check throws.
    Check(X509_up_ref(certificate), "share the certificate");
    if (sk_X509_push(extra.get(), certificate) <= 0) {
      UniqueX509 drop(certificate);
      Check(0, "add a certificate");
    }
  }
  const int encryption = options.Encrypt ? 0 : -1;  // 0: OpenSSL's default, AES-256-CBC with PBKDF2
  // A null key leaves the key out, encryption -1 stores the contents in the clear, and a MAC
  // iteration count of -1 omits the MAC.
  UniquePkcs12 file(Check(PKCS12_create(password, nullptr, options.IncludeKey ? key : nullptr, certificate,
                                        extra.get(), encryption, encryption, options.Iterations,
                                        options.Mac ? options.Iterations : -1, 0),
                          "make the PKCS#12 file"));

  const bool reshape = options.ExtraKeys > 0 || options.DeclaredCertificateIterations || options.DeclareScrypt ||
                       !options.DeclaredKeyIterations.empty();
  if (reshape) {
    UniquePkcs7Stack safes(Check(PKCS12_unpack_authsafes(file.get()), "unpack the safes"));
    if (options.DeclaredCertificateIterations || options.DeclareScrypt) {
      UniqueX509Algor declared;
      // scrypt wins when both options are set.
      if (options.DeclareScrypt) {
        declared.reset(Check(PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, 1 << 14, 8, 1),
                             "make an scrypt algorithm"));
      } else {
        declared.reset(Check(PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), *options.DeclaredCertificateIterations, nullptr,
                                               0, nullptr, NID_hmacWithSHA256),
                             "make a PBES2 algorithm"));
      }
      for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        if (OBJ_obj2nid(safe->type) != NID_pkcs7_encrypted) continue;
        // Only the declared algorithm changes; the content is not encrypted again, so it no longer
        // matches. With Encrypt off there is no encrypted safe and the loop changes nothing.
        Check(X509_ALGOR_copy(safe->d.encrypted->enc_data->algorithm, declared.get()), "set the safe's algorithm");
      }
    }
    if (options.ExtraKeys > 0 || !options.DeclaredKeyIterations.empty()) {
      STACK_OF(PKCS12_SAFEBAG)* raw = nullptr;
      for (int i = 0; i < options.ExtraKeys; ++i) {
        // raw starts null, so the first call makes the list; -1 adds the key unencrypted. Without
        // extra keys raw stays null and an empty list is made below.
        Check(PKCS12_add_key(&raw, key, 0, 0, -1, nullptr) != nullptr ? 1 : 0, "add a key");
      }
      UniquePkcs12BagStack bags(raw != nullptr ? raw : Check(sk_PKCS12_SAFEBAG_new_null(), "make a bag list"));
      for (int iterations : options.DeclaredKeyIterations) {
        UniquePkcs12Bag bag = DeclaredKeyBag(iterations);
        Check(sk_PKCS12_SAFEBAG_push(bags.get(), bag.get()), "add a key bag");
        bag.release();
      }
      AddPlainSafe(safes.get(), bags.get());
    }
    Check(PKCS12_pack_authsafes(file.get(), safes.get()), "pack the safes");
    if (options.Mac) {
      // The MAC covers the packed safes, so the one from PKCS12_create no longer fits after
      // repacking and is made anew.
      Check(PKCS12_set_mac(file.get(), password, -1, nullptr, 0, options.Iterations, EVP_sha256()), "set the MAC");
    }
  }
  // Comes last because it replaces a MAC set above; it also applies with Mac off.
  if (options.DeclaredMacIterations) {
    // Parameters only: the MAC value stays empty.
    Check(PKCS12_setup_mac(file.get(), *options.DeclaredMacIterations, nullptr, 0, EVP_sha256()),
          "declare the MAC");
  }
  return Der(file.get());
}

TrustFile IdentityDirBuilder::MakeTrustFile(const OperatorChainBuilder& chain, std::vector<std::string> controllers) {
  TrustFile file;
  file.Genesis = chain.GenesisHash();
  file.Chain = chain.Dtos();
  file.Controllers = std::move(controllers);
  return file;
}

std::string IdentityDirBuilder::TlsSpkiOf(const X509* certificate) {
  return Base64::Encode(NodeIdentity::HashSpki(certificate));
}

IdentityDirBuilder& IdentityDirBuilder::WriteNodeJson() {
  return WriteRaw(std::string(NodeFile::FileName), file_.ToJson());
}

IdentityDirBuilder& IdentityDirBuilder::WriteNodeKey(NodeKeyForm form) {
  std::string bytes;
  switch (form) {
    case NodeKeyForm::Pkcs8Der:
      bytes = ToText(nodeKey_.ExportPkcs8().View());
      break;
    case NodeKeyForm::Pkcs8Pem: {
      UniqueBio bio(Check(BIO_new(BIO_s_mem()), "make a memory BIO"));
      Check(PEM_write_bio_PKCS8PrivateKey(bio.get(), nodeKey_.Key(), nullptr, nullptr, 0, nullptr, nullptr),
            "write the key as PEM");
      // data points into the BIO's own memory, so it is copied before bio goes out of scope.
      char* data = nullptr;
      const long length = BIO_get_mem_data(bio.get(), &data);
      bytes.assign(data, static_cast<std::size_t>(length));
      break;
    }
    case NodeKeyForm::Sec1Der: {
      // i2d_PrivateKey writes the traditional form of the key, which for an EC key is SEC1,
      // without the PKCS#8 wrapper.
      const int length = Check(i2d_PrivateKey(nodeKey_.Key(), nullptr), "write the key as SEC1");
      bytes.resize(static_cast<std::size_t>(length));
      unsigned char* cursor = reinterpret_cast<unsigned char*>(bytes.data());
      Check(i2d_PrivateKey(nodeKey_.Key(), &cursor), "write the key as SEC1");
      break;
    }
  }
  // The three forms share one file name, so a reader has to tell them apart by content.
  ConfigStore(directory_).Write(LoadedNodeIdentity::KeyFileName, bytes, ConfigStore::kSecretFileMode);
  return *this;
}

IdentityDirBuilder& IdentityDirBuilder::WriteTlsPfx(const PfxOptions& options) {
  const std::vector<std::uint8_t> pfx = MakePfx(tlsKey_.Key(), certificate_.get(), options);
  ConfigStore(directory_).Write(LoadedNodeIdentity::CertificateFileName, pfx, ConfigStore::kSecretFileMode);
  return *this;
}

IdentityDirBuilder& IdentityDirBuilder::WriteIdentity() { return WriteNodeJson().WriteNodeKey().WriteTlsPfx(); }

IdentityDirBuilder& IdentityDirBuilder::WriteTrust(const TrustFile& file) {
  return WriteRaw(std::string(TrustFile::FileName), file.ToJson());
}

IdentityDirBuilder& IdentityDirBuilder::WriteTrust(const OperatorChainBuilder& chain,
                                                   std::vector<std::string> controllers) {
  return WriteTrust(MakeTrustFile(chain, std::move(controllers)));
}

IdentityDirBuilder& IdentityDirBuilder::WriteRaw(const std::string& name, const std::string& bytes) {
  // Bytes are passed on as given, so a test can also store malformed content.
  ConfigStore(directory_).Write(name, bytes);
  return *this;
}

}  // namespace dravin::testing
