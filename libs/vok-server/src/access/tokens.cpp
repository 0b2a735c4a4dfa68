// The token operations (tokens.hpp) and the change cycle every writing operation runs:
// lock the sibling lock file, read, prune, change, write, unlock.
#include "vok_server/access/tokens.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "vok_core/hash.hpp"
#include "vok_core/random.hpp"
#include "vok_core/saturating.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/fs/file.hpp"

namespace vok_server::access {

namespace {

using vok_core::text::trim_white_space;

// Separates the name of the credential that invited a device from the device's own label.
constexpr std::string_view kDeviceSeparator = " \u203a ";
// The bare mark, without the blanks around it, so that device_label also catches a label that has
// the mark with no blanks.
constexpr std::string_view kSeparatorMark = "\u203a";
constexpr std::size_t kCodeLabelChars = 40;
// Labels of credentials issued for a pairing assertion are cut longer than a code's.
constexpr std::size_t kAssertionLabelChars = 80;

// A failed source is an error here, so no token or code is ever built from a buffer that was not
// filled.
ServerResult<void> random_bytes(unsigned char* out, std::size_t n) {
  if (!vok_core::random::fill(out, n))
    return std::unexpected(ServerError::internal("the random source failed"));
  return {};
}

// A random version-4 UUID as 16 bytes.
ServerResult<std::array<unsigned char, 16>> random_uuid_bytes() {
  std::array<unsigned char, 16> b{};
  VOK_TRY(random_bytes(b.data(), b.size()));
  // These two lines set the version and variant bits and keep the rest: 0xAB in byte 6 becomes
  // 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return b;
}

// "<prefix>" and two random UUIDs in their 32-digit form.
ServerResult<std::string> make_token(std::string_view prefix) {
  std::string out(prefix);
  // Two rounds of 16 bytes give 64 hex digits after the prefix, so a "vok_" token is 68 characters
  // long.
  for (int i = 0; i < 2; ++i) {
    const auto b = VOK_TRY(random_uuid_bytes());
    out += vok_core::hash::to_hex(b.data(), b.size());
  }
  return out;
}

// Eight code characters: the low five bits of the first eight bytes of a random UUID.
ServerResult<std::string> make_code() {
  const auto b = VOK_TRY(random_uuid_bytes());
  std::string code;
  for (std::size_t i = 0; i < 8; ++i) code += kCodeAlphabet[b[i] & 0x1f];
  return code;
}

// A negative duration counts as none. Cast directly, -1 would become an enormous time and the
// credential would practically never expire.
std::uint64_t to_ms(std::chrono::milliseconds d) {
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

// Looks through both scopes, because revoke() works by name across both. The names of expired
// entries are free again, since change_file prunes before this is asked.
bool name_taken(const File& f, std::string_view name) {
  auto has = [&](const std::vector<Entry>& list) {
    return std::any_of(list.begin(), list.end(), [&](const Entry& e) { return e.name == name; });
  };
  return has(f.tokens) || has(f.client_tokens);
}

// `base`, or `base` followed by " 2", " 3"... the first that no credential has.
std::string unused_name(const File& f, const std::string& base) {
  if (!name_taken(f, base)) return base;
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = fmt::format("{} {}", base, n);
    if (!name_taken(f, candidate)) return candidate;
  }
}

// A device's own label as it goes into a credential name: the separator mark replaced,
// trimmed, cut to `max_chars` characters, "device" when nothing is left.
std::string device_label(std::string_view label, std::size_t max_chars) {
  std::string replaced;
  // Goes byte by byte, but takes the three UTF-8 bytes of the mark as one. Without the
  // replacement, a label could add a level to the name that issuer_root and revoke() read; "My ›
  // Phone" becomes "My - Phone".
  for (std::size_t i = 0; i < label.size();) {
    if (label.substr(i).starts_with(kSeparatorMark)) {
      replaced += '-';
      i += kSeparatorMark.size();
    } else {
      replaced += label[i++];
    }
  }
  // The cut counts characters rather than bytes, so no character is split. `cut` only views text
  // held by this function, hence the copy into a string on return.
  const std::string_view cut = vok_core::text::first_chars(trim_white_space(replaced), max_chars);
  return cut.empty() ? std::string("device") : std::string(cut);
}

// Picks the list by scope, which relies on File::separate_scopes having sorted the records when
// the file was read.
std::vector<Entry>& entries_of(File& f, CredentialScope scope) {
  return scope == CredentialScope::owner ? f.tokens : f.client_tokens;
}
std::vector<Link>& links_of(File& f, CredentialScope scope) {
  return scope == CredentialScope::owner ? f.links : f.client_links;
}
CredentialScope other(CredentialScope scope) {
  return scope == CredentialScope::owner ? CredentialScope::external_client
                                         : CredentialScope::owner;
}

// Holds the exclusive lock on the token file's lock file while it lives (closing the
// descriptor releases it).
class FileLock {
 public:
  // Waits until the lock is free. The result must be kept in a named variable for as long as the
  // lock is needed, because dropping it closes the descriptor.
  static ServerResult<FileLock> take(const std::filesystem::path& file) {
    if (file.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(file.parent_path(), ec);
      if (ec) return std::unexpected(ServerError(vok_os::IoError::from_errno(ec.value())));
    }
    const auto path = lock_path(file);
    // The owner's alone: a lock file others can open, wherever the token file lies, would let
    // another user take the lock (a read-only descriptor is enough) and stop every writer.
    auto opened = vok_os::fs::File::open(path, O_RDWR | O_CREAT, 0600);
    if (!opened) return std::unexpected(ServerError::io(path.string(), std::move(opened).error()));
    // A signal can interrupt the wait with EINTR, which only means trying again; any other error
    // ends the operation.
    while (::flock(opened->fd(), LOCK_EX) != 0) {
      if (errno != EINTR)
        return std::unexpected(ServerError::io(path.string(), vok_os::IoError::last_os_error()));
    }
    // The descriptor moves into the FileLock, so the lock stays held after `opened` is gone.
    return FileLock(std::move(*opened));
  }

