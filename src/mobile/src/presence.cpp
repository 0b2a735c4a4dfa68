// Mobile continuity's presence (presence.hpp).
#include "vok_mobile/presence.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "report.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/random.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_mobile/pairing.hpp"
#include "vok_mobile/phone_code.hpp"
#include "vok_os/sync/mutex.hpp"
#include "vok_server/access/tokens.hpp"

namespace vok_mobile {

namespace json = vok_core::json;
using vok_os::sync::CancelToken;

namespace {

constexpr std::string_view kPublicUrl = "VOK_PUBLIC_URL";
constexpr std::string_view kMobileListen = "VOK_MOBILE_LISTEN";
// Set by a heartbeat that finds another subject signed in than the one the route was bound for.
constexpr std::string_view kAccountChanged =
    "the VOK account changed; mobile continuity must rebind";

bool blank(std::string_view text) {
  return vok_core::text::trim_white_space(text).empty();
}

// "a.b.c.d:port" or "[v6]:port": whether it parses, and whether it is on loopback.
struct ListenAddress {
  bool parsed = false;
  bool loopback = false;
};

// Takes numeric addresses only, as inet_pton resolves no names: localhost:8421 does not parse. For
// [::1]:8421 the host is ::1 and the port 8421. An IPv6 address without brackets is cut at its
// last colon and then fails as IPv4.
ListenAddress listen_address(std::string_view text) {
  std::string host;
  std::string_view port;
  bool six = false;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return {};
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    six = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return {};
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  // The limit of five digits is checked before std::stoul runs, so the conversion cannot overflow
  // or throw.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(std::string(port)) > 65535)
    return {};
  if (six) {
    in6_addr a{};
    if (::inet_pton(AF_INET6, host.c_str(), &a) != 1) return {};
    return {.parsed = true, .loopback = IN6_IS_ADDR_LOOPBACK(&a)};
  }
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return {};
  return {.parsed = true, .loopback = (ntohl(a.s_addr) >> 24) == 127};
}

// Checks only the 8-4-4-4-12 layout in hexadecimal digits of either case, not the version or
// variant digits.
bool route_id_shape(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

// The code point at `i` of UTF-8 text and its length in bytes (a bad byte counts as itself).
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t n = b < 0x80         ? 1
                        : (b >> 5) == 6  ? 2
                        : (b >> 4) == 14 ? 3
                        : (b >> 3) == 30 ? 4
                                         : 1;
  // A sequence cut off by the end of the text is treated like a bad byte: one byte, so the caller
  // still moves forward and never reads past the end.
  if (n == 1 || i + n > s.size()) return {b, 1};
  // The mask keeps the payload bits of the lead byte. For C3 A9, n is 2 and the mask 1F, which
  // leaves 3; shifting by 6 and adding 29 gives E9, the letter é.
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

const std::array<std::string_view, 10> kCapabilities{
    "account.pair", "approvals",       "chat.create", "chat.create.idempotent",
    "chat.send",    "chats",           "home",        "project.terminal",
    "results",      "results.download"};

}  // namespace

// Without VOK_PUBLIC_URL there is no exposure, and VOK_MOBILE_LISTEN is not even looked at. With
// it, the URL must be a bare HTTPS origin and the listen address must be on loopback. A bad
// audience is reported ahead of either variable's faults.
MobileResult<PresenceConfig> presence_config(const vok_os::env::Vars& env,
                                             std::string_view audience) {
  const auto public_url = env.get(kPublicUrl);
  auto api = api_origin(audience);
  if (!public_url || blank(*public_url)) {
    if (!api) return std::unexpected(std::move(api).error());
    return PresenceConfig{.api_url = std::move(*api), .exposure = std::nullopt};
  }
  std::string listen = "127.0.0.1:8421";
  if (auto given = env.get(kMobileListen); given && !blank(*given)) listen = *given;
  if (!api) return std::unexpected(std::move(api).error());
  auto url = vok_net::Url::parse(*public_url);
  if (!url) return std::unexpected(MobileError("VOK_PUBLIC_URL must be an HTTPS origin"));
  const std::string& v = *public_url;
  // The raw text is searched for ? and # as well as the parsed URL, so a bare one at the end is
  // refused however the parser treats an empty query or fragment.
  if (vok_core::text::trim_white_space(v) != v || v.size() > 2048 || url->scheme() != "https" ||
      url->has_credentials() || url->path() != "/" || url->has_query() || url->has_fragment() ||
      v.find('?') != std::string::npos || v.find('#') != std::string::npos)
    return std::unexpected(MobileError(
        "VOK_PUBLIC_URL must be an exact HTTPS origin without a path, query or fragment"));
  const std::string trimmed(vok_core::text::trim_white_space(listen));
  const ListenAddress at = listen_address(trimmed);
  if (!at.parsed)
    return std::unexpected(MobileError("VOK_MOBILE_LISTEN must be a loopback IP address and port"));
  if (!at.loopback)
    return std::unexpected(
        MobileError("VOK_MOBILE_LISTEN must stay on loopback behind the configured HTTPS origin"));
  return PresenceConfig{.api_url = std::move(*api),
                        .exposure = Exposure{.origin = std::move(*url), .listen = trimmed}};
}

// Drops control characters, keeps at most 80 UTF-16 units and falls back to a fixed name when
// nothing is left.
std::string display_name(std::optional<std::string> computer_name) {
  // This copy must outlive trimmed, which only points into it.
  const std::string given = computer_name.value_or("This computer");
  const std::string_view trimmed = vok_core::text::trim_white_space(given);
  std::string kept;
  std::size_t units = 0;
  for (std::size_t i = 0; i < trimmed.size();) {
    const auto [c, n] = code_point_at(trimmed, i);
    const std::string_view bytes = trimmed.substr(i, n);
    i += n;
    if (c < 32 || (c >= 127 && c <= 159)) continue;
    // A code point above U+FFFF takes two UTF-16 units, so 80 units hold 80 letters but only 40
    // emoji of that range. A character that would pass the limit is left out whole, never split.
    const std::size_t width = c > 0xFFFF ? 2 : 1;
    if (units + width > 80) break;
    units += width;
    kept += bytes;
  }
  // Trimmed a second time because the cut at 80 units, or a dropped control character, can leave a
  // blank at an end.
  std::string out(vok_core::text::trim_white_space(kept));
  return out.empty() ? std::string("This computer") : out;
}

// Returns the same id on later runs as long as the file holds a well-formed one. A file that is
// missing, unreadable or malformed leads to a new id, which replaces it. Uppercase digits are
// lowered in the result only; the file stays as it was.
MobileResult<std::string> settle_route_id(const std::filesystem::path& store) {
  const std::filesystem::path file = store / kRouteIdFile;
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      // The whole file is the id and the blanks around it.
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      std::string id(vok_core::text::trim_white_space(text));
      if (route_id_shape(id)) {
        for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return id;
      }
    }
  }
  std::array<unsigned char, 16> b{};
  if (!vok_core::random::fill(b.data(), b.size()))
    return std::unexpected(MobileError("secure randomness is unavailable"));
  // Sets the UUID version to 4 and, on the next line, the variant bits to 10. A byte AB here
  // becomes 4B; FF at index 8 becomes BF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string id;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Each byte gives two digits, so dashes before bytes 4, 6, 8 and 10 land at positions 8, 13,
    // 18 and 23, where route_id_shape expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += fmt::format("{:02x}", b[i]);
  }
  std::error_code ec;
  std::filesystem::create_directories(store, ec);
  if (ec) return std::unexpected(MobileError(vok_os::IoError::from_errno(ec.value())));
  std::filesystem::path temporary = file;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << id << '\n';
    out.flush();
    if (!out) return std::unexpected(MobileError(vok_os::IoError::last_os_error()));
  }
  // The rename comes after a checked flush, so a failed write cannot damage an existing file.
  std::filesystem::rename(temporary, file, ec);
  if (ec) return std::unexpected(MobileError(vok_os::IoError::from_errno(ec.value())));
  return id;
}

