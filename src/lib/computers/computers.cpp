// The Computers service's records, list, connections and start (computers.hpp).
#include "vok_desktop/computers/computers.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include "vok_connect/secrets/secrets.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_os/io_error.hpp"
#include "vok_os/log.hpp"
#include "vok_reach/ssh.hpp"
#include "vok_reach/tunnel.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_desktop::computers {

namespace json = vok_core::json;

// Every key may be missing; a key of another type fails the whole record (it is then not
// listed); unknown keys are skipped.
constexpr auto kRecord = json::record<Record>(
    "struct Record", json::field("name", &Record::name).or_default(),
    json::field("target", &Record::target).or_default(),
    json::field("socket", &Record::socket).or_default(),
    json::field("linger", &Record::linger).or_default(),
    json::field("token", &Record::token).or_default(), json::field("url", &Record::url));
// Gives json::from_value and json::to_value their Record forms, used when records are read from
// the store and written to it.
VOK_JSON_CODEC_FROM(Record, kRecord)

namespace {

namespace links = vok_interact::links;
using vok_host::HostError;

constexpr std::string_view kKind = "computer";
// A marker kept under a computer's name. Adding that computer again, over ssh or by address,
// removes it.
constexpr std::string_view kRemovedKind = "computer_removed";
constexpr std::string_view kLogTarget = "vok_desktop::computers";

HostError failure(std::string text) {
  return HostError(std::move(text));
}

}  // namespace

// The key of a computer's token in the secret store: "studio" gives "computer:studio". Writers and
// connect() share it, so a changed prefix would leave the tokens already stored unreachable.
std::string secret_name(std::string_view name) {
  return "computer:" + std::string(name);
}

namespace {

// Both kinds of sockets fit under `root`.
bool sockets_fit(const std::filesystem::path& root) {
  // A Unix socket's path has a small fixed limit, so a deep folder can be unusable. The two names
  // must stay the ones passed to private_folder(), or the check measures other paths than those
  // used.
  return vok_reach::ssh::Session::folder_fits(root / "ssh") &&
         vok_reach::tunnel::Tunnel::folder_fits(root / "tunnels");
}

}  // namespace

// Tries the runtime folder, then "run" in the store, and takes the first whose socket paths fit.
// If neither does, it makes a short folder in /tmp. `made` tells the destructor whether the folder
// is this service's to delete.
vok_host::Result<SocketRoot> socket_root(const std::optional<std::filesystem::path>& runtime,
                                         const std::filesystem::path& store) {
  std::vector<std::filesystem::path> places;
  if (runtime) places.push_back(*runtime / "vok-reduzuv");
  std::error_code ec;
  // The store's path is made absolute first, since a relative one would look shorter than it is.
  // If that fails, this place is left out.
  if (auto whole = std::filesystem::absolute(store, ec); !ec) places.push_back(whole / "run");
  for (auto& place : places)
    if (sockets_fit(place)) return SocketRoot{.path = std::move(place), .made = false};
  // mkdtemp makes a new folder of a name nobody holds yet, mode 0700: safe in /tmp.
  char pattern[] = "/tmp/vok-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array; it
  // holds the real path afterwards.
  if (::mkdtemp(pattern) == nullptr)
    return std::unexpected(failure(fmt::format("Cannot make a private folder for sockets: {}",
                                               vok_os::IoError::last_os_error().message())));
  return SocketRoot{.path = pattern, .made = true};
}

Computers::Computers(Parts parts) : parts_(std::move(parts)) {}

// The order matters: cancelling first lets running setups stop early, and joining them comes
// before the tunnels and the folder go, because those threads still use both.
Computers::~Computers() {
  stop_.cancel();
  for (auto& t : adding_)
    if (t.joinable()) t.join();
  if (root_ && root_->made) {
    tunnels_.clear();  // their sockets are in the folder
    std::error_code ec;
    std::filesystem::remove_all(root_->path, ec);
  }
}

