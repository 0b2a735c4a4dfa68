// The notifier (notifier.hpp): push devices, the in-view table, the key pair in the store
// folder's key file, sending one message, and the passes.
#include "notifier.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "vok_connect/secrets/file_secrets.hpp"
#include "vok_connect/secrets/secrets.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/time/now.hpp"
#include "vok_interact/attention/attention.hpp"
#include "vok_net/http/client.hpp"
#include "vok_net/http/status_text.hpp"
#include "vok_os/env.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_host::notify {

namespace json = vok_core::json;

namespace {

using vok_core::time::now_ms;

constexpr std::string_view kTarget = "vok_host::notify";
// The separator is a space, U+203A and a space. signed_in and sign_out split token names on it, so
// a name without it is not treated as a device signed in with a code.
constexpr std::string_view kDeviceSeparator = " \u203a ";

constexpr json::Policy kDevicePolicy{};
// The stored form of a device record. Both add, which writes it, and devices, which reads it back,
// go through these names, so renaming one cuts off records already saved.
constexpr auto kDevice = json::record<Device>(
    "struct Device", kDevicePolicy, json::field("endpoint", &Device::endpoint),
    json::field("p256dh", &Device::p256dh), json::field("auth", &Device::auth),
    json::field("name", &Device::name), json::field("added_ms", &Device::added_ms),
    json::field("by", &Device::by), json::field("origin", &Device::origin));

// Gives an empty string for a non-object, a missing key or a value that is not text, so callers
// need only one emptiness check.
std::string text_at(const Value& v, std::string_view key) {
  if (!v.is_object()) return {};
  const auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first `n` characters (code points) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size() && chars < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the width of the character: for "aé" with n = 2, i goes from 0 to
    // 1 and then to 3. The min on the next line keeps a sequence cut short at the end from running
    // past the text.
    std::size_t width = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    i = std::min(text.size(), i + width);
    ++chars;
  }
  return std::string(text.substr(0, i));
}

// The encrypted payload. Urgency is left out because it travels as a request header in send.
Value message_json(const Message& m) {
  Value out = Value::object();
  out["id"] = m.id;
  out["title"] = m.title;
  out["body"] = m.body;
  out["tag"] = m.tag;
  return out;
}

}  // namespace

VOK_JSON_CODEC_FROM(Device, kDevice)

std::string mark(std::string_view notice, std::string_view device) {
  // For notice "n1" and device "d7" this gives "n1@d7". plan looks up the same text that look
  // records after a send, so both must build it here or a delivered notice would be chosen again
  // on the next pass.
  return fmt::format("{}@{}", notice, device);
}

}  // namespace vok_host::notify

namespace vok_host {

// Reads a wait in milliseconds: "250" gives 250 ms and "0" no wait at all. Missing text, an empty
// one, a sign other than one leading plus, trailing characters such as "5s", or a number too large
// for 64 bits all give the default of 60 seconds.
std::chrono::milliseconds push_wait_from(std::optional<std::string_view> text) {
  constexpr std::chrono::milliseconds kDefault{60'000};
  if (!text) return kDefault;
  std::string_view t = *text;
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return kDefault;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size()) return kDefault;
  // A wait beyond what the clock counts is as good as for ever.
  constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The clamp comes before the cast because a value above the signed maximum would otherwise turn
  // into a negative wait.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(value, kMost)));
}

}  // namespace vok_host