// The state behind Presence, held by shared_ptr so that the detached threads can keep it alive.
// op_lock lets one operation at a time act on the listener and the directory. The other mutexes
// each guard one field for a short moment, so state and error can be read while an operation waits
// on the network.
struct Presence::Shared : std::enable_shared_from_this<Presence::Shared> {
  explicit Shared(PresenceParts p)
      : parts(std::move(p)), tokens(vok_server::access::Tokens::in_store(parts.store)) {}

  PresenceParts parts;
  vok_server::access::Tokens tokens;
  vok_os::sync::Mutex<> op_lock;
  // The host was let go (under op_lock): an open that comes after has nothing to serve.
  bool released = false;
  mutable std::mutex state_lock;
  PresenceState state = Idle{};
  mutable std::mutex error_lock;
  std::optional<std::string> last_error;
  mutable std::mutex reach_lock;
  std::optional<Reach> last_reach;
  std::mutex heartbeat_lock;
  std::optional<CancelToken> heartbeat_task;
  std::mutex maintain_lock;
  std::optional<CancelToken> maintain_task;

  void set_state(PresenceState s) {
    std::lock_guard lock(state_lock);
    state = std::move(s);
  }
  PresenceState get_state() const {
    std::lock_guard lock(state_lock);
    return state;
  }
  void set_error(std::optional<std::string> e) {
    std::lock_guard lock(error_lock);
    last_error = std::move(e);
  }
  std::optional<Reach> get_reach() const {
    std::lock_guard lock(reach_lock);
    return last_reach;
  }
  void set_reach(std::optional<Reach> r) {
    std::lock_guard lock(reach_lock);
    last_reach = std::move(r);
  }