// Stores and connects the computers given at the start, then connects those on record. A computer
// that fails is logged and passed over, so one bad entry does not keep the service from starting.
std::shared_ptr<Computers> Computers::use(
    Parts parts, const std::vector<std::tuple<std::string, std::string, std::string>>& given) {
  std::shared_ptr<Computers> service(new Computers(std::move(parts)));
  for (const auto& [name, address, token] : given)
    if (auto kept = service->keep_address(name, address, token); !kept)
      vok_os::log::warn(kLogTarget, fmt::format("computer {}: {}", name, kept.error().chain()));
  for (const auto& r : service->records())
    if (auto connected = service->connect(r); !connected)
      vok_os::log::warn(kLogTarget,
                        fmt::format("computer {}: {}", r.name, connected.error().chain()));
  return service;
}

// Reads the store anew at each call, so there is no list in memory to keep in step. A store that
// cannot be read gives an empty list, and a record that does not decode is left out.
std::vector<Record> Computers::records() const {
  auto stored = parts_.engine->store()->records().list(kKind, std::nullopt);
  if (!stored) return {};
  std::vector<Record> out;
  for (const auto& v : *stored)
    if (auto r = json::from_value<Record>(v)) out.push_back(std::move(*r));
  return out;
}

std::optional<Record> Computers::record(std::string_view name) const {
  for (auto& r : records())
    if (r.name == name) return r;
  return std::nullopt;
}

// Joins three sources for the page: the stored records, the state of their links, and the sets
// kept here.
vok_host::ComputersPort::Value Computers::list() const {
  std::set<std::string, std::less<>> busy;
  std::set<std::string, std::less<>> devices;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the store and the links are asked without holding mutex_.
    busy = busy_;
    devices = devices_;
  }
  Value out = Value::array();
  for (const auto& r : records()) {
    // Stays null when the links have no state under this name, for instance after a connection
    // that failed before its link was added.
    Value state = nullptr;
    if (auto s = parts_.links->state(r.name)) state = std::string(links::state_text(*s));
    // "busy" is looked up by target, because a setup has no name until it has connected; "device"
    // is looked up by name.
    out.push_back(Value{{"name", r.name},
                        {"target", r.target},
                        {"state", std::move(state)},
                        {"linger", r.linger},
                        {"busy", busy.contains(r.target)},
                        {"address", r.url.has_value()},
                        {"device", devices.contains(r.name)}});
  }
  return out;
}

// Returns `sub` inside the service's socket folder, making both levels when needed. The root is
// chosen at first use and then kept, so "ssh" and "tunnels" share it and at most one folder is
// made in /tmp.
vok_host::Result<std::filesystem::path> Computers::private_folder(std::string_view sub) const {
  std::filesystem::path root;
  {
    std::lock_guard lock(mutex_);
    // On failure VOK_TRY returns with root_ still empty, so the next call tries again.
    if (!root_) root_ = VOK_TRY(socket_root(parts_.runtime, parts_.engine->store()->root()));
    root = root_->path;
  }
  if (auto made = vok_reach::ssh::private_dir(root); !made)
    return std::unexpected(failure(made.error().message()));
  const auto folder = root / sub;
  if (auto made = vok_reach::ssh::private_dir(folder); !made)
    return std::unexpected(failure(made.error().message()));
  return folder;
}

// Stores the token, then the record, then connects. A failed store step returns before connecting;
// a failed connection leaves the token and the record in place, so use() tries it again at the
// next start.
vok_host::Status Computers::keep_address(const std::string& name, const std::string& url,
                                         const std::string& token) {
  if (auto set = parts_.setup.secrets->set(secret_name(name), token); !set)
    return std::unexpected(HostError(set.error()));
  // A computer kept by address has no socket or token name. Its target is the address, which is
  // what list() shows, and the filled `url` sends connect() down the direct path.
  const Record r{
      .name = name, .target = url, .socket = "", .linger = true, .token = "", .url = url};
  auto value = json::to_value(r);
  if (!value) return std::unexpected(failure(value.error().message()));
  if (auto put = parts_.engine->store()->records().put(kKind, name, "", *value); !put)
    return std::unexpected(HostError(put.error()));
  (void)parts_.engine->store()->records().remove(kRemovedKind, name);  // a marker may be gone
  return connect(r);
}