namespace vok_host::notify {

namespace {

// The whole file; none when it does not exist.
Result<std::optional<std::string>> read_key_text(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a normal answer, which tells keys_in_file to make the key. Any other
    // failure is an error, so an unreadable key file is not taken for an absent one.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(fmt::format("cannot read {}: {}", file.string(), std::strerror(errno)));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The reason is copied before close, which may change errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      return fail(fmt::format("cannot read {}: {}", file.string(), why));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

// `text` as the new file `file`, created exclusively and owner-only; EEXIST when it exists.
int write_new(const std::filesystem::path& file, std::string_view text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes no bytes sets no errno, so it is reported as EIO instead of being tried
      // for ever. The partly written file is removed in either case.
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(file.c_str());
      return error;
    }
    // A write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(file.c_str());
    return error;
  }
  return 0;
}

// `text` made the file `file`, owner-only, if no file is there yet: written under a hidden name
// created exclusively, then linked to `file`, which fails when it exists, so another process
// that finds the file finds it whole (where the file system has no links, `file` itself is
// created exclusively and written). False when another process made it first.
Result<bool> create_key_file(const std::filesystem::path& file, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail(fmt::format("cannot make {}: {}", file.parent_path().string(), ec.message()));
  // The temporary file lies in the same folder because a hard link cannot cross file systems. The
  // random part of its name keeps two processes from choosing the same one.
  const std::filesystem::path temp =
      file.parent_path() /
      fmt::format(".{}.{}.tmp", file.filename().string(), vok_core::ids::random_uuid());
  int error = write_new(temp, text);
  if (error != 0)
    return fail(fmt::format("cannot write {}: {}", temp.string(), std::strerror(error)));
  // A link fails with EEXIST when the target is there, where a rename would replace it and with it
  // a key another process may already be using. The temporary name is dropped whether or not the
  // link worked.
  error = ::link(temp.c_str(), file.c_str()) == 0 ? 0 : errno;
  ::unlink(temp.c_str());
  if (error == EPERM || error == EOPNOTSUPP || error == ENOSYS) error = write_new(file, text);
  if (error == 0) return true;
  if (error == EEXIST) return false;
  return fail(fmt::format("cannot write {}: {}", file.string(), std::strerror(error)));
}

}  // namespace

// Looks in three places in order: the file, then the key `earlier` offers, then a newly generated
// pair. What comes from the last two is written to the file before it is used, so a later start
// reads the same key.
Result<push::Keys> keys_in_file(const std::filesystem::path& file,
                                const std::function<std::optional<std::string>()>& earlier) {
  std::optional<std::string> text = VOK_TRY(read_key_text(file));
  if (!text) {
    std::optional<std::string> made = earlier ? earlier() : std::nullopt;
    if (!made) {
      auto generated = push::Keys::generate();
      if (!generated) return fail(generated.error());
      made = generated->text();
    }
    // The file's text ends in a newline while the text kept in memory does not, so Keys::from_text
    // has to accept both forms.
    if (VOK_TRY(create_key_file(file, *made + "\n"))) {
      text = std::move(made);
    } else {
      // Another process made it first: its key is the one both use.
      text = VOK_TRY(read_key_text(file));
      if (!text) return fail(fmt::format("the push key in {} is not usable", file.string()));
    }
  }
  auto keys = push::Keys::from_text(*text, file.string());
  if (!keys) return fail(keys.error());
  return std::move(*keys);
}

// Picks the (device index, notice index) pairs to send now and touches no state. `waiting` says
// that something held back may become due later, which makes the caller look again. Notices that
// are too old, already marked or older than the device do not set it, so they alone keep no pass
// going.
Plan plan(const std::vector<Device>& devices, const std::vector<Notice>& notices,
          const std::set<std::string, std::less<>>& marks,
          const std::map<std::string, std::uint64_t, std::less<>>& in_view, std::uint64_t now,
          std::uint64_t wait_ms) {
  Plan out;
  if (notices.empty()) return out;
  std::vector<std::string> ids;
  ids.reserve(devices.size());
  for (const auto& d : devices) ids.push_back(d.id());
  for (std::size_t n = 0; n < notices.size(); ++n) {
    const Notice& notice = notices[n];
    // A notice stamped later than `now`, as after a clock change, counts as age 0; the unsigned
    // subtraction would otherwise wrap to a huge age and drop it as expired.
    const std::uint64_t age = now > notice.at_ms ? now - notice.at_ms : 0;
    if (age > kNoticeLifeMs) continue;
    // With a wait of 60000, a notice raised at 100000 is held back at 130000 (age 30000) and
    // becomes due at 160000 (age 60000).
    if (age < wait_ms) {
      out.waiting = true;
      continue;
    }
    for (std::size_t d = 0; d < devices.size(); ++d) {
      // A device gets no notice raised before it subscribed, so turning notifications on does not
      // bring a burst of old ones.
      if (devices[d].added_ms > notice.at_ms) continue;
      if (marks.contains(mark(notice.id, ids[d]))) continue;
      // An entry counts only while its deadline is still ahead. The notice is put off for this
      // device, not dropped: if it is still open once the person stops looking, a later pass sends
      // it.
      if (const auto seen = in_view.find(ids[d]); seen != in_view.end() && seen->second > now) {
        out.waiting = true;
        continue;
      }
      out.pairs.emplace_back(d, n);
    }
  }
  return out;
}