  // A reach without pinned data, as with an exposure, sends only the origin; addresses and the key
  // hash keep their defaults.
  RuntimeRouteInput route_input(const Reach& reach) const {
    RuntimeRouteInput input{.name = parts.name, .origin = reach.first};
    if (reach.pinned) {
      input.addresses = reach.pinned->urls;
      input.tls_key_sha256 = reach.pinned->tls_key_sha256;
    }
    for (const auto c : kCapabilities) input.capabilities.emplace_back(c);
    return input;
  }

  // Replaces the task in `slot` with a new thread running `body` with its own token.
  template <class Body>
  void replace_task(std::mutex& lock, std::optional<CancelToken>& slot, Body body) {
    std::lock_guard hold(lock);
    if (slot) slot->cancel();
    CancelToken token;
    slot = token;
    // The thread owns a shared_ptr to this object, so the reference passed to the body stays valid
    // after the Presence itself is gone.
    std::thread([self = shared_from_this(), token, body = std::move(body)]() mutable {
      body(*self, token);
    }).detach();
  }

  static void cancel_task(std::mutex& lock, std::optional<CancelToken>& slot) {
    std::lock_guard hold(lock);
    if (slot) slot->cancel();
    slot.reset();
  }

  // Binds the signed-in account: start the listener, learn its reach, register the route, then
  // start the heartbeat. It succeeds without doing anything when there is no registry, no subject,
  // or the subject is already bound.
  MobileResult<void> connect(const CancelToken& cancel) {
    auto guard = op_lock.lock(cancel);
    if (!guard) return std::unexpected(MobileError("mobile continuity was stopped"));
    if (!parts.registry) return {};
    const auto subject = parts.credentials->subject();
    if (!subject) return {};
    const PresenceState now = get_state();
    std::optional<std::string> previous;
    if (const auto* bound = std::get_if<Bound>(&now)) {
      if (bound->subject == *subject) return {};
      previous = bound->subject;
    } else if (const auto* failed = std::get_if<Failed>(&now)) {
      // A failed attempt keeps its subject here, so a retry for the same account revokes nothing,
      // while a switch to another one still does.
      previous = failed->subject;
    }
    if (previous && *previous != *subject) {
      auto revoked = parts.listener->revoke_clients();
      parts.listener->stop();
      // The state is left as it was, so the next attempt still sees the old subject and comes
      // through here again. The listener is already stopped by then.
      if (!revoked) return revoked;
    }
    set_state(Connecting{});
    if (auto started = parts.listener->start(parts.route_id, *subject); !started) {
      set_error(started.error().message());
      // No subject is kept, because no listener came up: a heartbeat then finds nothing bound and
      // leaves the recovery to connect.
      set_state(Failed{std::nullopt});
      return started;
    }
    // From here on the listener runs, so the failure keeps the subject. A later heartbeat can
    // register the route and turn the state back to Bound.
    auto fail = [&](std::string message) -> MobileResult<void> {
      set_error(message);
      set_state(Failed{*subject});
      return std::unexpected(MobileError(std::move(message)));
    };
    auto reach = parts.listener->reach();
    if (!reach) return fail(reach.error().message());
    auto token = parts.credentials->access_token(cancel);
    if (!token) return fail(token.error().message());
    if (auto registered = parts.registry->register_route(*token, route_input(*reach), cancel);
        !registered)
      return fail(registered.error().message());
    set_reach(std::move(*reach));
    set_state(Bound{*subject});
    set_error(std::nullopt);
    // Runs while op_lock is held, which is fine because the new thread sleeps a whole interval
    // before it asks for that lock.
    start_heartbeat();
    return {};
  }

