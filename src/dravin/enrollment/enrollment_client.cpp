#include "dravin/enrollment/enrollment_client.hpp"

#include <openssl/crypto.h>

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

#include "dravin/core/base64.hpp"
#include "dravin/core/errors.hpp"
#include "dravin/enrollment/enrollment_messages.hpp"
#include "dravin/enrollment/identity_directory_writer.hpp"
#include "dravin/enrollment/tls_pfx.hpp"
#include "dravin/hosting/config_store.hpp"
#include "dravin/hosting/loaded_node_identity.hpp"
#include "dravin/hosting/node_file.hpp"
#include "dravin/hosting/pkcs12_reader.hpp"
#include "dravin/identity/crypto.hpp"
#include "dravin/identity/node_identity.hpp"
#include "dravin/identity/public_key.hpp"

namespace dravin {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWriteFailed = "could not write the identity directory: ";

// One request's answer, or why there is none (the panel could not be
// reached, or did not answer in time) as a protocol error.
struct Exchange {
  // Once PostAsync returns, exactly one of the two is set, so its callers test Error and then read
  // Answer without another check.
  std::optional<HttpAnswer> Answer;
  std::optional<DravinError> Error;
};

boost::asio::awaitable<Exchange> PostAsync(IHttpClient& http, const PanelAddress& server, std::string_view path,
                                           SecretBytes body, const StopToken& stop) {
  Exchange exchange;
  // Handlers are tried in order: a stop goes on to the caller first, a time-out keeps its own
  // code, and any other NodeException becomes an internal failure.
  try {
    exchange.Answer = co_await http.PostJsonAsync(server, std::string(path), std::move(body), stop);
  } catch (const OperationCanceledException&) {
    throw;
  } catch (const TimeoutException& e) {
    exchange.Error = DravinError(ErrorCode::Timeout, e.what());
  } catch (const NodeException& e) {
    exchange.Error = DravinError(ErrorCode::Internal, e.what());
  }
  co_return exchange;
}

// symlink_status does not follow a link, so a dangling link counts as existing. A missing path, or
// a parent that is not a directory, counts as absent. Another error, such as denied access, is
// thrown, because taking it for absence would let enrollment go on over an identity it could not
// see.
bool Exists(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    ThrowSystemError(boost::system::error_code(ec), "look for " + path.string());
  }
  return status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

// The TLS SPKI hash and the certificate's SubjectPublicKeyInfo, taken from
// the PKCS#12 bytes as the node will read them.
struct TlsPublicParts {
  std::array<std::uint8_t, 32> SpkiHash{};
  std::vector<std::uint8_t> Spki;
};

TlsPublicParts ReadTlsPublicParts(const SecretBytes& pfx) {
  Pkcs12Contents contents = Pkcs12Reader::Read(pfx.View());
  TlsPublicParts parts;
  parts.SpkiHash = NodeIdentity::HashSpki(contents.Certificate.get());
  // The get0 call lends a key that `contents` owns: it is not freed here and must not be used
  // after `contents` is gone.
  EVP_PKEY* publicKey = X509_get0_pubkey(contents.Certificate.get());
  if (publicKey == nullptr) ThrowOpenSslError("read the TLS certificate's key");
  parts.Spki = PublicKey::ToSpki(publicKey);
  return parts;
}

}  // namespace

std::string EnrollmentResult::ToString() const {
  return "EnrollmentResult { NodeId = " + NodeId + ", Status = " + Status +
         ", IdentityDirectory = " + IdentityDirectory + ", Pinned = " + (Pinned ? "true" : "false") + " }";
}

DravinError EnrollmentClient::Refuse(std::string_view text) { return EnrollmentMessages::Refuse(text); }

boost::asio::awaitable<Result<TrustBundle>> EnrollmentClient::FetchTrustAsync(IHttpClient& http, PanelAddress server,
                                                                              std::string joinToken,
                                                                              std::string genesis,
                                                                              std::vector<std::string> controllers,
                                                                              StopToken stop) {
  SecretBytes body = EnrollmentMessages::TrustBody(joinToken);
  // The body is built by now, so this copy is wiped before the coroutine waits on the network.
  // OPENSSL_cleanse is used because a plain memset of memory that is not read again may be
  // optimised away.
  OPENSSL_cleanse(joinToken.data(), joinToken.size());
  Exchange exchange = co_await PostAsync(http, server, EnrollmentMessages::kTrustPath, std::move(body), stop);
  if (exchange.Error) co_return Result<TrustBundle>::Fail(std::move(*exchange.Error));
  co_return EnrollmentMessages::CheckTrustAnswer(exchange.Answer->Status, exchange.Answer->Body, genesis, controllers);
}