Notifier::Notifier(vok_sdk::EngineHandle engine,
                   std::shared_ptr<vok_connect::secrets::Secrets> secrets, PushSettings settings)
    : engine_(std::move(engine)), secrets_(std::move(secrets)), settings_(std::move(settings)) {
  // Built from the members, not the parameters, which the initializer list has already moved from.
  native_ = std::make_unique<native_push::NativePush>(engine_->store(), secrets_, settings_.native);
}

Notifier::~Notifier() {
  // Cancelling ends the look task's sleep and is passed to its sends, so the wait for that task in
  // the destruction of looks_ stays short.
  stop_.cancel();
  // looks_ is destroyed first (declared last): it waits for the look task to end.
}

void Notifier::use_tokens(vok_server::access::Tokens tokens) {
  std::lock_guard lock(once_mutex_);
  // The first tokens given stay; later calls change nothing.
  if (!tokens_) tokens_ = std::move(tokens);
}

// Loads the key pair once, on first need, and answers from memory afterwards. The lock is held
// through the file work, so two first callers cannot both load.
std::optional<push::Keys> Notifier::keys() {
  std::lock_guard lock(once_mutex_);
  if (keys_loaded_) return keys_;
  // Set before the load, so a failed one is not tried again by this object: later calls answer
  // none without another warning.
  keys_loaded_ = true;
  bool moved = false;
  auto loaded =
      keys_in_file(engine_->store()->root() / kKeyFile, [&]() -> std::optional<std::string> {
        auto kept = secret_store_key();
        moved = kept.has_value();
        return kept;
      });
  // Returning here leaves the secret store's copy in place; it is removed only after the key file
  // has been written or read.
  if (!loaded) {
    vok_os::log::warn(kTarget, fmt::format("no push key: {}", loaded.error().message()));
    return std::nullopt;
  }
  // The key the secret store held is in the file now: it is kept in one place only.
  if (moved)
    if (auto removed = secrets_->remove(kKeySecret); !removed)
      vok_os::log::warn(kTarget, fmt::format("the push key stays in the secret store too: {}",
                                             removed.error().message()));
  keys_ = std::move(*loaded);
  return keys_;
}

// Offers a key kept in the secret store so that it can move to the key file. It runs inside
// keys(), under once_mutex_, and may set secrets_. Each way out without a usable key gives none,
// after which keys_in_file generates a new pair.
std::optional<std::string> Notifier::secret_store_key() {
  if (!secrets_) {
    // No secret store was given and none was ever written here: nothing to move.
    std::error_code ec;
    const auto root = engine_->store()->root();
    // The file is looked for first, so that a store without one is not opened just to find
    // nothing. A failed check counts as no file.
    if (!std::filesystem::exists(root / "secrets.enc", ec)) return std::nullopt;
    auto opened = vok_connect::secrets::FileSecrets::in_store(root);
    if (!opened) {
      vok_os::log::warn(kTarget,
                        fmt::format("no earlier push key read: {}", opened.error().message()));
      return std::nullopt;
    }
    secrets_ = std::move(*opened);
  }
  auto stored = secrets_->get(kKeySecret);
  if (!stored) {
    vok_os::log::warn(kTarget,
                      fmt::format("no earlier push key read: {}", stored.error().message()));
    return std::nullopt;
  }
  // Text that does not parse as a key is treated as no key, so it is not copied into the key file.
  if (!*stored || !push::Keys::from_text(**stored, kKeySecret)) return std::nullopt;
  return std::move(*stored);
}

