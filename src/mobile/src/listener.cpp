// The mobile listener (listener.hpp).
#include "vok_mobile/listener.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "server_error.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_mobile/account_pairing.hpp"
#include "vok_mobile/lan/addresses.hpp"
#include "vok_mobile/pairing.hpp"
#include "vok_server/serve/relayed_peers.hpp"

namespace vok_mobile {

namespace access = vok_server::access;
namespace serve = vok_server::serve;
using detail::from_server;

namespace {

constexpr std::string_view kNotConfigured = "mobile continuity is not configured";

// The limit counts bytes, not characters, and is inclusive: with a limit of 500, a subject of 500
// bytes passes and one of 501 does not. Text made only of white space counts as blank.
bool blank_or_longer(const std::string& text, std::size_t most) {
  return text.size() > most || vok_core::text::trim_white_space(text).empty();
}

// The owner file's text; none when it does not exist.
MobileResult<std::optional<std::string>> read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // A missing file is a normal first start, so it gives an empty optional. Other failures to
    // open must stay errors: start treats a missing record as a new owner, and would revoke the
    // paired phones over a file it merely could not open.
    if (errno == ENOENT || !std::filesystem::exists(file)) return std::optional<std::string>{};
    return std::unexpected(MobileError::io(file.string(), vok_os::IoError::last_os_error()));
  }
  std::ostringstream all;
  all << in.rdbuf();
  return std::optional<std::string>(std::move(all).str());
}

// The record goes to a temporary file first and is then renamed over the target, so a reader finds
// the old record or the whole new one, never a partly written one.
MobileResult<void> write_owner(const std::filesystem::path& owner_path,
                               const std::string& subject) {
  if (!owner_path.has_parent_path())
    return std::unexpected(MobileError("the mobile owner path has no parent"));
  std::error_code ec;
  std::filesystem::create_directories(owner_path.parent_path(), ec);
  if (ec) return std::unexpected(MobileError(vok_os::IoError::from_errno(ec.value())));
  std::filesystem::path temporary = owner_path;
  // The old ending is replaced, not added to: a path ending in name.json gives name.json.tmp in
  // the same directory, which keeps the rename within one file system.
  temporary.replace_extension("json.tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << owner_text({subject});
    // The flush brings a write error to light while the old record is still in place, and the end
    // of this block closes the file before the rename.
    out.flush();
    if (!out) return std::unexpected(MobileError(vok_os::IoError::last_os_error()));
  }
  std::filesystem::rename(temporary, owner_path, ec);
  if (ec) return std::unexpected(MobileError(vok_os::IoError::from_errno(ec.value())));
  return {};
}

}  // namespace

// The owner file is the sign that there may be clients to revoke. Without it the call succeeds and
// touches no credentials, so a second call in a row does nothing.
MobileResult<void> revoke_clients(const access::Tokens& tokens,
                                  const std::filesystem::path& owner_path) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(owner_path, ec);
  if (ec) return std::unexpected(MobileError(vok_os::IoError::from_errno(ec.value())));
  if (!exists) return {};
  auto revoked = tokens.revoke_scope(access::CredentialScope::external_client);
  // The file goes even when the revocation failed. The next start then finds no owner record and
  // revokes the whole scope again before it serves. When both steps fail, the revocation's error
  // is the one returned.
  std::filesystem::remove(owner_path, ec);
  if (!revoked) return std::unexpected(from_server(revoked.error()));
  if (ec) return std::unexpected(MobileError(vok_os::IoError::from_errno(ec.value())));
  return {};
}

MobileResult<serve::ClientServer> serve_loopback(const serve::ClientListener& listener,
                                                 const std::filesystem::path& store,
                                                 const vok_server::ServedHost& host,
                                                 const access::Tokens& tokens) {
  return lan::saved_port<serve::ClientServer>(
      store, lan::kClientPortFile, lan::kFirstClientPort,
      [&](std::uint16_t port) -> MobileResult<serve::ClientServer> {
        // serve consumes the listener it is called on, so each call of this lambda works on its
        // own copy and leaves the caller's intact.
        serve::ClientListener copy = listener;
        copy.address = fmt::format("127.0.0.1:{}", port);
        auto server = std::move(copy).serve(host, tokens);
        if (!server) return std::unexpected(from_server(server.error()));
        return std::move(*server);
      });
}

// What runs at one time. Members are destroyed in reverse order, so the front goes before the
// server it leads to; keep server declared first. The owner is empty for a listener made by open,
// and the front is empty unless start ran without an exposure.
struct RuntimeListener::Active {
  serve::ClientServer server;
  std::optional<std::string> owner;
  std::optional<lan::Front> front;
};

RuntimeListener::RuntimeListener(
    access::Tokens tokens, std::filesystem::path store, std::optional<Exposure> exposure,
    lan::FrontOptions front,
    std::shared_ptr<vok_account::pairing::PairingAssertionVerifier> verifier,
    std::shared_ptr<vok_server::SignInPort> sign_in)
    : tokens_(std::move(tokens)),
      store_(std::move(store)),
      owner_path_(store_ / kOwnerFile),
      exposure_(std::move(exposure)),
      front_options_(std::move(front)),
      verifier_(std::move(verifier)),
      sign_in_(std::move(sign_in)) {}

// Defaulted here because destroying the unique_ptr needs the complete Active, which only this file
// defines.
RuntimeListener::~RuntimeListener() = default;

void RuntimeListener::attach_host(vok_server::ServedHost host) {
  std::lock_guard lock(host_lock_);
  host_ = std::move(host);
}

// stop lets go of active_lock_ before host_lock_ is taken. start takes host_lock_ while it holds
// active_lock_, so holding them here in the opposite order could deadlock.
void RuntimeListener::detach_host() {
  stop();
  std::lock_guard lock(host_lock_);
  host_.reset();
}

