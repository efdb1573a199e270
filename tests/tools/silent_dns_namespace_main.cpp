// Runs a program in network and mount namespaces of its own whose only name
// server never answers: loopback is up, the given file is bind-mounted over
// /etc/resolv.conf, and a UDP socket bound to 127.0.0.1:53 that nobody
// reads is handed to the program (left open across exec), so every query
// the program sends there goes unanswered instead of being refused.
//
//   silent-dns-namespace <resolv.conf> [<program> <args>...]
//
// Without a program it only checks that the namespaces can be made. Where
// they are refused it prints the reason and exits with kRefused, so that a
// test can skip with it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kRefused = 77;

[[noreturn]] void Refuse(const std::string& what) {
  std::fprintf(stderr, "namespaces refused: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(kRefused);
}

bool WriteFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

void EnterNamespaces() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) == 0) {
    // As `unshare -r`: this user is root inside.
    WriteFile("/proc/self/setgroups", "deny");
    if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) Refuse("map the user id");
    if (!WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) Refuse("map the group id");
  } else if (uid != 0 || ::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    Refuse("unshare the user, network and mount namespaces");
  }
}

void BringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Refuse("open a control socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) Refuse("read the loopback's flags");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) Refuse("bring the loopback up");
  ::close(fd);
}

void PinResolvConf(const char* file) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Refuse("make / private");
  if (::mount(file, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) Refuse("bind-mount /etc/resolv.conf");
}

// Not close-on-exec: the program keeps it, and with it the silence.
void OpenSilentNameServer() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) Refuse("open the name server's socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Refuse("bind 127.0.0.1:53");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <resolv.conf> [<program> <args>...]\n", argv[0]);
    return 2;
  }
  EnterNamespaces();
  BringLoopbackUp();
  PinResolvConf(argv[1]);
  OpenSilentNameServer();
  if (argc == 2) return 0;
  std::vector<char*> args(argv + 2, argv + argc);
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
  return 127;
}
