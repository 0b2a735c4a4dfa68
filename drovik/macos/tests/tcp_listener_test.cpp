// The owner of a loopback TCP listener, asked of the platform about a child process that holds
// real listeners, and whether a program ships a browser engine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "drovik_core/adapter/ops.hpp"
#include "drovik_macos/platform.hpp"
#include "drovik_macos/process/process_identity.hpp"
#include "drovik_macos/system/renderer_kind.hpp"

namespace tcp_listener_test {

using drovik_core::ErrorCode;
using drovik_core::ProcessIdentity;
using drovik_core::RetryDisposition;

drovik_core::Deadline deadline_ms(std::uint64_t ms) {
  auto d = drovik_core::Deadline::detached_after(ms);
  if (!d) throw std::runtime_error(d.error().message());
  return *d;
}

// The ports of the child's sockets, 0 for one it could not make (no IPv6 in the kernel).
enum Socket { v4_loopback, v4_any, v6_loopback, v6_mapped_loopback, v4_bound_only, kSockets };

// Binds one socket in the child and answers its port (0 on failure); listens unless told not to.
std::uint16_t open_socket(Socket which) {
  const bool v6 = which == v6_loopback || which == v6_mapped_loopback;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_storage address{};
  socklen_t size = 0;
  if (v6) {
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, which == v6_loopback ? "::1" : "::ffff:127.0.0.1", &a->sin6_addr);
    size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(which == v4_any ? INADDR_ANY : INADDR_LOOPBACK);
    size = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) return 0;
  if (which != v4_bound_only && ::listen(fd, 1) != 0) return 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                  : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A child process that holds one socket of each kind until it is released.
class ListeningChild {
 public:
  ListeningChild() {
    int ports[2];
    int hold[2];
    if (::pipe2(ports, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ports[0]);
      ::close(hold[1]);
      std::array<std::uint16_t, kSockets> opened{};
      for (int s = 0; s < kSockets; ++s) opened[s] = open_socket(static_cast<Socket>(s));
      if (::write(ports[1], opened.data(), sizeof opened) != sizeof opened) ::_exit(1);
      char byte;
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ports[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    if (pid_ < 0 || ::read(ports[0], ports_.data(), sizeof ports_) != sizeof ports_)
      throw std::runtime_error("the listening child did not start");
    ::close(ports[0]);
  }
  ~ListeningChild() { end(); }

  pid_t pid() const { return pid_; }
  std::uint16_t port(Socket s) const { return ports_[s]; }
  ProcessIdentity identity() const {
    return {static_cast<drovik_core::ProcessId>(pid_),
            **drovik_macos::process::token_for_pid(pid_)};
  }
  // Lets the child end and reaps it.
  void end() {
    if (hold_ < 0) return;
    ::close(hold_);
    hold_ = -1;
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  std::array<std::uint16_t, kSockets> ports_{};
};

class Listener : public ::testing::Test {
 protected:
  drovik_macos::LinuxPlatform linux_{
      drovik_core::LeaseLocation{std::filesystem::temp_directory_path()}};
  drovik_core::ProcessOps& processes_ = linux_;
};

TEST_F(Listener, OnlyTheExactInstanceListeningOn127001AtThePortOwnsIt) {
  ListeningChild child;
  ASSERT_NE(child.port(v4_loopback), 0);
  ASSERT_NE(child.port(v4_any), 0);
  ASSERT_NE(child.port(v4_bound_only), 0);
  const ProcessIdentity owner = child.identity();
  const ProcessIdentity me{static_cast<drovik_core::ProcessId>(::getpid()),
                           **drovik_macos::process::token_for_pid(::getpid())};
  const auto live = *drovik_macos::process::capture(child.pid());
  ProcessIdentity earlier = owner;
  earlier.instance = drovik_macos::process::token(
      {live->pid, live->boot_id, live->start_ticks == 0 ? 1 : live->start_ticks - 1});
  struct Case {
    std::string_view what;
    ProcessIdentity target;
    std::uint16_t port;
    bool owns;
  };
  std::uint16_t other_port = child.port(v4_loopback) ^ 1;
  if (other_port == child.port(v6_mapped_loopback)) other_port ^= 2;
  std::vector<Case> cases = {
      {"127.0.0.1, listening", owner, child.port(v4_loopback), true},
      {"0.0.0.0", owner, child.port(v4_any), false},
      {"bound, not listening", owner, child.port(v4_bound_only), false},
      {"another port", owner, other_port, false},
      {"another process", me, child.port(v4_loopback), false},
      {"another instance's token", earlier, child.port(v4_loopback), false},
  };
  if (child.port(v6_loopback) != 0) cases.push_back({"::1", owner, child.port(v6_loopback), false});
  if (child.port(v6_mapped_loopback) != 0)
    cases.push_back({"::ffff:127.0.0.1", owner, child.port(v6_mapped_loopback), true});
  for (const Case& c : cases) {
    auto owns = processes_.process_owns_tcp_listener(c.target, c.port, deadline_ms(5000));
    ASSERT_TRUE(owns) << c.what << ": " << owns.error().message();
    EXPECT_EQ(*owns, c.owns) << c.what;
  }

  const std::uint16_t port = child.port(v4_loopback);
  auto late = processes_.process_owns_tcp_listener(owner, port, deadline_ms(0));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), ErrorCode::timeout);
  EXPECT_EQ(late.error().message(), "Checking the DevTools listener owner");
  EXPECT_EQ(late.error().suggestion(), "The target application may be busy or unresponsive");

  child.end();
  auto gone = processes_.process_owns_tcp_listener(owner, port, deadline_ms(5000));
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_FALSE(*gone);
}

TEST_F(Listener, APidBeyondThePidRangeOrAMalformedTokenIsAnError) {
  auto big = processes_.process_owns_tcp_listener({2147483648u, "linux-proc-v1:x:1"}, 80,
                                                  deadline_ms(1000));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code(), ErrorCode::internal);
  EXPECT_EQ(big.error().message(), "Process id exceeds the macOS pid range");
  EXPECT_EQ(big.error().retry(), RetryDisposition::unknown);
  auto malformed = processes_.process_owns_tcp_listener(
      {static_cast<drovik_core::ProcessId>(::getpid()), "macos-proc-v1:1:2"}, 80,
      deadline_ms(1000));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().code(), ErrorCode::invalid_args);
  EXPECT_EQ(malformed.error().message(), "Malformed Linux process instance token");
}