  // One beat for a subject that is Bound, or Failed with a known subject; in other states it
  // succeeds and sends nothing. A beat that works turns Failed back into Bound.
  MobileResult<void> heartbeat_once(const CancelToken& cancel) {
    auto guard = op_lock.lock(cancel);
    if (!guard) return std::unexpected(MobileError("mobile continuity was stopped"));
    if (!parts.registry) return {};
    const auto subject = parts.credentials->subject();
    if (!subject) return {};
    const PresenceState now = get_state();
    std::optional<std::string> bound;
    if (const auto* b = std::get_if<Bound>(&now)) bound = b->subject;
    if (const auto* f = std::get_if<Failed>(&now)) bound = f->subject;
    if (!bound) return {};
    auto fail = [&](std::string message) -> MobileResult<void> {
      set_error(message);
      set_state(Failed{*bound});
      return std::unexpected(MobileError(std::move(message)));
    };
    // The failure is recorded under the old subject, not the new one. The next connect then sees
    // the difference and revokes the old account's clients.
    if (*subject != *bound) return fail(std::string(kAccountChanged));
    auto reach = parts.listener->reach();
    if (!reach) return fail(reach.error().message());
    auto token = parts.credentials->access_token(cancel);
    // Without a token only the error is noted and the state stays as it is, unlike the failures
    // around it, which go through fail.
    if (!token) {
      set_error(token.error().message());
      return std::unexpected(std::move(token).error());
    }
    const RuntimeRouteInput input = route_input(*reach);
    RegistryResult<void> sent;
    // An unchanged reach needs only a light heartbeat. A changed one, or none recorded yet, needs
    // a full registration so that the directory learns the new addresses.
    if (get_reach() == *reach) {
      sent = parts.registry->heartbeat(*token, cancel);
      // The directory no longer knows the route, so it is registered anew within the same beat.
      if (!sent && sent.error().status == 404 && sent.error().code == "not_found")
        sent = parts.registry->register_route(*token, input, cancel);
    } else {
      sent = parts.registry->register_route(*token, input, cancel);
    }
    if (!sent) return fail(sent.error().message());
    set_reach(std::move(*reach));
    set_state(Bound{*bound});
    set_error(std::nullopt);
    return {};
  }

  void start_heartbeat() {
    const auto interval = parts.heartbeat_interval;
    replace_task(heartbeat_lock, heartbeat_task, [interval](Shared& self, CancelToken token) {
      for (;;) {
        // sleep_for returns true when the token was cancelled, which ends the thread without
        // waiting out the interval.
        if (token.sleep_for(interval)) return;
        if (auto pass = self.heartbeat_once(token); !pass && !token.cancelled())
          detail::report("mobile continuity", pass.error().message());
      }
    });
  }

