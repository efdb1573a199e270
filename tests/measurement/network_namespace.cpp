#include "measurement/network_namespace.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>

#include <boost/asio/post.hpp>

namespace varnel::testing {

namespace {

struct CommandResult {
  // Stays -1 when the command could not be started or did not exit normally, so 0 alone means
  // success.
  int Status = -1;
  std::string Output;
};

// Runs the command through the shell and merges stderr into the output, which is where `ip`
// explains a failure. Trailing newlines go, so the text fits into a message.
CommandResult Run(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    result.Output = "popen failed: " + std::string(std::strerror(errno));
    return result;
  }
  char buffer[512];
  std::size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.Output.append(buffer, count);
  while (!result.Output.empty() && result.Output.back() == '\n') result.Output.pop_back();
  const int status = ::pclose(pipe);
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Continues after short writes and interruptions. On another error it gives up silently and the
// reader gets a shortened text.
void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Reads until end of file, which comes only when every write end is closed; the parent must close
// its own copy first.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Exit codes of the child, read by the parent.
constexpr int kChildReturned = 0;
constexpr int kChildThrew = 1;
constexpr int kChildRefused = 2;

// Clears CAP_NET_RAW from the calling thread's effective set (it stays
// permitted); false with errno on failure.
bool DropEffectiveNetRaw() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the interface splits the sets into two 32-bit words. They are read first so that
  // capset leaves all other bits as they were.
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_NET_RAW / 32].effective &= ~(1U << (CAP_NET_RAW % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

std::unique_ptr<NetworkNamespace> NetworkNamespace::Create(std::string& refusal) {
  static std::atomic<int> counter{0};
  // The process ID separates parallel test processes, and the counter separates namespaces within
  // one.
  const std::string name = "varnel-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const CommandResult added = Run("ip netns add " + name);
  if (added.Status != 0) {
    refusal = "ip netns add failed: " + added.Output;
    return nullptr;
  }
  return std::unique_ptr<NetworkNamespace>(new NetworkNamespace(name));
}

NetworkNamespace::~NetworkNamespace() { Run("ip netns del " + name_); }

std::optional<std::string> NetworkNamespace::Ip(const std::string& arguments) const { return Tool("ip", arguments); }

std::optional<std::string> NetworkNamespace::Tc(const std::string& arguments) const { return Tool("tc", arguments); }

std::optional<std::string> NetworkNamespace::Tool(const std::string& tool, const std::string& arguments) const {
  const CommandResult result = Run(tool + " -n " + name_ + " " + arguments);
  if (result.Status == 0) return std::nullopt;
  return tool + " " + arguments + ": " + result.Output;
}

NetworkNamespace::ChildOutcome NetworkNamespace::RunInside(const std::function<std::string()>& body) const {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {ErrnoText("pipe"), {}, false};
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {ErrnoText("fork"), {}, false};
  }
  if (child == 0) {
    ::close(fds[0]);
    // Does not return: _exit ends the child, so the steps after a refusal never run.
    const auto refuse = [&](const char* what) {
      WriteAll(fds[1], ErrnoText(what));
      ::_exit(kChildRefused);
    };
    const int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) refuse("open the namespace");
    // Must come before the sysfs mount, which shows the network namespace of the process that
    // mounts it.
    if (::setns(ns, CLONE_NEWNET) != 0) refuse("setns");
    // A mount namespace of its own, whose mounts do not propagate back,
    // for a /sys that shows this network namespace's interfaces.
    if (::unshare(CLONE_NEWNS) != 0) refuse("unshare the mount namespace");
    // Where / is a shared mount, the new /sys would otherwise appear in the parent's mount
    // namespace too.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) refuse("make / a slave mount");
    if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) refuse("mount sysfs");
    int code = kChildReturned;
    std::string output;
    // Nothing may escape, or the child would unwind into its copy of the test program and go on
    // running it.
    try {
      output = body();
    } catch (const std::exception& e) {
      output = e.what();
      code = kChildThrew;
    } catch (...) {
      output = "unknown exception";
      code = kChildThrew;
    }
    WriteAll(fds[1], output);
    ::_exit(code);
  }
  ::close(fds[1]);
  ChildOutcome outcome;
  // Read before waiting: a child with more output than the pipe holds blocks in write, and waitpid
  // would then wait forever.
  const std::string text = ReadAll(fds[0]);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == kChildRefused) {
    outcome.Refused = text;
  } else if (code == kChildReturned) {
    outcome.Output = text;
  } else {
    outcome.Threw = true;
    // For a child killed by a signal this is the raw wait status, for instance 9 after SIGKILL.
    outcome.Output = code == kChildThrew ? text : "the child died with status " + std::to_string(status);
  }
  return outcome;
}

// Returns only when the thread has entered the namespace or given up, so refused_ is final before
// anyone can read it.
NamespaceThread::NamespaceThread(const NetworkNamespace& ns, bool dropNetRaw) {
  // Shared with the thread, which may still be inside set_value when the
  // constructor has its answer.
  auto entered = std::make_shared<std::promise<std::optional<std::string>>>();
  auto enteredResult = entered->get_future();
  // Without this guard run() would return at once, as nothing has been posted yet.
  guard_.emplace(context_.get_executor());
  thread_ = std::thread([this, path = "/run/netns/" + ns.Name(), dropNetRaw, entered] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      entered->set_value(ErrnoText("open the namespace"));
      return;
    }
    const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
    // Saved before close, which may change errno.
    const std::string setnsError = joined ? "" : ErrnoText("setns");
    ::close(fd);
    if (!joined) {
      entered->set_value(setnsError);
      return;
    }
    if (dropNetRaw && !DropEffectiveNetRaw()) {
      entered->set_value(ErrnoText("drop CAP_NET_RAW"));
      return;
    }
    entered->set_value(std::nullopt);
    context_.run();
  });
  refused_ = enteredResult.get();
  if (refused_) {
    guard_.reset();
    // The thread returned without running the context, so this join is short and the destructor
    // finds nothing to join.
    thread_.join();
  }
}

NamespaceThread::~NamespaceThread() {
  // run() returns only after outstanding work is finished, so a coroutine still waiting on the
  // context would block the join.
  guard_.reset();
  if (thread_.joinable()) thread_.join();
}

// Must not be called from the namespace thread itself, which would wait for a handler that only it
// can run.
std::optional<std::string> NamespaceThread::Run(const std::function<void()>& body) {
  if (refused_) return "the thread is not inside the namespace: " + *refused_;
  // Shared with the handler, which may still be inside set_value when the caller wakes and
  // returns.
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = done->get_future();
  boost::asio::post(context_, [body, done] {
    try {
      body();
      done->set_value(std::nullopt);
    } catch (const std::exception& e) {
      done->set_value(std::string(e.what()));
    } catch (...) {
      done->set_value(std::string("unknown exception"));
    }
  });
  return result.get();
}

}  // namespace varnel::testing
