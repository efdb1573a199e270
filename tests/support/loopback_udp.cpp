#include "support/loopback_udp.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace varnel::testing {

namespace {

namespace ip = boost::asio::ip;

ip::address Loopback(const std::string& text) {
  const auto address = ip::make_address(text);
  const bool mappedLoopback = address.is_v6() && address.to_v6().is_v4_mapped() &&
                              ip::make_address_v4(ip::v4_mapped, address.to_v6()) == ip::address_v4::loopback();
  if (!mappedLoopback) return dravin::testing::LoopbackAddress(text);
  return address;
}

// Learns the peer from every authenticated datagram, then asks the inner
// admission, if any.
class PeerLearner final : public IAdmission {
 public:
  explicit PeerLearner(std::shared_ptr<IAdmission> inner) : inner_(std::move(inner)) {}
  std::int32_t Admit(const DataSession& session, const UdpHeader& header, const ip::udp::endpoint& sender,
                     std::int64_t receivedUs) override {
    // Set before the inner admission is asked, so a datagram that it then turns away has still
    // updated the peer.
    const_cast<DataSession&>(session).SetPeerEndPoint(sender);
    return inner_ ? inner_->Admit(session, header, sender, receivedUs) : Deliver;
  }
  bool AdmitMessage(const void* connection, std::int32_t number, std::int64_t receivedUs) override {
    return inner_ ? inner_->AdmitMessage(connection, number, receivedUs) : true;
  }

 private:
  std::shared_ptr<IAdmission> inner_;
};

}  // namespace

// The condition runs on the calling thread, at least once even with a zero limit. It is tried
// again after each sleep before the deadline is checked, so a success during the last sleep still
// counts.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

LoopbackUdpMux::LoopbackUdpMux(std::shared_ptr<DataSession> session, Options options)
    : pool_(std::make_unique<dravin::WorkerPool>(2)), session_(std::move(session)) {
  std::shared_ptr<IAdmission> admission = options.Admission;
  if (options.LearnPeer) admission = std::make_shared<PeerLearner>(std::move(admission));
  address_ = Loopback(options.Address);
  mux_ = std::make_shared<UdpMux>(std::make_shared<SingleSession>(session_), std::move(admission),
                                  std::move(options.Clock), std::make_shared<DataPlaneCounters>(), *log_, address_);
  mux_->Bind();
  if (options.Run) Start();
}

LoopbackUdpMux::~LoopbackUdpMux() { Stop(); }

void LoopbackUdpMux::Start() {
  if (started_) return;
  started_ = true;
  run_ = dravin::Spawn(pool_->Executor(), mux_->RunAsync(stop_.Token()));
}

// The stop request comes first, then a bounded wait for the run, which needs the pool's threads to
// finish; the pool is therefore joined last. run_ is waited on only if Start assigned it. A
// repeated call, such as the destructor's after an explicit Stop, does nothing.
void LoopbackUdpMux::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stop_.RequestStop();
  if (started_) run_.WaitFor(dravin::testing::kFixtureWait);
  mux_->Dispose();
  pool_->Join();
}

ip::udp::endpoint LoopbackUdpMux::EndPoint() const {
  const auto port = static_cast<unsigned short>(mux_->BoundPorts().at(0));
  // A mapped address is reached over IPv4.
  if (address_.is_v6() && address_.to_v6().is_v4_mapped()) return {ip::address_v4::loopback(), port};
  return {address_, port};
}

TestUdpSocket::TestUdpSocket(const std::string& address) {
  const ip::address bind = dravin::testing::LoopbackAddress(address);
  const ip::udp::endpoint endpoint(bind, 0);
  fd_ = ::socket(bind.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) throw std::runtime_error("test socket");
  if (::bind(fd_, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) throw std::runtime_error("bind");
  // getsockname overwrites this copy with the bound address, where port 0 has become the real
  // port. The size goes in as the room available and comes out as the length written.
  local_ = endpoint;
  socklen_t size = static_cast<socklen_t>(local_.capacity());
  ::getsockname(fd_, local_.data(), &size);
  local_.resize(size);
}

TestUdpSocket::~TestUdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

ip::udp::endpoint TestUdpSocket::EndPoint() const { return local_; }

void TestUdpSocket::SendTo(const ip::udp::endpoint& to, const std::vector<std::uint8_t>& bytes) {
  if (::sendto(fd_, bytes.data(), bytes.size(), 0, to.data(), static_cast<socklen_t>(to.size())) < 0) {
    throw std::runtime_error("test sendto failed");
  }
}

// A timeout gives none, while an empty datagram gives an empty vector. A datagram over 2048 bytes
// is cut to that length, and a negative limit waits without end.
std::optional<std::vector<std::uint8_t>> TestUdpSocket::Receive(std::chrono::milliseconds limit) {
  pollfd readable{fd_, POLLIN, 0};
  if (::poll(&readable, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(2048);
  const ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), 0);
  if (n < 0) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(n));
  return bytes;
}