MobileResult<vok_server::ServedHost> RuntimeListener::host() const {
  std::lock_guard lock(host_lock_);
  if (!host_) return std::unexpected(MobileError("the local VOK runtime is not ready"));
  return *host_;
}

std::optional<std::uint16_t> RuntimeListener::client_port() {
  std::lock_guard lock(active_lock_);
  if (!active_) return std::nullopt;
  return active_->server.port();
}

// Returns at once when this subject is already served, even if route_id differs. Otherwise it
// settles who owns the paired phones, then serves on the exposure's address, or on loopback with a
// front for the local network.
MobileResult<void> RuntimeListener::start(const std::string& route_id, const std::string& subject) {
  std::lock_guard lock(active_lock_);
  // A listener made by open has an empty owner, which equals no subject, so it is replaced here.
  if (active_ && active_->owner == subject) return {};
  // The old server goes before the new one is made, so its port can be taken again. A failure
  // further down therefore leaves nothing running.
  active_.reset();
  if (blank_or_longer(subject, 500))
    return std::unexpected(MobileError("mobile continuity needs a bounded account subject"));
  // A new owner, or an owner file that cannot be read as one: the phones paired so far belong
  // to someone else.
  const auto text = VOK_TRY(read_whole(owner_path_));
  const auto owner = text ? read_owner(*text) : std::nullopt;
  if (!owner || owner->subject != subject) {
    // Revoke first, then record the new owner. If the process ends between the two, the old record
    // still names someone else and the next start revokes again; in the other order the former
    // owner's phones would stay paired.
    if (auto revoked = tokens_.revoke_scope(access::CredentialScope::external_client); !revoked)
      return std::unexpected(from_server(revoked.error()));
    VOK_TRY(write_owner(owner_path_, subject));
  }
  vok_server::ServedHost served = VOK_TRY(host());
  // The account pairing settings' own checks.
  if (auto checked = serve::AccountPairing::check(route_id, subject); !checked)
    return std::unexpected(from_server(checked.error()));
  serve::ClientListener listener{.address = {}, .route_id = route_id};
  // With the account's verifier, the owner's phone app pairs through the account too.
  if (verifier_) {
    listener = std::move(listener).with_account_pairing(
        VOK_TRY(account_pairing(route_id, subject, verifier_)));
    listener.sign_in = sign_in_;
  }
  if (exposure_) {
    // Webhook set-ups offer the public origin; a base webhooks cannot use fails the start
    // (the host's registration refuses it).
    listener.webhook_origin = exposure_->origin.origin();
    listener.address = exposure_->listen;
    auto server = std::move(listener).serve(served, tokens_);
    if (!server) return std::unexpected(from_server(server.error()));
    active_ = std::make_unique<Active>(
        Active{.server = std::move(*server), .owner = subject, .front = std::nullopt});
    return {};
  }
  // The door tells the server each phone's own address.
  auto relayed = std::make_shared<serve::RelayedPeers>();
  listener.relayed = relayed;
  // The server comes up before the front, which has to be given the server's port.
  serve::ClientServer server = VOK_TRY(serve_loopback(listener, store_, served, tokens_));
  lan::FrontOptions door = front_options_;
  door.relayed = std::move(relayed);
  auto front = lan::Front::start(store_, server.port(), std::move(door));
  if (!front) return std::unexpected(std::move(front).error());  // the server stops with it
  active_ = std::make_unique<Active>(
      Active{.server = std::move(server), .owner = subject, .front = std::move(*front)});
  return {};
}

// Serves local clients while no account is bound: loopback only, no owner, no front and no account
// pairing. It never replaces a running listener, and with an exposure it does nothing, because
// that address is served by start alone.
MobileResult<void> RuntimeListener::open(const std::string& route_id) {
  if (exposure_) return {};
  std::lock_guard lock(active_lock_);
  if (active_) return {};
  if (blank_or_longer(route_id, 200))
    return std::unexpected(MobileError("a client listener route id cannot be empty"));
  serve::ClientListener listener{.address = {}, .route_id = route_id};
  vok_server::ServedHost served = VOK_TRY(host());
  serve::ClientServer server = VOK_TRY(serve_loopback(listener, store_, served, tokens_));
  active_ = std::make_unique<Active>(
      Active{.server = std::move(server), .owner = std::nullopt, .front = std::nullopt});
  return {};
}

// With an exposure the answer is the configured origin, whether or not a server is running.
// Otherwise a front is needed, so this fails after open and succeeds only after start.
MobileResult<Reach> RuntimeListener::reach() {
  if (exposure_) return Reach{.first = exposure_->origin.origin(), .pinned = std::nullopt};
  std::lock_guard lock(active_lock_);
  if (!active_ || !active_->front)
    return std::unexpected(MobileError("iPhone access is not running"));
  return active_->front->reach();
}

// Leaves the running server alone; a caller that also wants it down calls stop as well.
MobileResult<void> RuntimeListener::revoke_clients() {
  return vok_mobile::revoke_clients(tokens_, owner_path_);
}

void RuntimeListener::stop() {
  std::lock_guard lock(active_lock_);
  active_.reset();
}

MobileResult<void> DisabledListener::start(const std::string&, const std::string&) {
  return std::unexpected(MobileError(std::string(kNotConfigured)));
}

MobileResult<Reach> DisabledListener::reach() {
  return std::unexpected(MobileError(std::string(kNotConfigured)));
}

// Works without a configuration, since an earlier configured run may have left an owner record and
// credentials in the same store.
MobileResult<void> DisabledListener::revoke_clients() {
  return vok_mobile::revoke_clients(tokens_, owner_path_);
}

}  // namespace vok_mobile