boost::asio::awaitable<Result<EnrollmentResult>> EnrollmentClient::EnrollAsync(
    IHttpClient& http, PanelAddress server, std::string joinToken, std::string name, std::string identityDirectory,
    std::string nodeVersion, std::optional<boost::json::value> meta, const TimeProvider& time, StopToken stop,
    std::optional<std::string> genesis, std::optional<std::vector<std::string>> controllers) {
  using R = Result<EnrollmentResult>;
  const fs::path directory(identityDirectory);
  try {
    const fs::path nodeJson = directory / NodeFile::FileName;
    if (Exists(nodeJson)) co_return R::Fail(ErrorCode::NameConflict, nodeJson.string() + std::string(kAlreadyEnrolled));

    NodeIdentity nodeKey = NodeIdentity::Create();
    const SecretBytes pfx = CreateTlsPfx(name, kCertificateValidity, time);
    const TlsPublicParts tls = ReadTlsPublicParts(pfx);

    std::optional<TrustBundle> bundle;
    if (genesis) {
      if (!controllers || controllers->empty()) co_return R::Fail(ErrorCode::InvalidParams, std::string(kOwnerRequired));
      Result<TrustBundle> trust = co_await FetchTrustAsync(http, server, joinToken, *genesis, *controllers, stop);
      if (!trust.IsSuccess()) co_return R::Fail(std::move(*trust.Error));
      bundle = std::move(trust.Value);
    }

    JoinRequest request;
    request.JoinToken = std::move(joinToken);
    request.Name = name;
    request.Pubkey = Base64::Encode(nodeKey.Spki());
    request.TlsSpki = Base64::Encode(tls.SpkiHash);
    request.TlsPubkey = Base64::Encode(tls.Spki);
    request.Proof = Base64::Encode(EnrollmentMessages::SignProof(nodeKey, request.JoinToken, request.Pubkey));
    request.NodeVersion = std::move(nodeVersion);
    request.Meta = std::move(meta);
    SecretBytes body = EnrollmentMessages::JoinBody(request);
    // Kept until the answer is read, to take it out of what the panel says.
    const SecretBytes token(Crypto::AsBytes(request.JoinToken));
    const std::string_view tokenText(reinterpret_cast<const char*>(token.Data()), token.Size());
    OPENSSL_cleanse(request.JoinToken.data(), request.JoinToken.size());

    Exchange exchange = co_await PostAsync(http, server, EnrollmentMessages::kJoinPath, std::move(body), stop);
    if (exchange.Error) co_return R::Fail(std::move(*exchange.Error));
    const HttpAnswer& answer = *exchange.Answer;
    if (!EnrollmentMessages::IsSuccess(answer.Status)) {
      co_return R::Fail(EnrollmentMessages::JoinRefusal(answer.Status, answer.Body, tokenText));
    }
    Result<JoinAnswer> joined = EnrollmentMessages::ReadJoinAnswer(answer.Body);
    if (!joined.IsSuccess()) co_return R::Fail(std::move(*joined.Error));

    NodeFile file;
    file.NodeId = joined.Value.NodeId;
    file.Server = server.Canonical();
    file.TlsSpki = Base64::Encode(tls.SpkiHash);

    IdentityDirectoryWriter writer(directory);
    try {
      // Key material is never readable by anyone else, not even for a moment.
      writer.Write(LoadedNodeIdentity::KeyFileName, nodeKey.ExportPkcs8().View(), ConfigStore::kSecretFileMode);
      writer.Write(LoadedNodeIdentity::CertificateFileName, pfx.View(), ConfigStore::kSecretFileMode);
      if (bundle) writer.WriteTrust(*genesis, *bundle->Chain, *controllers);
      writer.Write(NodeFile::FileName, file.ToJson());
    } catch (const NodeException& e) {
      writer.Rollback();
      co_return R::Fail(ErrorCode::Internal, std::string(kWriteFailed) + e.what());
    }
    writer.Commit();

    EnrollmentResult result;
    result.NodeId = std::move(joined.Value.NodeId);
    result.Status = EnrollmentMessages::WithoutToken(joined.Value.Status, tokenText);
    result.IdentityDirectory = std::move(identityDirectory);
    result.Pinned = bundle.has_value();
    co_return R::Ok(std::move(result));
  } catch (const OperationCanceledException&) {
    throw;
  } catch (const NodeException& e) {
    co_return R::Fail(ErrorCode::Internal, e.what());
  }
}

}  // namespace dravin