  // Retries connect in the background until it succeeds, the account signs out or the task is
  // cancelled. After a success the heartbeat that connect started carries on.
  void maintain() {
    if (!parts.config || !parts.credentials->subject()) return;
    replace_task(maintain_lock, maintain_task, [](Shared& self, CancelToken token) {
      auto delay = self.parts.retry_delay;
      for (;;) {
        if (token.cancelled() || !self.parts.credentials->subject()) return;
        auto connected = self.connect(token);
        if (connected || token.cancelled()) return;
        detail::report("mobile continuity", connected.error().message());
        if (token.sleep_for(delay)) return;
        // The wait doubles up to the longest one: starting from 1 second with a limit of 10, the
        // waits are 1, 2, 4, 8, 10, 10.
        delay = std::min(delay * 2, self.parts.longest_retry);
      }
    });
  }

  // Serves local clients while nobody is signed in; with a subject, connect starts the listener
  // instead. A failure is only reported.
  void open() {
    auto guard = op_lock.lock(CancelToken::never());
    if (released || parts.credentials->subject()) return;
    if (auto opened = parts.listener->open(parts.route_id); !opened)
      detail::report("iPhone access", opened.error().message());
  }

  // Lets the host go but keeps the pairings, the owner record and the registered route; disconnect
  // is the one that gives those up.
  void release_host() {
    // The tasks are cancelled before waiting for op_lock, so one queued for the lock gives up and
    // one in the middle of a request can end early.
    cancel_task(heartbeat_lock, heartbeat_task);
    cancel_task(maintain_lock, maintain_task);
    auto guard = op_lock.lock(CancelToken::never());
    released = true;
    parts.listener->detach_host();
    set_reach(std::nullopt);
    set_state(Idle{});
  }

  // Unbinds the account: stops the listener, revokes the clients, asks the directory to remove the
  // route and opens the listener for local use again. Failures are reported but do not end the
  // sequence, so the later steps still run.
  void disconnect() {
    cancel_task(heartbeat_lock, heartbeat_task);
    cancel_task(maintain_lock, maintain_task);
    auto guard = op_lock.lock(CancelToken::never());
    set_state(Disconnecting{});
    parts.listener->stop();
    if (auto revoked = parts.listener->revoke_clients(); !revoked)
      detail::report("revoking mobile clients", revoked.error().message());
    set_reach(std::nullopt);
    set_state(Idle{});
    set_error(std::nullopt);
    if (parts.registry) {
      // Removing the route needs a token of the account, so without one the request is not made. A
      // 404 with not_found counts as removed.
      if (auto token = parts.credentials->access_token(CancelToken::never())) {
        auto removed = parts.registry->remove(*token, CancelToken::never());
        if (!removed && !(removed.error().status == 404 && removed.error().code == "not_found"))
          detail::report("removing mobile route", removed.error().message());
      }
    }
    if (auto opened = parts.listener->open(parts.route_id); !opened)
      detail::report("iPhone access", opened.error().message());
  }
};

Presence::Presence(PresenceParts parts) : shared_(std::make_shared<Shared>(std::move(parts))) {}

// A bad configuration does not fail this call. Its message is kept for error(), a DisabledListener
// stands in, and without a registry connect and the heartbeat do nothing. Failures in making the
// verifier, the route id or the URLs do fail it.
MobileResult<Presence> Presence::create(PresenceInputs inputs) {
  PresenceParts parts;
  parts.store = inputs.store;
  parts.credentials = std::move(inputs.credentials);
  auto tokens = vok_server::access::Tokens::in_store(inputs.store);
  auto config = presence_config(inputs.env, inputs.audience);
  if (config) {
    parts.config = std::move(*config);
    // The account pairing assertions are issued by the API's origin, their keys under it.
    const std::string issuer = parts.config->api_url.origin();
    auto keys = vok_net::Url::join(parts.config->api_url, "/v1/runtime-pairing/jwks");
    if (!keys) return std::unexpected(MobileError(keys.error()));
    auto verifier = vok_account::pairing::RuntimePairingVerifier::make(issuer, keys->href());
    if (!verifier)
      return std::unexpected(
          MobileError(std::string(vok_account::pairing::message(verifier.error()))));
    parts.listener =
        std::make_shared<RuntimeListener>(tokens, inputs.store, parts.config->exposure,
                                          inputs.front, std::move(*verifier), inputs.sign_in);
  } else {
    parts.config_error = config.error().message();
    parts.listener = std::make_shared<DisabledListener>(tokens, inputs.store / kOwnerFile);
  }
  // Settled before the registry is made, whose URL contains the id.
  parts.route_id = VOK_TRY(settle_route_id(inputs.store));
  if (parts.config) {
    auto url = vok_net::Url::join(parts.config->api_url, "/v1/runtime-routes/" + parts.route_id);
    if (!url) return std::unexpected(MobileError(url.error()));
    parts.registry =
        std::make_shared<CloudRegistry>(parts.route_id, std::move(*url), directory_client());
  }
  parts.name = display_name(std::move(inputs.computer_name));
  return Presence(std::move(parts));
}

