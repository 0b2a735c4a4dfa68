// The test's OpenSSH server (sshd.hpp).
#include "vok_test/sshd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

// Runs an OpenSSH server on a loopback port and writes the client files needed to log in to it.
// The constructor makes the keys, homes and client configuration once and then calls start(),
// which writes the server configuration, spawns sshd and waits until it accepts; stop() kills and
// reaps it. The port is chosen once, so the client files stay valid over a restart. A failed key
// generation or server start prints its reason and aborts the test program.
extern char** environ;

namespace vok_test {

namespace {

namespace fs = std::filesystem;

// Looks the program up in PATH and waits for it. -1 stands for a failed spawn or a death by
// signal, so only 0 means success.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0 here, which makes the kernel choose a free one at bind; getsockname reads it
  // back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "sshd fixture: %s\n", why.c_str());
  std::abort();
}

}  // namespace

Sshd::Sshd(const std::vector<std::string>& remote_env) {
  const fs::path d = dir_.path();
  remote_home_ = d / "remote home";  // a blank in the path: every script must quote it
  local_home_ = d / "local";
  fs::create_directories(remote_home_);
  fs::create_directories(local_home_ / ".ssh");
  ::chmod((local_home_ / ".ssh").c_str(), 0700);
  client_key_ = d / "id";
  if (run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f",
           (d / "host_key").string()}) != 0 ||
      run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f",
           client_key_.string()}) != 0)
    fail("ssh-keygen failed");
  fs::copy_file(client_key_, local_home_ / ".ssh" / "vok_ed25519");
  fs::copy_file(fs::path(client_key_.string() + ".pub"), local_home_ / ".ssh" / "vok_ed25519.pub");
  ::chmod((local_home_ / ".ssh" / "vok_ed25519").c_str(), 0600);
  {
    std::ofstream keys(d / "authorized_keys");
    // One line of options joined by commas, then a blank and the public key, whose own newline
    // ends the line. sshd honours these environment options only because the server configuration
    // says PermitUserEnvironment yes.
    keys << "environment=\"HOME=" << remote_home_.string()
         << "\",environment=\"PATH=" << (remote_home_ / ".fakebin").string()
         << ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\"";
    for (const auto& e : remote_env) keys << ",environment=\"" << e << "\"";
    keys << " " << slurp(client_key_.string() + ".pub");
  }
  port_ = free_port();
  {
    std::ofstream known(d / "known_hosts");
    known << "[127.0.0.1]:" << port_ << " " << slurp(d / "host_key.pub");
  }
  const std::string entry = "Host " + std::string(kHost) + "\n  HostName 127.0.0.1\n  Port " +
                            std::to_string(port_) + "\n  User root\n  IdentityFile " +
                            client_key_.string() + "\n  IdentitiesOnly yes\n  UserKnownHostsFile " +
                            (d / "known_hosts").string() +
                            "\n  StrictHostKeyChecking yes\n  LogLevel ERROR\n";
  client_config_ = d / "ssh_config";
  std::ofstream(client_config_) << entry;
  std::ofstream(local_home_ / ".ssh" / "config") << entry;
  // sshd started as root wants its privilege separation folder, as the package's service
  // makes it.
  fs::create_directories("/run/sshd");
  start();
}

void Sshd::start(bool forwarding) {
  // A restart uses the same port, so the old server must be gone before the new one binds. On the
  // first call pid_ is -1 and nothing happens.
  stop();
  const fs::path d = dir_.path();
  // StrictModes no keeps sshd from refusing the key file over the owner or mode of the folders
  // above it. The temporary stream is closed at the end of the statement, so the file is complete
  // before sshd reads it.
  std::ofstream(d / "sshd_config")
      << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << (d / "host_key").string()
      << "\nPidFile " << (d / "sshd.pid").string() << "\nAuthorizedKeysFile "
      << (d / "authorized_keys").string()
      << "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no"
         "\nPermitRootLogin prohibit-password\nPermitUserEnvironment "
         "yes\nAllowStreamLocalForwarding "
      << (forwarding ? "yes" : "no")
      << "\nStreamLocalBindUnlink yes\nMaxStartups 100\nMaxSessions 100"
      << "\nLogLevel ERROR\n";
  // sshd wants to be started by its absolute path, as it runs itself again for connections. -D
  // keeps it in the foreground, so pid_ is the server and not a parent that exits at once; -e
  // sends its messages to standard error, which goes to the log below.
  std::vector<std::string> argv{"/usr/sbin/sshd", "-D", "-e", "-f", (d / "sshd_config").string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Its output goes to a log file, not to the test's: a connection's sshd outlives the
  // server's own process (the master connection a test's ssh keeps for a minute), and would
  // keep the test's output open that long.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  const std::string log = (d / "sshd.log").string();
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The actions run in the order they were added, so 1 is already the log when 2 is copied from
  // it.
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid; the kill of -pid_ in stop() relies
  // on that.
  posix_spawnattr_setpgroup(&attr, 0);
  if (posix_spawn(&pid_, args[0], &files, &attr, args.data(), environ) != 0) fail("no sshd");
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  // Up to 500 tries 10 ms apart, so at least 5 seconds. The waitpid without blocking turns an
  // early exit of the server into a failure at once.
  for (int i = 0; i < 500; ++i) {
    if (accepts(port_)) return;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) fail("sshd ended at start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fail("sshd does not accept");
}

void Sshd::stop() {
  // Also guards the negated pid below: with pid_ at -1 the signal would go to process 1.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

Sshd::~Sshd() {
  stop();
}

}  // namespace vok_test