 private:
  explicit FileLock(vok_os::fs::File f) : file_(std::move(f)) {}
  vok_os::fs::File file_;
};

// The change cycle: `change(file, now)` gives the operation's result, or an error that ends
// the operation before anything is written.
template <class F>
auto change_file(const std::filesystem::path& path, F&& change)
    -> decltype(change(std::declval<File&>(), std::uint64_t{})) {
  // Taken before the read, so two writers cannot both start from the same content and one undo the
  // other's change. It is released on return, after the write. `change` must not start another
  // changing operation on this file: that would open the lock file again and wait for this lock
  // forever.
  const FileLock lock = VOK_TRY(FileLock::take(path));
  File file = VOK_TRY(read(path));
  // The time is read after the wait for the lock, however long that was, so pruning and new expiry
  // times start from the present.
  const std::uint64_t now = now_ms();
  // Pruning first lets `change` count and compare names without testing for expiry itself.
  file.prune(now);
  // An error leaves here before the write, so everything `change` did to `file`, and the pruning
  // too, is discarded.
  auto result = VOK_TRY(change(file, now));
  // When the write fails, the caller gets the error and not the result, so no token is handed out
  // that the file does not hold.
  VOK_TRY(write(path, file));
  return result;
}

// The owner's credential a device was paired through: its name before the first separator
// (a device paired by a device is "<owner's name> › <device> › <device>").
std::string_view issuer_root(std::string_view name) {
  // A name without a separator is its own root: find() gives npos and the whole name is returned.
  return name.substr(0, name.find(kDeviceSeparator));
}

// The live devices paired through the owner's credential `root`, by any depth.
std::size_t devices_of(const File& f, std::string_view root) {
  // The separator belongs to the prefix, so the root "Desk" counts "Desk › Phone" but not "Desktop
  // › Phone". Expired devices are left out only because the callers pass a pruned file.
  const std::string prefix = std::string(root) + std::string(kDeviceSeparator);
  std::size_t count = 0;
  for (const auto* list : {&f.tokens, &f.client_tokens})
    for (const auto& e : *list) count += e.name.starts_with(prefix) ? 1 : 0;
  return count;
}

// Room is counted at the root even when the issuer is itself a device, so a device that pairs
// further devices uses up its owner's places and gains none of its own. A count equal to the limit
// is already refused.
ServerResult<void> room_for_a_device(const File& f, std::string_view issuer) {
  const std::string_view root = issuer_root(issuer);
  if (devices_of(f, root) < kLiveDevicesPerIssuer) return {};
  return std::unexpected(ServerError::refused(
      fmt::format("too many devices are paired through `{}`; sign one out first", root)));
}

// Whether a link of `scope` in `f` is the invitation `digest` names (a code when `is_code`).
auto invitation_of(const std::string& digest, bool is_code) {
  // Keeps a reference to `digest`, so the string must outlive the predicate. The `short_code` test
  // keeps a typed code from matching a link token's record, and the reverse.
  return [&digest, is_code](const Link& l) {
    return same_hash(l.sha256, digest) && l.short_code == is_code;
  };
}

}  // namespace

// The wrong codes tried from each peer, and from all of them, within the window.
struct Tokens::Misses {
  struct Peer {
    std::size_t wrong = 0;         // wrong codes since the peer's count began
    std::uint64_t last_ms = 0;     // its latest wrong code
    std::uint64_t free_at_ms = 0;  // its next try is looked at from then on
  };
  // Peers remembered at most; the one whose latest wrong code is oldest goes first.
  static constexpr std::size_t kPeers = 4096;