// A copy of `sleep` run from a folder of its own, with the files given beside it.
class ProgramIn {
 public:
  explicit ProgramIn(const std::vector<std::string>& files) {
    dir_ = std::filesystem::temp_directory_path() /
           ("drovik-renderer-" + std::to_string(::getpid()) + "-" + std::to_string(++count_));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    for (const std::string& f : files) {
      std::filesystem::create_directories((dir_ / f).parent_path());
      std::ofstream(dir_ / f).put('\0');
    }
    const std::filesystem::path program = dir_ / "program";
    std::filesystem::copy_file("/bin/sleep", program);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    char byte = 0;
    (void)::read(ready[0], &byte, 1);  // closed by the exec
    ::close(ready[0]);
  }
  ~ProgramIn() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }
  pid_t pid() const { return pid_; }

 private:
  static inline int count_ = 0;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

TEST(RendererKind, TheEnginesLibraryOrElectronsArchiveBesideTheProgramMarksIt) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{}, false},
      {{"libcef.so"}, true},
      {{"resources/app.asar"}, true},
      {{"resources/default_app.asar"}, true},
      {{"LibCef.so"}, false},
      {{"resources/App.asar"}, false},
      {{"app.asar"}, false},
      {{"lib/libcef.so"}, false},
      {{"resources.pak", "chrome-sandbox", "resources/other.asar"}, false},
  };
  for (const auto& [files, marked] : cases) {
    const ProgramIn program(files);
    EXPECT_EQ(drovik_macos::renderer_kind::detect_chromium(program.pid()), marked)
        << (files.empty() ? std::string("nothing") : files.front());
  }
  EXPECT_FALSE(drovik_macos::renderer_kind::detect_chromium(::getpid()));
  EXPECT_FALSE(drovik_macos::renderer_kind::detect_chromium(0));
}

}  // namespace tcp_listener_test
