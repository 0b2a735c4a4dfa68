// A real OpenSSH server for a test, on a loopback port, standing for another computer of the
// person: this machine reached as "root@127.0.0.1 -p PORT" (a Host entry "box" in the client
// configuration the fixture writes), logging in with a key made at test time, whose login
// gets HOME set to a scratch folder (the other computer's home). Its host key is made at test
// time and known to the client configuration, so no question is ever asked.
//
//   vok_test::Sshd sshd;                      // started and accepting
//   sshd.client_config();                     // "-F" file: Host box → 127.0.0.1:PORT
//   sshd.remote_home();                       // HOME of every login
//
// The server runs in a process group of its own, killed with the fixture. `set_forwarding`
// restarts it with stream-local forwarding allowed or not.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vok_test/temp_dir.hpp"

namespace vok_test {

class Sshd {
 public:
  // `remote_env` ("KEY=value" each) is set for every login too, as the other computer's own
  // environment would be (a test gives its model settings there).
  explicit Sshd(const std::vector<std::string>& remote_env = {});
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  int port() const { return port_; }
  // The alias of the client configuration's Host entry.
  static constexpr const char* kHost = "box";
  const std::filesystem::path& client_config() const { return client_config_; }
  // The client's private key (also written as `home/.ssh/vok_ed25519` of `local_home`).
  const std::filesystem::path& client_key() const { return client_key_; }
  // The other computer's home folder: HOME of every login. Its ".fakebin" comes first in the
  // PATH of every login, for a test that puts a stand-in of a program there.
  const std::filesystem::path& remote_home() const { return remote_home_; }
  // A home folder for this computer's side: ".ssh/config" holds the Host entry and
  // ".ssh/vok_ed25519" the client key, as the person's own would.
  const std::filesystem::path& local_home() const { return local_home_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // Stops the server (connections already open stay until their processes end).
  void stop();
  // (Re)starts it with forwarding to Unix sockets allowed or refused.
  void start(bool forwarding = true);

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::filesystem::path client_config_, client_key_, remote_home_, local_home_;
};

}  // namespace vok_test