std::vector<std::uint8_t> MakeDatagram(const UdpHeader& header, const DataPlaneKey& key, std::size_t size) {
  // The size is that of the whole datagram, not of a payload. The buffer starts as zeros, so bytes
  // that Write leaves alone go out as zeros.
  std::vector<std::uint8_t> datagram(size);
  UdpWire::Write(datagram, header, key);
  return datagram;
}

}  // namespace varnel::testing

namespace varnel::testing {

// One socket faces both sides, so it takes the server's address family. The thread starts last
// because Run uses fd_ and local_ without a lock.
UdpRelay::UdpRelay(const ip::udp::endpoint& server) : server_(server) {
  const ip::address bind = dravin::testing::LoopbackAddress(server.address().to_string());
  const ip::udp::endpoint endpoint(bind, 0);
  fd_ = ::socket(bind.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) throw std::runtime_error("relay socket");
  // Room for a burst while the relay's thread waits for the processor.
  const int bytes = 4 * 1024 * 1024;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
  // A constructor that throws gets no destructor call, so this branch closes the descriptor
  // itself.
  if (::bind(fd_, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    ::close(fd_);
    throw std::runtime_error("relay bind");
  }
  local_ = endpoint;
  socklen_t size = static_cast<socklen_t>(local_.capacity());
  ::getsockname(fd_, local_.data(), &size);
  local_.resize(size);
  thread_ = std::thread([this] { Run(); });
}

// Run polls for at most 10 ms at a time, so it soon sees the flag. The descriptor is closed after
// the join, when the thread can no longer use it.
UdpRelay::~UdpRelay() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::optional<ip::udp::endpoint> UdpRelay::Client() const {
  std::lock_guard lock(mutex_);
  return client_;
}

// Passing the count already seen returns only what is new: with 5 recorded, 3 gives the last two
// and 5 gives none.
std::vector<UdpRelay::Relayed> UdpRelay::Upstream(std::size_t from) const {
  std::lock_guard lock(mutex_);
  if (from >= upstream_.size()) return {};
  return {upstream_.begin() + static_cast<std::ptrdiff_t>(from), upstream_.end()};
}

std::vector<UdpRelay::Relayed> UdpRelay::Downstream(std::size_t from) const {
  std::lock_guard lock(mutex_);
  if (from >= downstream_.size()) return {};
  return {downstream_.begin() + static_cast<std::ptrdiff_t>(from), downstream_.end()};
}

// The source address decides the direction: datagrams from the server go to the latest client, and
// all others go to the server. A new sender replaces the previous one as the target of replies.
void UdpRelay::Run() {
  std::vector<std::uint8_t> buffer(65536);
  ip::udp::endpoint sender = local_;
  while (!stop_) {
    pollfd readable{fd_, POLLIN, 0};
    if (::poll(&readable, 1, 10) <= 0) continue;
    // Reset each round, because recvfrom replaces it with the length of the last address.
    socklen_t size = static_cast<socklen_t>(sender.capacity());
    // A datagram that poll announced can still be dropped before it is read; not blocking here
    // lets the loop return to check stop_.
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, sender.data(), &size);
    if (n < 0) continue;
    sender.resize(size);
    Relayed relayed{{buffer.begin(), buffer.begin() + n}, 0};
    const bool fromServer = sender == server_;
    std::optional<ip::udp::endpoint> to;
    {
      std::lock_guard lock(mutex_);
      if (!fromServer) client_ = sender;
      to = fromServer ? client_ : std::optional(server_);
    }
    // The server sent before any client was known, so the datagram is neither forwarded nor
    // recorded.
    if (!to) continue;
    relayed.PassedUs = MonoClock::HostNowUs();
    ::sendto(fd_, relayed.Bytes.data(), relayed.Bytes.size(), 0, to->data(), static_cast<socklen_t>(to->size()));
    // Recorded after the send, so the receiver may have the datagram slightly before it shows up
    // in Upstream or Downstream.
    std::lock_guard lock(mutex_);
    (fromServer ? downstream_ : upstream_).push_back(std::move(relayed));
  }
}

}  // namespace varnel::testing
