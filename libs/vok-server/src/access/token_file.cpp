// The token file's records, hash and whole-file reading and writing (token_file.hpp).
#include "vok_server/access/token_file.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "vok_core/hash.hpp"
#include "vok_core/json/pretty.hpp"
#include "vok_core/json/record.hpp"
#include "vok_os/fs/bounded.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/fs/replace.hpp"

namespace vok_server::access {

namespace json = vok_core::json;

namespace {

// A key given twice is refused in every object of the file.
constexpr json::Policy kTokenFilePolicy{.refuse_repeated_keys = true};

// These words are what the file stores for a scope, so renaming one here would leave files already
// written with a word that no longer matches.
constexpr auto kScope = json::vocabulary<CredentialScope>({
    {"owner", CredentialScope::owner},
    {"external_client", CredentialScope::external_client},
});

// An entry without `expires_ms` is a lasting token, as Tokens::create writes it. Only the token's
// hash is stored, never the token itself.
constexpr auto kEntry =
    json::record<Entry>("struct Entry", kTokenFilePolicy, json::field("name", &Entry::name),
                        json::field("created_ms", &Entry::created_ms),
                        json::field("expires_ms", &Entry::expires_ms).optional(),
                        json::field("scope", &Entry::scope).optional(),
                        json::field("installation_id", &Entry::installation_id).optional(),
                        json::field("sha256", &Entry::sha256));

constexpr auto kLink = json::record<Link>(
    "struct Link", kTokenFilePolicy, json::field("name", &Link::name),
    json::field("sha256", &Link::sha256), json::field("expires_ms", &Link::expires_ms),
    json::field("session_ms", &Link::session_ms),
    json::field("short", &Link::short_code).optional(),
    json::field("until_ms", &Link::until_ms).optional(),
    json::field("scope", &Link::scope).optional());

constexpr auto kConsumed = json::record<ConsumedPairingAssertion>(
    "struct ConsumedPairingAssertion", kTokenFilePolicy,
    json::field("sha256", &ConsumedPairingAssertion::sha256),
    json::field("expires_ms", &ConsumedPairingAssertion::expires_ms));

// The object form of a miss an earlier version wrote; its peer is read and let go.
struct PeerMiss {
  std::string peer;
  std::uint64_t at_ms = 0;
};

constexpr auto kPeerMiss = json::record<PeerMiss>("struct PairMiss", kTokenFilePolicy,
                                                  json::field("peer", &PeerMiss::peer),
                                                  json::field("at_ms", &PeerMiss::at_ms));

// A file without `tokens` is read as one with an empty list.
constexpr auto kFile = json::record<File>(
    "struct File", kTokenFilePolicy, json::field("tokens", &File::tokens).or_default(),
    json::field("client_tokens", &File::client_tokens).optional(),
    json::field("links", &File::links).optional(),
    json::field("client_links", &File::client_links).optional(),
    json::field("pair_misses", &File::pair_misses).optional(),
    json::field("pairing_assertions", &File::pairing_assertions).optional());

// Moves the elements that satisfy `pred` to the end of `to`, keeping the order on both sides. With
// a, B, c, D where the capitals match, `from` becomes a, c, B, D, `keep` points at B, and B and D
// go over.
template <class T, class Pred>
void move_matching(std::vector<T>& from, std::vector<T>& to, Pred pred) {
  auto keep = std::stable_partition(from.begin(), from.end(), [&](const T& t) { return !pred(t); });
  std::move(keep, from.end(), std::back_inserter(to));
  // The moved-from elements are still in `from` as hollow records until this cuts them off.
  from.erase(keep, from.end());
}

}  // namespace

VOK_JSON_CODEC_FROM(CredentialScope, kScope)
VOK_JSON_CODEC_FROM(Entry, kEntry)
VOK_JSON_CODEC_FROM(Link, kLink)
VOK_JSON_CODEC_FROM(ConsumedPairingAssertion, kConsumed)
VOK_JSON_CODEC_FROM(File, kFile)

json::Status json_write(json::Writer& w, const PairMiss& v) {
  // A miss is written as a bare number, so one read in object form becomes a number at the next
  // write.
  return w.u64(v.at_ms);
}

json::Status json_read(const json::In& in, PairMiss& out) {
  // Everything that is not an object goes to the number codec, which reports a wrong kind itself.
  if (in.kind() != json::Kind::object) return json::Codec<std::uint64_t>::read(in, out.at_ms);
  PeerMiss older;
  VOK_TRY(kPeerMiss.read(in, older));
  out.at_ms = older.at_ms;
  return {};
}

// Works in one direction only: external-client records found in the owner's lists move to the
// client lists. read() calls it each time, so later code can pick a list by scope.
void File::separate_scopes() {
  move_matching(tokens, client_tokens,
                [](const Entry& e) { return e.scope == CredentialScope::external_client; });
  move_matching(links, client_links,
                [](const Link& l) { return l.scope == CredentialScope::external_client; });
}

// Changes only the records in memory; they leave the disk when the caller writes the file. A link
// whose `expires_ms` equals `now` is already gone.
void File::prune(std::uint64_t now) {
  auto drop = [](auto& list, auto expired) { std::erase_if(list, expired); };
  auto entry_gone = [now](const Entry& e) { return !e.live(now); };
  auto link_gone = [now](const Link& l) { return l.expires_ms <= now; };
  drop(tokens, entry_gone);
  drop(client_tokens, entry_gone);
  drop(links, link_gone);
  drop(client_links, link_gone);
  drop(pair_misses, [now](const PairMiss& m) {
    // A miss dated later than `now`, as after the clock is set back, has age 0. Unsigned 4000 -
    // 5000 would wrap to a huge age and drop it at once.
    const std::uint64_t age = m.at_ms > now ? 0 : now - m.at_ms;
    return age >= kPairMissWindowMs;
  });
  drop(pairing_assertions,
       [now](const ConsumedPairingAssertion& a) { return a.expires_ms <= now; });
}

std::string hash(std::string_view bytes) {
  // Every request's token is hashed: computed here, OpenSSL is not started for it.
  return vok_core::hash::sha256_hex(bytes);
}

// The comparison takes the same time wherever the digests differ. Sizes are compared first because
// CRYPTO_memcmp reads the given length from both sides.
bool same_hash(std::string_view stored, std::string_view computed) {
  if (stored.size() != computed.size()) return false;
  return CRYPTO_memcmp(stored.data(), computed.data(), stored.size()) == 0;
}

// Only the last extension is swapped, so "tokens.json" gives "tokens.json.tmp" in the same
// directory.
std::filesystem::path temp_path(const std::filesystem::path& file) {
  return std::filesystem::path(file).replace_extension("json.tmp");
}

// The lock has a file of its own because the token file is replaced at each write, and a lock on
// it would stay with the replaced file.
std::filesystem::path lock_path(const std::filesystem::path& file) {
  return std::filesystem::path(file).replace_extension("json.lock");
}

ServerResult<File> read(const std::filesystem::path& path) {
  const std::string context = "reading " + path.string();
  auto opened = vok_os::fs::File::open(path, O_RDONLY);
  if (!opened) {
    // No file yet means no credentials, not a failure. Any other error is returned, so a caller
    // that writes does not replace a file it could not read.
    if (opened.error().os_error() == ENOENT) return File{};
    return std::unexpected(ServerError::io(context, std::move(opened).error()));
  }
  auto text = vok_os::fs::read_bounded(std::move(*opened), kTokenFileLimit);
  if (!text) return std::unexpected(ServerError::io(context, std::move(text).error()));
  File file = VOK_TRY(json::from_text<File>(*text));
  file.separate_scopes();
  return file;
}

ServerResult<void> write(const std::filesystem::path& path, const File& file) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ServerError(vok_os::IoError::from_errno(ec.value())));
  }
  const std::string text = VOK_TRY(json::to_pretty_text(file));
  // Checked before the disk is touched, with the limit read() applies, so a write cannot leave a
  // file too large to be read back.
  if (text.size() > kTokenFileLimit)
    return std::unexpected(ServerError::refused("the token file would pass its 16 MiB bound"));
  // The temporary name is fixed, so two writers at once would share it; change_file holds the lock
  // around this call.
  VOK_TRY(vok_os::fs::write_replace(path, temp_path(path), text, 0600));
  return {};
}

}  // namespace vok_server::access
