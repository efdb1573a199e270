#pragma once
// A throw-away network namespace for tests of code that reads the host's
// interfaces: configured with `ip`, examined from a child process that
// lives inside it, removed with everything in it when the fixture goes.
// Both ends of any veth pair stay inside, so nothing leaves the namespace.

#include <functional>
#include <memory>
#include <optional>
#include <string>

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
  std::string name_;
};

}  // namespace varnel::testing