// Gives the links an endpoint for the record: its own address when it has one, else a local socket
// at the end of a new ssh tunnel. Both need the token stored under the record's name.
vok_host::Status Computers::connect(const Record& r) {
  // Tells apart a secret store that fails and one that simply has no token for this name.
  const auto token_of = [&]() -> vok_host::Result<std::string> {
    auto kept = parts_.setup.secrets->get(secret_name(r.name));
    if (!kept) return std::unexpected(HostError(kept.error()));
    if (!*kept) return std::unexpected(failure("no token kept for " + r.name));
    return std::move(**kept);
  };
  if (r.url) {
    const std::string token = VOK_TRY(token_of());
    {
      std::lock_guard lock(mutex_);
      // The underscore matters: a cookie from add_address() begins with "voks_", which does not
      // match "vok_", so that computer is marked as a device. A token with the "vok_" prefix
      // clears a mark left from before.
      if (token.starts_with("vok_"))
        devices_.erase(r.name);
      else
        devices_.insert(r.name);
    }
    parts_.links->add(links::Endpoint{.id = r.name, .address = *r.url, .token = token});
    return {};
  }
  auto ssh = vok_reach::ssh::Ssh::system(parts_.setup.ssh_config);
  if (!ssh) return std::unexpected(failure("this computer has no ssh"));
  auto target = vok_reach::target::Target::parse(r.target);
  if (!target) return std::unexpected(failure(target.error()));
  const auto folder = VOK_TRY(private_folder("tunnels"));
  auto opened =
      vok_reach::tunnel::Tunnel::open(std::move(*ssh), std::move(*target), folder, r.socket);
  if (!opened) return std::unexpected(failure(opened.error().message()));
  std::shared_ptr<vok_reach::tunnel::Tunnel> tunnel = std::move(*opened);
  const std::string token = VOK_TRY(token_of());  // the new tunnel goes with the failure
  // Programs reach the far side through the tunnel's local socket, so the endpoint's address is
  // that path after "unix:".
  parts_.links->add(
      links::Endpoint{.id = r.name, .address = "unix:" + tunnel->path().string(), .token = token});
  // Declared outside the block so that the old tunnel outlives the lock. For a new name the map's
  // entry starts empty and this stays null.
  std::shared_ptr<vok_reach::tunnel::Tunnel> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(tunnels_[r.name], std::move(tunnel));
  }
  return {};  // a tunnel it replaced closes here, outside the lock
}

// The shared pointer keeps the tunnel alive for the caller even if connect() replaces it
// meanwhile; run_add() waits on one this way without holding mutex_. Null when the name has no
// tunnel, as for a computer kept by address.
std::shared_ptr<const vok_reach::tunnel::Tunnel> Computers::tunnel(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = tunnels_.find(name);
  return it == tunnels_.end() ? nullptr : it->second;
}

// Returns a copy, since a setup's thread may change the entry once the lock is released. The key
// is the target's parsed text, as add() made it.
std::optional<std::vector<std::string>> Computers::terminal_for(std::string_view target) const {
  std::lock_guard lock(mutex_);
  auto it = terminals_.find(target);
  if (it == terminals_.end()) return std::nullopt;
  return it->second;
}

// Offers the hosts ssh knows that are not added yet. The alias is compared with the kept targets
// as text, so a host added under another spelling is still offered. Without ssh the list is empty.
std::vector<vok_host::ComputerHost> Computers::hosts(
    const vok_os::sync::CancelToken& cancel) const {
  std::set<std::string> kept;
  for (const auto& r : records()) kept.insert(r.target);
  auto ssh = vok_reach::ssh::Ssh::system(parts_.setup.ssh_config);
  std::vector<vok_host::ComputerHost> out;
  if (!ssh) return out;
  for (const auto& known : ssh->hosts(cancel)) {
    if (kept.contains(known.alias)) continue;
    out.push_back({.name = known.alias, .user = known.user, .hostname = known.hostname});
  }
  return out;
}

}  // namespace vok_desktop::computers
