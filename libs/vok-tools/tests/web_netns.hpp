// A private network for tests that need "public" addresses: the calling process moves into
// a network and mount namespace of its own, where the loopback device is up and carries
// the TEST-NET-3 address 203.0.113.5 as well as a few private addresses (10.1.2.3,
// 192.168.1.1, 172.16.0.1, 169.254.1.1), and /etc/hosts is replaced by a file of test names.
// Fixture servers listen there; nothing leaves the namespace.
//
// Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN), as in CI. A failure is returned as text so
// the test fails loudly; it never skips. Threads started before the call stay outside, so
// call it before starting any.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace vok_tools::web::nettest {

inline constexpr const char* kPublicAddress = "203.0.113.5";

// The names of the test hosts file.
inline constexpr const char* kHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "203.0.113.5 public.test other.test\n"
    "127.0.0.1 loopback.test\n"
    "10.1.2.3 private.test\n"
    "127.0.0.1 mixed.test\n"
    "203.0.113.5 mixed.test\n"
    "::1 mixed6.test\n"
    "203.0.113.5 mixed6.test\n"
    "::ffff:127.0.0.1 mapped.test\n";

namespace detail {

inline std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

inline std::optional<std::string> add_address(int fd, const char* label, const char* address) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, label, IFNAMSIZ - 1);
  auto* in = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  in->sin_family = AF_INET;
  inet_pton(AF_INET, address, &in->sin_addr);
  if (ioctl(fd, SIOCSIFADDR, &ifr) != 0) return errno_text("adding a test address");
  inet_pton(AF_INET, "255.255.255.255", &in->sin_addr);
  if (ioctl(fd, SIOCSIFNETMASK, &ifr) != 0) return errno_text("setting a test netmask");
  return std::nullopt;
}

inline std::optional<std::string> bind_file(const char* target, const char* content) {
  char path[] = "/tmp/vok-netns-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return errno_text("creating a test file");
  const std::size_t n = std::strlen(content);
  const bool written = write(fd, content, n) == static_cast<ssize_t>(n);
  close(fd);
  if (!written) return errno_text("writing a test file");
  const int rc = mount(path, target, nullptr, MS_BIND, nullptr);
  const int saved = errno;
  unlink(path);  // the mount keeps the file
  errno = saved;
  if (rc != 0) return errno_text("bind-mounting a test file");
  return std::nullopt;
}

inline std::optional<std::string> enter() {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
    return errno_text("unshare(CLONE_NEWNET | CLONE_NEWNS) (these tests need root)");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return errno_text("making mounts private");
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_text("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::optional<std::string> failed;
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) failed = errno_text("reading lo");
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (!failed && ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) failed = errno_text("bringing lo up");
  const char* aliases[][2] = {{"lo:1", kPublicAddress},
                              {"lo:2", "10.1.2.3"},
                              {"lo:3", "192.168.1.1"},
                              {"lo:4", "172.16.0.1"},
                              {"lo:5", "169.254.1.1"}};
  for (const auto& [label, address] : aliases)
    if (!failed) failed = add_address(fd, label, address);
  close(fd);
  if (failed) return failed;
  if (auto e = bind_file("/etc/hosts", kHosts)) return e;
  // Every address of a name in the hosts file, not only the first.
  if (auto e = bind_file("/etc/host.conf", "multi on\n")) return e;
  return std::nullopt;
}

}  // namespace detail

// Enters the namespace once per process; later calls answer the first call's outcome.
inline const std::optional<std::string>& enter_public_namespace() {
  static const std::optional<std::string> outcome = detail::enter();
  return outcome;
}

}  // namespace vok_tools::web::nettest
