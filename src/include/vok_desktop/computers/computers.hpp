// The Computers service: the person's other computers that run this program's runtime server
// and that this runtime follows. Each is a "computer" record in the store (its access token is
// never in the record: it lives in the secret store as "computer:" and the name). A computer is
// reached through an ssh tunnel to the server that setup installed there (added over ssh) or
// directly over https (added by address and pairing code); once connected it is followed as a
// linked runtime under its name, and everything else reaches it through that link.
//
// Adding over ssh runs in the background (one thread per computer being set up), its steps
// told to the page as {"kind":"computer_setup","target","step"} and its end as "done" or
// "failure"; adding by address runs inside the call. Removing uninstalls there (the token
// revoked, the unit or the background process stopped, the program, socket and pid file
// deleted) unless "here only", then forgets the computer here: record, secret, tunnel, link and
// the chats held there.
//
// Locks: one plain mutex guards the tunnels, the computers being set up, the terminal commands
// and the sockets' folder; it is held for one lookup, insert or removal and never across a wait.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_desktop/computers/contract.hpp"
#include "vok_host/computers.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_sdk/vok.hpp"

namespace vok_connect::secrets {
class Secrets;
}  // namespace vok_connect::secrets
namespace vok_interact::links {
class Links;
}  // namespace vok_interact::links
namespace vok_reach::tunnel {
class Tunnel;
}  // namespace vok_reach::tunnel

namespace vok_desktop::computers {

// The "computer" record; the store's id is the name.
struct Record {
  std::string name;
  std::string target;  // "host" or "user@host"; for an address computer, its address
  std::string socket;  // the server's socket there (ssh computers)
  bool linger = false;
  std::string token;               // the name of this runtime's token there (ssh computers)
  std::optional<std::string> url;  // an address computer's https address; none over ssh
  friend bool operator==(const Record&, const Record&) = default;
};
VOK_JSON_CODEC(Record);

// "computer:" and the name.
std::string secret_name(std::string_view name);

// What the assembly hands the service.
struct ComputerSetup {
  std::optional<std::filesystem::path> ssh_config;  // "-F" for every ssh command
  std::shared_ptr<const vok_reach::setup::ServeContract> contract;
  BuildSource build;
  std::shared_ptr<vok_connect::secrets::Secrets> secrets;
  // Computers the assembly names itself, (name, address, token) each, kept as address
  // computers at every start before the kept ones are connected. The program's own assembly
  // names none; a test's composition may.
  std::vector<std::tuple<std::string, std::string, std::string>> given;
};

// The folder of the ssh control sockets ("ssh" in it) and of the tunnels' sockets ("tunnels").
// Never a fixed name in a folder every user may write to, which another user could make
// first: "vok-reduzuv" in the user's runtime folder (`runtime`, see
// vok_os::dirs::private_runtime_dir), else "run" in the store folder; when that is too long
// for the sockets in it, or holds a ":" (which a tunnel's socket may not), a new private folder
// "/tmp/vok-XXXXXX" made now (`made`: its owner removes it when done).
struct SocketRoot {
  std::filesystem::path path;
  bool made = false;
};
vok_host::Result<SocketRoot> socket_root(const std::optional<std::filesystem::path>& runtime,
                                         const std::filesystem::path& store);

class Computers final : public vok_host::ComputersPort,
                        public std::enable_shared_from_this<Computers> {
 public:
  struct Parts {
    ComputerSetup setup;
    vok_sdk::EngineHandle engine;
    std::shared_ptr<vok_interact::links::Links> links;
    // The user's runtime folder, where the sockets go (socket_root, with the engine's store).
    std::optional<std::filesystem::path> runtime = vok_os::dirs::runtime();
  };
  // The service, with every (name, address, token) of `given` kept as an address computer
  // and every kept computer connected; a failure is a logged warning "computer <name>: …".
  static std::shared_ptr<Computers> use(
      Parts parts,
      const std::vector<std::tuple<std::string, std::string, std::string>>& given = {});
  ~Computers() override;

  Value list() const override;
  std::vector<vok_host::ComputerHost> hosts(const vok_os::sync::CancelToken& cancel) const override;
  vok_host::Status add(std::string_view target, std::string token_name, Emit emit) override;
  vok_host::Result<std::string> add_address(std::string_view address, std::string_view code,
                                            const vok_os::sync::CancelToken& cancel) override;
  vok_host::Status remove(std::string_view name, bool delete_store, bool here_only,
                          const vok_os::sync::CancelToken& cancel) override;
  std::optional<std::vector<std::string>> terminal_for(std::string_view target) const override;

  std::vector<Record> records() const;
  std::optional<Record> record(std::string_view name) const;
  // The token kept, the record written, a removal marker deleted, then connected.
  vok_host::Status keep_address(const std::string& name, const std::string& url,
                                const std::string& token);
  // Followed: an address computer at its address, an ssh computer through a tunnel opened now.
  vok_host::Status connect(const Record& record);
  // The tunnel of a computer's name, for watching its state; null when it has none.
  std::shared_ptr<const vok_reach::tunnel::Tunnel> tunnel(std::string_view name) const;

 private:
  explicit Computers(Parts parts);
  vok_host::Result<std::filesystem::path> private_folder(std::string_view sub) const;
  void run_add(std::string target_text, std::string token_name, Emit emit);

  Parts parts_;
  vok_os::sync::CancelToken stop_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<vok_reach::tunnel::Tunnel>, std::less<>> tunnels_;
  std::set<std::string, std::less<>> busy_;
  // The computers kept by their address with a paired device's session (a code's), not a saved
  // token made there: that runtime refuses a device the calls that hold chats.
  std::set<std::string, std::less<>> devices_;
  std::map<std::string, std::vector<std::string>, std::less<>> terminals_;
  std::vector<std::jthread> adding_;
  mutable std::optional<SocketRoot> root_;  // chosen on first use
};

}  // namespace vok_desktop::computers