std::optional<std::string> Notifier::public_key() {
  auto k = keys();
  if (!k) return std::nullopt;
  return k->public_key();
}

// A failed listing gives an empty list, and a record that does not decode is skipped without
// hiding the others.
std::vector<Device> Notifier::devices() {
  std::vector<Device> out;
  const auto listed = engine_->store()->records().list(kDeviceKind, "");
  if (!listed) return out;
  for (const auto& v : *listed)
    if (auto d = json::from_value<Device>(v)) out.push_back(std::move(*d));
  return out;
}

// Stores a browser's subscription under an id derived from its endpoint, so subscribing again
// replaces the record. The answer is true when stored, false when a renewal is turned down because
// the device was removed recently, and an error when the subscription cannot be used.
Result<bool> Notifier::add(const Value& subscription, std::string_view name, std::string_view by,
                           std::string_view origin, bool renew) {
  const std::string endpoint = text_at(subscription, "endpoint");
  if (!push::known_service(endpoint))
    return fail("this browser's push service is not one VOK sends to");
  const Value keys_of =
      subscription.is_object() && subscription.contains("keys") ? subscription.at("keys") : Value();
  const std::string p256dh = text_at(keys_of, "p256dh");
  const std::string auth = text_at(keys_of, "auth");
  if (p256dh.empty() || auth.empty()) return fail("the subscription has no keys");
  const std::string id = push::device_id(endpoint);
  const auto records = engine_->store()->records();
  const std::uint64_t now = now_ms();
  if (const auto removed = records.get(kRemovedKind, id); removed && *removed) {
    // A mark without a readable time counts as made now, so its age is 0 and a renewal is still
    // turned down.
    std::uint64_t at = now;
    if (const auto a = (*removed)->find("at_ms"); a != (*removed)->end() && a->is_number_unsigned())
      at = a->get<std::uint64_t>();
    const std::uint64_t age = now > at ? now - at : 0;
    // Only a renewal is held back by the mark. Without `renew` the subscription goes ahead and the
    // mark is cleared.
    if (age <= kRemovedForMs && renew) return false;
    (void)records.remove(kRemovedKind, id);  // a failed removal leaves a stale mark only
  }
  // A known device keeps its first time. plan skips notices older than added_ms, so a new time on
  // each renewal would make it miss notices still waiting.
  std::optional<std::uint64_t> added;
  auto stored = devices();
  for (const auto& d : stored)
    if (d.id() == id) added = d.added_ms;
  if (!added && by != "local") {
    // One credential cannot take every place: its oldest subscriptions make room for its new.
    std::vector<const Device*> its;
    for (const auto& d : stored)
      if (d.by == by) its.push_back(&d);
    std::ranges::sort(its, {}, &Device::added_ms);
    std::set<std::string> replaced;
    // Frees enough places for the new device as well: with a limit of 3 and 5 held, i runs over 0,
    // 1 and 2, which leaves 2 and the new one makes 3. remove_id also leaves a removal mark, so a
    // renewal from a replaced device is turned down for a while.
    for (std::size_t i = 0; i + kMostPerCredential <= its.size(); ++i) {
      (void)remove_id(its[i]->id());  // a removal that failed leaves the older one counted
      replaced.insert(its[i]->id());
    }
    // The pointers in `its` point into `stored`, so this erase has to come after their last use.
    // It also keeps the total below from counting the replaced devices.
    std::erase_if(stored, [&](const Device& d) { return replaced.contains(d.id()); });
  }
  if (!added && stored.size() >= kMostDevices)
    return fail(
        fmt::format("{} devices get notifications already; turn one off first", kMostDevices));
  const Device device{.endpoint = endpoint,
                      .p256dh = p256dh,
                      .auth = auth,
                      .name = first_chars(vok_core::text::trim_ascii(name), kNameChars),
                      .added_ms = added.value_or(now),
                      .by = std::string(by),
                      .origin = std::string(origin)};
  auto value = json::to_value(device);
  if (!value) return fail(value.error().message());
  if (auto put = records.put(kDeviceKind, id, "", *value); !put) return fail(put.error().message());
  return true;
}