void Presence::attach_host(vok_server::ServedHost host) {
  {
    auto guard = shared_->op_lock.lock(CancelToken::never());
    // Cleared under op_lock, and before the thread below starts, so that open does not take an
    // earlier release for the current state.
    shared_->released = false;
  }
  shared_->parts.listener->attach_host(std::move(host));
  // open may wait for op_lock behind a slow request, so it runs on its own thread, after the host
  // is in place for the listener to find.
  std::thread([self = shared_] { self->open(); }).detach();
}

void Presence::release_host() {
  shared_->release_host();
}

MobileResult<void> Presence::connect() {
  return shared_->connect(CancelToken::never());
}

void Presence::maintain() {
  shared_->maintain();
}

void Presence::start_heartbeat() {
  shared_->start_heartbeat();
}

MobileResult<void> Presence::heartbeat_once() {
  return shared_->heartbeat_once(CancelToken::never());
}

void Presence::open() {
  shared_->open();
}

void Presence::disconnect() {
  shared_->disconnect();
}

RuntimeRouteInput Presence::route_input(const Reach& reach) const {
  return shared_->route_input(reach);
}

// The latest run-time error comes first. The configuration error, which does not change after
// creation, shows only when there is none.
std::optional<std::string> Presence::error() const {
  {
    std::lock_guard lock(shared_->error_lock);
    if (shared_->last_error) return shared_->last_error;
  }
  return shared_->parts.config_error;
}

// Gives JSON null, not an error, when there is nothing to show: nobody signed in, no listener to
// reach, or a reach without a pinned key, as with an exposure.
MobileResult<json::Value> Presence::phone_qr() {
  if (!shared_->parts.credentials->subject()) return json::Value(nullptr);
  auto reach = shared_->parts.listener->reach();
  if (!reach || !reach->pinned) return json::Value(nullptr);
  // The 600 seconds must match those added to the expiry below, or the time shown would not fit
  // the code. 7,776,000 seconds are 90 days.
  auto code = shared_->tokens.external_client_pair_code(
      "QR code", std::chrono::seconds(600), std::chrono::seconds(7'776'000), std::nullopt);
  if (!code) return std::unexpected(MobileError(code.error().message()));
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return std::unexpected(MobileError("the system clock is before 1970"));
  const std::string svg = VOK_TRY(qr_svg(pairing_text(*reach->pinned, *code)));
  // Milliseconds since 1970. The check above for a clock before that year keeps the cast to an
  // unsigned number from wrapping.
  const auto expires =
      std::chrono::duration_cast<std::chrono::milliseconds>(now + std::chrono::seconds(600));
  auto written = json::to_value(
      PhoneCode{.svg = svg, .expires_at = static_cast<std::uint64_t>(expires.count())},
      json::InvalidUtf8::replace);
  if (!written) return std::unexpected(MobileError(written.error().message()));
  return std::move(*written);
}

VOK_JSON_CODEC_FROM(PhoneCode, records::kPhoneCode)

const std::string& Presence::route_id() const {
  return shared_->parts.route_id;
}

const std::string& Presence::name() const {
  return shared_->parts.name;
}

// Returns a copy, which may be out of date as soon as another thread moves the state on.
PresenceState Presence::state() const {
  return shared_->get_state();
}

}  // namespace vok_mobile
