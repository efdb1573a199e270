#pragma once
// A throw-away network namespace for tests of code that reads the host's
// interfaces: configured with `ip`, examined from a child process that
// lives inside it, removed with everything in it when the fixture goes.
// Both ends of any veth pair stay inside, so nothing leaves the namespace.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace varnel::testing {

class NetworkNamespace {
 public:
  // A fresh, empty namespace; none with `refusal` set when this machine
  // does not allow creating one (no root, no `ip`, a locked-down sandbox).
  static std::unique_ptr<NetworkNamespace> Create(std::string& refusal);
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  const std::string& Name() const noexcept { return name_; }

  // Runs "ip -n <name> <arguments>"; the error text of a failed command,
  // none on success.
  std::optional<std::string> Ip(const std::string& arguments) const;
  // The same with "tc -n <name> <arguments>" (queueing disciplines).
  std::optional<std::string> Tc(const std::string& arguments) const;

  struct ChildOutcome {
    // Entering the namespace was refused; the text says why.
    std::optional<std::string> Refused;
    // What `body` returned, or the text of what it threw.
    std::string Output;
    bool Threw = false;
  };

  // Runs `body` in a forked child that has entered the namespace and
  // mounted its own /sys (whose interface directories belong to the
  // namespace of whoever mounts it), and returns its outcome.
  ChildOutcome RunInside(const std::function<std::string()>& body) const;

 private:
  explicit NetworkNamespace(std::string name) : name_(std::move(name)) {}
  std::optional<std::string> Tool(const std::string& tool, const std::string& arguments) const;
  std::string name_;
};

// One thread that has entered a namespace and runs an io_context there, for
// tests of code that opens its own sockets: a socket belongs to the network
// namespace of the thread that opens it, so whatever runs on Executor()
// talks only inside the namespace, without forking the test process.
// Capabilities, too, are the thread's own: with `dropNetRaw` it gives up
// CAP_NET_RAW from its effective set, and nothing else of the process does.
class NamespaceThread {
 public:
  NamespaceThread(const NetworkNamespace& ns, bool dropNetRaw);
  // Lets the context run out of work, then joins the thread.
  ~NamespaceThread();
  NamespaceThread(const NamespaceThread&) = delete;
  NamespaceThread& operator=(const NamespaceThread&) = delete;

  // Why the thread could not enter the namespace (or drop the capability);
  // none when it did. Nothing runs on a refused thread.
  const std::optional<std::string>& Refused() const noexcept { return refused_; }
  boost::asio::any_io_executor Executor() noexcept { return context_.get_executor(); }

  // Runs `body` on the thread and waits for it; the text of what it threw,
  // none when it returned.
  std::optional<std::string> Run(const std::function<void()>& body);

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::optional<std::string> refused_;
  std::thread thread_;
};

}  // namespace varnel::testing