  // Guards `peers` and `all`. The methods below do not take it; the caller must hold it around
  // them. The counts exist in memory only and start again with the process.
  std::mutex lock;
  std::map<std::string, Peer, std::less<>> peers;
  std::vector<std::uint64_t> all;  // the times of every peer's wrong codes in the window

  // A peer is forgotten, with its count and its wait, once a whole window has passed since its
  // latest wrong code. An age of exactly the window is already old, as in File::prune.
  void forget_old(std::uint64_t now) {
    const auto old = [now](std::uint64_t at) { return at + kPairMissWindowMs <= now; };
    std::erase_if(peers, [&](const auto& item) { return old(item.second.last_ms); });
    std::erase_if(all, old);
  }
  // How long the peer must still wait before a try is looked at; 0 when it may try now.
  std::uint64_t wait_of(std::string_view peer, std::uint64_t now) {
    // The transparent comparator std::less<> lets the view be looked up without building a string.
    const auto it = peers.find(peer);
    if (it == peers.end() || it->second.free_at_ms <= now) return 0;
    return it->second.free_at_ms - now;
  }
  // Counts one wrong code of `peer`: past its free tries (or once all peers together used
  // theirs) its next try waits 1 s, doubling with each wrong code, at most the longest wait.
  void count_wrong(std::string_view peer, std::uint64_t now) {
    // The list stops growing at the limit, since it is only asked whether the limit is reached.
    // This also bounds its memory.
    if (all.size() < kFreeWrongCodesInAll) all.push_back(now);
    auto it = peers.find(peer);
    if (it == peers.end()) {
      if (peers.size() >= kPeers)
        peers.erase(std::min_element(peers.begin(), peers.end(), [](const auto& a, const auto& b) {
          // Room is made before the new peer goes in, so the map never holds more than kPeers. It
          // cannot be empty here, which min_element's result depends on.
          return a.second.last_ms < b.second.last_ms;
        }));
      it = peers.emplace(std::string(peer), Peer{}).first;
    }
    Peer& p = it->second;
    ++p.wrong;
    p.last_ms = now;
    // Once the shared allowance is used up there are no free tries, so even a new peer's first
    // wrong code brings a wait.
    const std::size_t free = all.size() >= kFreeWrongCodesInAll ? 0 : kFreeWrongCodes;
    if (p.wrong <= free) return;
    // The return above ensures `p.wrong` is greater than `free`, so the subtraction cannot wrap.
    // The first wrong code past the free ones gives 0 doublings and 1 s, the fourth gives 3 and 8
    // s, unless the longest wait is shorter. The cap of 16 keeps the shift in range however high
    // the count goes.
    const std::size_t doublings = std::min<std::size_t>(p.wrong - free - 1, 16);
    const std::uint64_t wait =
        std::min<std::uint64_t>(std::uint64_t{1000} << doublings,
                                static_cast<std::uint64_t>(kLongestWrongCodeWait.count()));
    p.free_at_ms = now + wait;
  }
};

Tokens::Tokens(std::filesystem::path file)
    : file_(std::move(file)), misses_(std::make_shared<Misses>()) {}

// Hashes the token once and compares it with the entries of both scopes. An expired match does not
// end the search. The pointer leads into this view's own file and is valid only as long as the
// view.
const Entry* TokenView::live_entry(std::string_view token) const {
  if (token.empty()) return nullptr;
  const std::string digest = hash(token);
  for (const auto* list : {&file_.tokens, &file_.client_tokens})
    for (const auto& e : *list)
      if (same_hash(e.sha256, digest) && e.live(now_)) return &e;
  return nullptr;
}

// Returns a copy of the name, so the answer may outlive the view.
std::optional<std::string> TokenView::check(std::string_view token) const {
  const Entry* e = live_entry(token);
  if (!e) return std::nullopt;
  return e->name;
}

std::optional<TokenInfo> TokenView::info(std::string_view token) const {
  const Entry* e = live_entry(token);
  if (!e) return std::nullopt;
  return e->info();
}

// A live token of the other scope gets the same answer as an unknown one.
std::optional<TokenInfo> TokenView::check_scope(std::string_view token,
                                                CredentialScope scope) const {
  auto i = info(token);
  if (!i || i->scope != scope) return std::nullopt;
  return i;
}

// The id of a device is the stored hash of its token, so it is compared as it stands and not
// hashed again. A file that cannot be read counts as having no such device.
bool Tokens::has_external_client_id(std::string_view device_id) const {
  if (device_id.empty()) return false;
  auto file = read(file_);
  if (!file) return false;
  const std::uint64_t now = now_ms();
  for (const auto& e : file->client_tokens)
    if (e.sha256 == device_id && e.live(now)) return true;
  return false;
}

// Takes a hash already computed, not a token; inside this method the parameter hides the function
// hash(). Liveness is tested here because a plain read does not prune.
bool Tokens::external_client_hash_live(std::string_view hash) const {
  if (hash.empty()) return false;
  auto file = read(file_);
  if (!file) return false;
  const std::uint64_t now = now_ms();
  for (const auto& e : file->client_tokens)
    if (same_hash(e.sha256, hash) && e.scope == CredentialScope::external_client && e.live(now))
      return true;
  return false;
}

// Reads the file and the clock once, so several questions put to one view agree with each other. A
// file that cannot be read becomes an empty one, and then no token passes. No lock is taken.
TokenView Tokens::view() const {
  auto file = read(file_);
  return TokenView(file ? std::move(*file) : File{}, now_ms());
}

// An empty token is turned away before the file is read.
std::optional<std::string> Tokens::check(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  return view().check(token);
}

std::optional<TokenInfo> Tokens::info(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  return view().info(token);
}

std::optional<TokenInfo> Tokens::check_scope(std::string_view token, CredentialScope scope) const {
  if (token.empty()) return std::nullopt;
  return view().check_scope(token, scope);
}

// Unlike view(), this reports a failed read, so an empty list really means no live credentials.
ServerResult<std::vector<TokenInfo>> Tokens::list() const {
  const File file = VOK_TRY(read(file_));
  const std::uint64_t now = now_ms();
  std::vector<TokenInfo> out;
  for (const auto* list : {&file.tokens, &file.client_tokens})
    for (const auto& e : *list)
      if (e.live(now)) out.push_back(e.info());
  // Oldest first. Entries created in the same millisecond keep the order they were gathered in,
  // the owner's before the external clients'.
  std::stable_sort(out.begin(), out.end(), [](const TokenInfo& a, const TokenInfo& b) {
    return a.created_ms < b.created_ms;
  });
  return out;
}

// The returned token is the only copy in clear: the file keeps its hash, so a lost token cannot be
// shown again and must be replaced.
ServerResult<std::string> Tokens::create(std::string_view raw_name) const {
  const std::string name(trim_white_space(raw_name));
  if (name.empty()) return std::unexpected(ServerError::refused("a token needs a name"));
  return change_file(file_, [&](File& f, std::uint64_t now) -> ServerResult<std::string> {
    // Decided under the lock, so two calls with the same name cannot both succeed.
    if (name_taken(f, name))
      return std::unexpected(
          ServerError::refused(fmt::format("a token named `{}` exists; revoke it first", name)));
    std::string token = VOK_TRY(make_token("vok_"));
    f.tokens.push_back(Entry{.name = name,
                             .created_ms = now,
                             .expires_ms = std::nullopt,
                             .scope = CredentialScope::owner,
                             .installation_id = std::nullopt,
                             .sha256 = hash(token)});
    return token;
  });
}

// Ends the named credential together with the devices paired through it and the invitations still
// open under those names. "Desk" takes "Desk › Phone" with it but leaves "Desktop". The name is
// compared as given, without trimming.
ServerResult<bool> Tokens::revoke(std::string_view name) const {
  const std::string prefix = std::string(name) + std::string(kDeviceSeparator);
  auto named = [&](const std::string& n) { return n == name || n.starts_with(prefix); };
  return change_file(file_, [&](File& f, std::uint64_t) -> ServerResult<bool> {
    std::size_t removed = 0;
    for (auto* list : {&f.tokens, &f.client_tokens})
      removed += std::erase_if(*list, [&](const Entry& e) { return named(e.name); });
    for (auto* list : {&f.links, &f.client_links})
      removed += std::erase_if(*list, [&](const Link& l) { return named(l.name); });
    // False says that nothing bore the name; the pruned file is written all the same.
    return removed > 0;
  });
}

ServerResult<std::size_t> Tokens::revoke_scope(CredentialScope scope) const {
  return change_file(file_, [&](File& f, std::uint64_t) -> ServerResult<std::size_t> {
    auto& entries = entries_of(f, scope);
    auto& links = links_of(f, scope);
    // Counted before the lists are cleared. Expired records are already pruned, so the number
    // covers live credentials and open invitations.
    const std::size_t count = entries.size() + links.size();
    entries.clear();
    links.clear();
    return count;
  });
}

// Removes the entry by the token's hash, not by its name, so devices paired through this
// credential stay signed in, unlike with revoke().
ServerResult<bool> Tokens::end(std::string_view token) const {
  if (token.empty()) return false;
  const std::string digest = hash(token);
  return change_file(file_, [&](File& f, std::uint64_t) -> ServerResult<bool> {
    std::size_t removed = 0;
    for (auto* list : {&f.tokens, &f.client_tokens})
      removed += std::erase_if(*list, [&](const Entry& e) { return same_hash(e.sha256, digest); });
    return removed > 0;
  });
}

ServerResult<std::string> Tokens::link(std::string_view raw_name,
                                       std::chrono::milliseconds validity,
                                       std::chrono::milliseconds session) const {
  const std::string name(trim_white_space(raw_name));
  if (name.empty()) return std::unexpected(ServerError::refused("a link needs a name"));
  return change_file(file_, [&](File& f, std::uint64_t now) -> ServerResult<std::string> {
    // Only a lasting token blocks the name. A session made from a link carries the link's name
    // unchanged, so several links and sessions may share one, and revoke() then ends them
    // together.
    auto lasting = [&](const Entry& e) { return e.name == name && !e.expires_ms; };
    if (std::any_of(f.tokens.begin(), f.tokens.end(), lasting) ||
        std::any_of(f.client_tokens.begin(), f.client_tokens.end(), lasting))
      return std::unexpected(ServerError::refused(
          fmt::format("a saved token is named `{}`; links need another name", name)));
    std::string token = VOK_TRY(make_token("vokl_"));
    // The validity limits how long the link can be redeemed, the session how long the credential
    // made from it lasts. The saturating sum turns an enormous validity into the latest possible
    // time instead of wrapping into the past.
    f.links.push_back(Link{.name = name,
                           .sha256 = hash(token),
                           .expires_ms = vok_core::saturating_add(now, to_ms(validity)),
                           .session_ms = to_ms(session),
                           .short_code = false,
                           .until_ms = std::nullopt,
                           .scope = CredentialScope::owner});
    return token;
  });
}

ServerResult<std::string> Tokens::pair_code(std::string_view name,
                                            std::chrono::milliseconds validity,
                                            std::chrono::milliseconds session,
                                            std::optional<std::uint64_t> until_ms) const {
  return pair_code_with_scope(name, validity, session, until_ms, CredentialScope::owner);
}

ServerResult<std::string> Tokens::external_client_pair_code(
    std::string_view name, std::chrono::milliseconds validity, std::chrono::milliseconds session,
    std::optional<std::uint64_t> until_ms) const {
  return pair_code_with_scope(name, validity, session, until_ms, CredentialScope::external_client);
}

ServerResult<std::string> Tokens::pair_code_with_scope(std::string_view raw_name,
                                                       std::chrono::milliseconds validity,
                                                       std::chrono::milliseconds session,
                                                       std::optional<std::uint64_t> until_ms,
                                                       CredentialScope scope) const {
  const std::string name(trim_white_space(raw_name));
  if (name.empty()) return std::unexpected(ServerError::refused("a device needs a name"));
  return change_file(file_, [&](File& f, std::uint64_t now) -> ServerResult<std::string> {
    // Codes of both scopes count against one limit. Redeemed codes are erased and expired ones
    // pruned, so what is counted here can still be used.
    std::size_t waiting = 0;
    for (const auto* list : {&f.links, &f.client_links})
      waiting +=
          static_cast<std::size_t>(std::count_if(list->begin(), list->end(), [&](const Link& l) {
            return l.short_code && l.name == name;
          }));
    if (waiting >= kLiveCodesPerIssuer)
      return std::unexpected(ServerError::refused(std::string(kTooManyCodes)));
    // Asked here so that no code is given out in vain, and again on redemption, since several
    // codes may be waiting for the last place.
    VOK_TRY(room_for_a_device(f, name));
    const std::string code = VOK_TRY(make_code());
    // The hash is taken of the eight characters without the dash, the form redeem_as_scope brings
    // typed input to before it looks.
    links_of(f, scope).push_back(Link{.name = name,
                                      .sha256 = hash(code),
                                      .expires_ms = vok_core::saturating_add(now, to_ms(validity)),
                                      .session_ms = to_ms(session),
                                      .short_code = true,
                                      .until_ms = until_ms,
                                      .scope = scope});
    // The dash only helps reading and typing; it is not part of what was hashed.
    return code.substr(0, 4) + "-" + code.substr(4);
  });
}

ServerResult<std::optional<Session>> Tokens::redeem_as(std::string_view code,
                                                       std::string_view label,
                                                       std::string_view peer) const {
  return redeem_as_scope(code, label, CredentialScope::owner, peer);
}

// Trades an invitation for a session credential in three steps: the peer's wait, a look without
// the file lock, then the exchange under it. An empty optional means the invitation is not
// accepted; an error means the peer is slowed, the issuer has no room or an operation failed.
ServerResult<std::optional<Session>> Tokens::redeem_as_scope(std::string_view code,
                                                             std::string_view label,
                                                             CredentialScope scope,
                                                             std::string_view peer) const {
  const std::string_view presented = trim_white_space(code);
  if (presented.empty()) return std::optional<Session>();

  // A code is typed in any case, with blanks and dashes anywhere; anything else is looked up
  // as a link token, exactly as presented.
  std::string normal;
  // Letters are raised to upper case before the alphabet is consulted, so the code alphabet must
  // not contain lower-case letters.
  for (char c : presented)
    if (c != ' ' && c != '-') normal += vok_core::text::ascii_upper(c);
  // Both the length and every character must fit. A link token, "vokl_" and 64 digits, is far too
  // long to be taken for a code.
  const bool is_code = normal.size() == 8 && std::all_of(normal.begin(), normal.end(), [](char c) {
                         return kCodeAlphabet.find(c) != std::string_view::npos;
                       });
  const std::string digest = hash(is_code ? std::string_view(normal) : presented);
  const auto matches = invitation_of(digest, is_code);

  // A peer whose wrong codes are being slowed waits before anything is looked at.
  {
    // Held only for this block, so a slow file read never keeps other peers waiting for the
    // counts.
    std::lock_guard lock(misses_->lock);
    const std::uint64_t now = now_ms();
    misses_->forget_old(now);
    // While the wait lasts, a correct code and a link token are refused as well. The seconds are
    // rounded up, so 1 ms is told as 1 s and 1500 ms as 2 s, never as 0.
    if (const std::uint64_t wait = misses_->wait_of(peer, now); wait > 0)
      return std::unexpected(ServerError::limited(fmt::format(
          "wrong codes from this address are slowed; try again in {} s", (wait + 999) / 1000)));
  }

  // First a look without the lock: a wrong code is counted in memory and writes nothing.
  {
    File f = VOK_TRY(read(file_));
    const std::uint64_t now = now_ms();
    // This copy is never written; pruning it only makes an expired invitation count as missing.
    f.prune(now);
    const auto& own = links_of(f, scope);
    if (std::none_of(own.begin(), own.end(), matches)) {
      const auto& others = links_of(f, other(scope));
      // A code that exists in the other scope is not accepted here, but it is not counted as a
      // wrong one either. Unknown link tokens are never counted.
      if (is_code && std::none_of(others.begin(), others.end(), matches)) {
        std::lock_guard lock(misses_->lock);
        misses_->count_wrong(peer, now);
      }
      return std::optional<Session>();
    }
  }

  // The look above held no lock, so its answer may be out of date. The search is repeated under
  // the lock, which lets only one of two simultaneous calls redeem the invitation.
  return change_file(file_,
                     [&](File& f, std::uint64_t now) -> ServerResult<std::optional<Session>> {
                       auto& own = links_of(f, scope);
                       const auto found = std::find_if(own.begin(), own.end(), matches);
                       if (found == own.end())
                         return std::optional<Session>();  // redeemed meanwhile

                       // A copy, because erasing the element below ends the life of what `found`
                       // points to.
                       const Link invitation = *found;
                       // A code pairs a device only while its owner's credential has room.
                       if (invitation.short_code) VOK_TRY(room_for_a_device(f, invitation.name));
                       // An invitation works once. If a later step fails, the file is not written
                       // and the invitation can still be redeemed.
                       own.erase(found);
                       std::string token = VOK_TRY(make_token("voks_"));
                       // The session runs from the redemption, not from when the invitation was
                       // made, and never past `until_ms`: at now 1000 with a session of 5000 and a
                       // limit of 4000, it ends at 4000 and not at 6000.
                       std::uint64_t expires = vok_core::saturating_add(now, invitation.session_ms);
                       if (invitation.until_ms && *invitation.until_ms < expires)
                         expires = *invitation.until_ms;
                       // A link's session takes the link's name as it is. A code's device is named
                       // below it: the invitation "Desk" and the label "Phone" give "Desk ›
                       // Phone", or "Desk › Phone 2" when that is taken.
                       std::string name = invitation.name;
                       if (invitation.short_code)
                         name = unused_name(f, invitation.name + std::string(kDeviceSeparator) +
                                                   device_label(label, kCodeLabelChars));
                       entries_of(f, scope).push_back(Entry{.name = name,
                                                            .created_ms = now,
                                                            .expires_ms = expires,
                                                            .scope = invitation.scope,
                                                            .installation_id = std::nullopt,
                                                            .sha256 = hash(token)});
                       return std::optional<Session>(Session{.name = std::move(name),
                                                             .token = std::move(token),
                                                             .expires_ms = expires,
                                                             .scope = invitation.scope});
                     });
}

ServerResult<std::optional<Session>> Tokens::issue_external_client_for_assertion(
    std::string_view owner, std::string_view label, std::string_view installation,
    std::chrono::milliseconds session, std::string_view assertion_id,
    std::uint64_t assertion_expires_s) const {
  const std::string_view id = trim_white_space(assertion_id);
  // The limit is 200 bytes, measured after trimming.
  if (id.empty() || id.size() > 200)
    return std::unexpected(ServerError::refused("a pairing assertion needs a bounded id"));
  // The last second that can be turned into milliseconds without overflow. A later one becomes the
  // greatest time, where multiplying would wrap to a small number that looks long expired.
  constexpr std::uint64_t kLastSecond = std::numeric_limits<std::uint64_t>::max() / 1000;
  const std::uint64_t expires = assertion_expires_s > kLastSecond
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : assertion_expires_s * 1000;
  if (now_ms() >= expires)
    return std::unexpected(ServerError::refused("a pairing assertion must still be live"));
  // Only the hash of the id is kept, which is enough to recognise it when it comes again.
  return issue_external_client(owner, label, installation, session,
                               ConsumedPairingAssertion{.sha256 = hash(id), .expires_ms = expires});
}

// With `consumed` set, the credential is issued once for that assertion; without it, no such check
// is made. An empty optional means the assertion was used before.
ServerResult<std::optional<Session>> Tokens::issue_external_client(
    std::string_view raw_owner, std::string_view label, std::string_view raw_installation,
    std::chrono::milliseconds session, std::optional<ConsumedPairingAssertion> consumed) const {
  const std::string owner(trim_white_space(raw_owner));
  if (owner.empty())
    return std::unexpected(ServerError::refused("an external client needs an owner name"));
  const std::string installation(trim_white_space(raw_installation));
  if (installation.empty() || installation.size() > 200)
    return std::unexpected(
        ServerError::refused("an external client needs a bounded installation id"));
  return change_file(
      file_, [&](File& f, std::uint64_t now) -> ServerResult<std::optional<Session>> {
        if (consumed) {
          // Asked under the lock, so two requests carrying the same assertion cannot both find it
          // unused.
          const bool used = std::any_of(f.pairing_assertions.begin(), f.pairing_assertions.end(),
                                        [&](const ConsumedPairingAssertion& a) {
                                          return same_hash(a.sha256, consumed->sha256);
                                        });
          if (used) return std::optional<Session>();  // written with its pruning, nothing else
          // The record goes to disk in the same write as the new credential. If a later step fails
          // neither is saved, and the assertion can be presented again.
          f.pairing_assertions.push_back(*consumed);
        }
        const std::string device = device_label(label, kAssertionLabelChars);
        // One credential an installation: pairing again replaces the old one, before the name is
        // chosen, so an unchanged label keeps its name.
        std::erase_if(f.client_tokens,
                      [&](const Entry& e) { return e.installation_id == installation; });
        // The separator after the owner's name puts the client under that owner, so revoke() on
        // the owner's name ends it and devices_of counts it.
        std::string name = unused_name(f, owner + std::string(kDeviceSeparator) + device);
        std::string token = VOK_TRY(make_token("voks_"));
        const std::uint64_t expires = vok_core::saturating_add(now, to_ms(session));
        f.client_tokens.push_back(Entry{.name = name,
                                        .created_ms = now_ms(),
                                        .expires_ms = expires,
                                        .scope = CredentialScope::external_client,
                                        .installation_id = installation,
                                        .sha256 = hash(token)});
        // The token leaves in clear only through this result; the entry above holds just its hash.
        return std::optional<Session>(Session{.name = std::move(name),
                                              .token = std::move(token),
                                              .expires_ms = expires,
                                              .scope = CredentialScope::external_client});
      });
}

}  // namespace vok_server::access