bool Notifier::remove(std::string_view endpoint) {
  return remove_id(push::device_id(endpoint));
}

// The mark is written even when no such device is stored; add reads it to turn down renewals. The
// answer is true only when a record was really removed.
bool Notifier::remove_id(std::string_view id) {
  const auto records = engine_->store()->records();
  Value mark_of = Value::object();
  mark_of["at_ms"] = now_ms();
  (void)records.put(kRemovedKind, id, "", mark_of);  // the removal stands without its mark
  const auto removed = records.remove(kDeviceKind, id);
  return removed && *removed;
}

std::vector<ListedDevice> Notifier::listed() {
  std::vector<ListedDevice> out;
  for (const auto& d : devices())
    out.push_back({.name = d.name, .added_ms = d.added_ms, .id = d.id()});
  return out;
}

// Visibility is kept as a deadline, so a page that closes without saying so stops counting after
// kInViewMs. A page that stays visible has to report again before then.
void Notifier::in_view(std::string_view endpoint, bool visible) {
  const std::string id = push::device_id(endpoint);
  std::lock_guard lock(view_mutex_);
  if (visible)
    in_view_.insert_or_assign(id, now_ms() + kInViewMs);
  else if (const auto it = in_view_.find(id); it != in_view_.end())
    in_view_.erase(it);
}

std::vector<SignedInDevice> Notifier::signed_in() {
  std::vector<SignedInDevice> out;
  std::optional<vok_server::access::Tokens> tokens;
  {
    // Copied under the lock so that listing the tokens does not hold up other users of
    // once_mutex_.
    std::lock_guard lock(once_mutex_);
    tokens = tokens_;
  }
  if (!tokens) return out;
  const auto stored = devices();
  const auto listed = tokens->list();
  if (!listed) return out;
  for (const auto& info : *listed) {
    // The device is the part after the last separator: "a › b › c" gives "c". The position is used
    // only after the check that a separator exists.
    const auto last = info.name.rfind(kDeviceSeparator);
    if (info.name.find(kDeviceSeparator) == std::string::npos) continue;
    bool notified = false;
    for (const auto& d : stored) notified = notified || d.by == info.name;
    out.push_back({.name = info.name,
                   .device = info.name.substr(last + kDeviceSeparator.size()),
                   .created_ms = info.created_ms,
                   .expires_ms = info.expires_ms,
                   .notified = notified});
  }
  return out;
}

Result<bool> Notifier::sign_out(std::string_view name) {
  std::optional<vok_server::access::Tokens> tokens;
  {
    std::lock_guard lock(once_mutex_);
    tokens = tokens_;
  }
  if (!tokens) return fail("devices sign in only where the runtime keeps tokens");
  if (name.find(kDeviceSeparator) == std::string_view::npos)
    return fail("only a device signed in with a code is signed out here");
  // The separator is part of the prefix, so signing out "a › b" also takes the devices of "a › b ›
  // c" but not those of "a › b2".
  const std::string below = std::string(name) + std::string(kDeviceSeparator);
  const auto records = engine_->store()->records();
  for (const auto& d : devices())
    if (d.by == name || d.by.starts_with(below)) (void)records.remove(kDeviceKind, d.id());
  const auto revoked = tokens->revoke(name);
  if (!revoked) return fail(revoked.error().message());
  return *revoked;
}

// Encrypts one message for one device and posts it. The kind of the answer decides what look does
// next: delivered and failed are marked and not tried again, later is tried on another pass, and
// gone removes the device.
Sent Notifier::send(const Device& device, const Message& message) {
  const auto k = keys();
  if (!k) return {Sent::Kind::failed, "no push key"};
  if (!push::known_service(device.endpoint))
    return {Sent::Kind::failed, "not a known push service"};
  const std::string plaintext = json::dump(message_json(message));
  auto body = push::seal(device.p256dh, device.auth, plaintext);
  if (!body) return {Sent::Kind::failed, body.error()};
  const std::string subject =
      device.origin.starts_with("https://") ? device.origin : settings_.contact;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  auto authorization =
      k->authorization(device.endpoint, subject, secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
  if (!authorization) return {Sent::Kind::failed, authorization.error()};

  // Redirects are not followed, so a 3xx answer ends as failed below. Only public addresses are
  // allowed unless the settings pin some, in which case any address is accepted.
  vok_net::http::ClientOptions options{
      .connect_timeout = std::chrono::seconds(10),
      .idle_timeout = std::nullopt,
      .timeout = std::chrono::seconds(20),
      .addresses = settings_.pinned.empty() ? vok_net::http::Addresses::public_only
                                            : vok_net::http::Addresses::any,
      .redirects = vok_net::http::Redirects::returned,
      .schemes = vok_net::http::Schemes::https_only,
      .ca_file = settings_.ca_file,
      .pinned = settings_.pinned,
  };
  const vok_net::http::Client client(std::move(options));
  // The TTL lets the push service hold the message for 86400 seconds, one day. The Topic comes
  // from the notice's id, so a repeat replaces an undelivered earlier copy at the service.
  vok_net::http::Request request{
      .method = vok_net::http::Method::post,
      .url = device.endpoint,
      .headers = {{"Authorization", std::move(*authorization), true},
                  {"Content-Encoding", "aes128gcm"},
                  {"Content-Type", "application/octet-stream"},
                  {"TTL", "86400"},
                  {"Urgency", message.urgent ? "high" : "normal"},
                  {"Topic", push::topic(message.id)}},
      .body = std::move(*body),
      .timeout = std::nullopt,
  };
  auto answer = client.send(std::move(request), stop_);
  // No answer at all, such as a timeout or a lost connection, is taken as passing.
  if (!answer) return {Sent::Kind::later, answer.error().text()};
  const std::uint16_t status = answer->status();
  if (status >= 200 && status < 300) return {Sent::Kind::delivered, {}};
  // These two statuses mean that the subscription no longer exists.
  if (status == 404 || status == 410) return {Sent::Kind::gone, {}};
  const std::string text =
      fmt::format("the push service answered {}", vok_net::http::status_text(status));
  if (status == 429 || (status >= 500 && status < 600)) return {Sent::Kind::later, text};
  return {Sent::Kind::failed, text};
}

// One pass over the open notices: the native devices, then the Web Push ones. Returns whether
// another pass is needed.
bool Notifier::look(const std::vector<Notice>& notices) {
  std::optional<vok_server::access::Tokens> tokens;
  {
    std::lock_guard lock(once_mutex_);
    tokens = tokens_;
  }
  // The native relay first; its failure is a warning and the Web Push pass goes on.
  bool native_again = false;
  {
    std::vector<native_push::OpenNotice> open;
    open.reserve(notices.size());
    for (const auto& n : notices) open.push_back({n.id, n.tag, n.at_ms, n.question});
    auto pass = native_->look(open, tokens, static_cast<std::uint64_t>(wait().count()), stop_);
    if (pass) {
      native_again = *pass;
    } else {
      vok_os::log::warn(kTarget, "native notification delivery storage unavailable");
    }
  }
  // Stays empty when there are no tokens or they cannot be listed, which differs from an empty set
  // of names: without a list no device is dropped.
  std::optional<std::set<std::string, std::less<>>> names;
  if (tokens) {
    if (const auto listed = tokens->list()) {
      names.emplace();
      for (const auto& info : *listed) names->insert(info.name);
    }
  }
  const auto records = engine_->store()->records();
  std::vector<Device> devices_now;
  for (auto& d : devices()) {
    if (names && !names->contains(d.by)) {
      (void)records.remove(kDeviceKind, d.id());  // its token is gone; so is the device
      continue;
    }
    devices_now.push_back(std::move(d));
  }
  // Copied so that view_mutex_ is not held during the sends, and in_view can go on updating the
  // table.
  std::map<std::string, std::uint64_t, std::less<>> view;
  {
    std::lock_guard lock(view_mutex_);
    view = in_view_;
  }
  const auto marks = vok_interact::attention::notified(*engine_);
  const std::uint64_t now = now_ms();
  const auto wait_ms = static_cast<std::uint64_t>(wait().count());
  const Plan chosen = plan(devices_now, notices, marks, view, now, wait_ms);
  bool again = chosen.waiting || native_again;
  // The pairs are indexes into devices_now and notices, so neither may change while this loop
  // runs.
  for (const auto& [d, n] : chosen.pairs) {
    // A single send may take up to its 20 second timeout, so the stop is checked before each one.
    // What was not sent has no mark.
    if (stop_.cancelled()) return again;
    const Device& device = devices_now[d];
    const Notice& notice = notices[n];
    const Message message{.id = notice.id,
                          .title = notice.title,
                          .body = notice.body,
                          .tag = notice.tag,
                          .urgent = notice.question};
    const std::string given = mark(notice.id, device.id());
    const Sent sent = send(device, message);
    switch (sent.kind) {
      case Sent::Kind::delivered:
        (void)vok_interact::attention::mark_notified(*engine_, given);  // at worst sent again
        break;
      case Sent::Kind::gone:
        (void)records.remove(kDeviceKind, device.id());
        break;
      // No mark is written, so the next pass chooses the same pair again.
      case Sent::Kind::later:
        vok_os::log::info(kTarget,
                          fmt::format("a notification waits to be sent again: {}", sent.text),
                          {{"device", device.name}});
        again = true;
        break;
      // Marked although nothing arrived: a repeat is not expected to help, and without the mark
      // each further pass would try it again.
      case Sent::Kind::failed:
        vok_os::log::info(kTarget, fmt::format("a notification was not sent: {}", sent.text),
                          {{"device", device.name}});
        (void)vok_interact::attention::mark_notified(*engine_, given);
        break;
    }
  }
  return again;
}

std::chrono::milliseconds Notifier::wait() const {
  if (settings_.wait) return *settings_.wait;
  // Read from the environment at each call; an explicit setting comes first.
  return push_wait_from(vok_os::env::get("VOK_PUSH_WAIT_MS"));
}

void Notifier::soon(Source source) {
  asked_.fetch_add(1);
  // Set before running_ is looked at. A task that is just ending then either sees this request or
  // has already cleared running_, which lets this call start a new one.
  pending_.store(true);
  if (devices().empty() && !native_->has_devices()) return;
  // At most one look task runs. When one does, its own source goes on being used and the one given
  // here is dropped.
  if (running_.exchange(true)) return;
  looks_.start([this, source = std::move(source)]() mutable { run(std::move(source)); });
}

void Notifier::run(Source source) {
  while (true) {
    // The wait comes before each look, the first included, so requests that arrive close together
    // share one pass and a new notice has time to be answered.
    if (stop_.sleep_for(wait())) return;
    // Cleared before source() is read: a request that comes during the look sets it again and
    // brings another pass, where clearing it afterwards would lose that request.
    pending_.store(false);
    const bool again = look(source());
    if (stop_.cancelled()) return;
    if (again || pending_.load()) continue;
    running_.store(false);
    // A `soon` that saw the task still running between the look and here is not lost.
    bool expected = false;
    // If a `soon` came before running_ was cleared, it started nothing, and this exchange takes
    // the task up again. If it came after, it has started a task of its own, the exchange fails
    // and this one ends, so two never run together.
    if (pending_.load() && running_.compare_exchange_strong(expected, true)) continue;
    return;
  }
}

}  // namespace vok_host::notify
