// The device access token file "access.json" of the store folder: every credential that lets
// something outside the desktop window use the client server (saved tokens, session tokens
// of paired devices, one-time link tokens, pairing codes, external-client credentials), the
// recent failed pairing attempts and the pairing assertions already consumed.
//
// Invariants:
//   - no token or code is ever stored: each is kept as its SHA-256 (`hash`), and a presented
//     value is compared with stored digests in constant time (`same_hash`);
//   - the file is pretty JSON (two-space indentation, no final line feed), written whole to
//     "access.json.tmp" with mode 0600 and renamed over the old one, so a reader sees the old
//     or the new file, never a mix;
//   - writers in every process (the desktop, a headless server, the token command) serialise
//     through an exclusive flock on "access.json.lock" (mode 0600, never removed), held for
//     the whole read, change and write (the change cycle, tokens.cpp); readers take no lock.
//
// Times are milliseconds since the Unix epoch from the wall clock (a clock before the epoch
// reads as 0).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/time/now.hpp"
#include "vok_server/error.hpp"

namespace vok_server::access {

// Who a credential belongs to: "owner" (the user's own devices and saved tokens, the default)
// or "external_client" (an external client application).
enum class CredentialScope : std::uint8_t { owner, external_client };

// The public description of one stored credential.
struct TokenInfo {
  std::string name;
  std::uint64_t created_ms = 0;
  std::optional<std::uint64_t> expires_ms;  // absent: never expires
  CredentialScope scope = CredentialScope::owner;
  std::optional<std::string> installation_id;  // only on external-client credentials
  friend bool operator==(const TokenInfo&, const TokenInfo&) = default;
};

// One stored credential: its description and the hash of its token.
struct Entry {
  std::string name;
  std::uint64_t created_ms = 0;
  std::optional<std::uint64_t> expires_ms;
  CredentialScope scope = CredentialScope::owner;
  std::optional<std::string> installation_id;
  std::string sha256;

  TokenInfo info() const { return {name, created_ms, expires_ms, scope, installation_id}; }
  bool live(std::uint64_t now_ms) const { return !expires_ms || *expires_ms > now_ms; }
  friend bool operator==(const Entry&, const Entry&) = default;
};

// One redeemable invitation: a link token (`short_code` false) or a pairing code (true).
struct Link {
  std::string name;
  std::string sha256;
  std::uint64_t expires_ms = 0;           // redeemable until then
  std::uint64_t session_ms = 0;           // length of the session it grants
  bool short_code = false;                // "short"
  std::optional<std::uint64_t> until_ms;  // latest end of the granted session
  CredentialScope scope = CredentialScope::owner;
  friend bool operator==(const Link&, const Link&) = default;
};

// A pairing assertion already used (its id's hash) and its own expiry.
struct ConsumedPairingAssertion {
  std::string sha256;
  std::uint64_t expires_ms = 0;
  friend bool operator==(const ConsumedPairingAssertion&,
                         const ConsumedPairingAssertion&) = default;
};

// When one attempt to redeem a pairing code failed. Written as a plain number; an entry of
// the object form {"peer", "at_ms"} an earlier version wrote reads as its time.
struct PairMiss {
  std::uint64_t at_ms = 0;
  friend bool operator==(const PairMiss&, const PairMiss&) = default;
};

// The whole document. Every list is optional when read (missing means empty); unknown keys
// are ignored; a key given twice in any object, or a missing required member of an inner
// record, fails the read. `tokens` is always written, the other lists only when not empty.
struct File {
  std::vector<Entry> tokens;         // scope owner
  std::vector<Entry> client_tokens;  // scope external_client
  std::vector<Link> links;           // scope owner
  std::vector<Link> client_links;    // scope external_client
  std::vector<PairMiss> pair_misses;
  std::vector<ConsumedPairingAssertion> pairing_assertions;

  // Moves entries and links of scope external_client out of `tokens` and `links` to the end
  // of `client_tokens` and `client_links` (never the other way).
  void separate_scopes();
  // Drops what has expired at `now_ms`: entries with an expiry not after now, links whose
  // `expires_ms` is not after now, misses ten minutes old or more (one in the future counts
  // as new), consumed assertions whose expiry is not after now. Order is kept.
  void prune(std::uint64_t now_ms);
  friend bool operator==(const File&, const File&) = default;
};

// How long a failed pairing attempt counts.
inline constexpr std::uint64_t kPairMissWindowMs = 600'000;
// The largest token file read or written: a file of ours is a few kilobytes, and one grown
// without bound (written by another program, or corrupted) would otherwise take the memory of
// every check that reads it.
inline constexpr std::uint64_t kTokenFileLimit = 16 * 1024 * 1024;

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string hash(std::string_view bytes);
// Whether a stored digest equals a computed one: lengths first, then every byte, without
// stopping at the first difference.
bool same_hash(std::string_view stored, std::string_view computed);

// Milliseconds since the Unix epoch now (0 before the epoch).
using vok_core::time::now_ms;

// "access.json.tmp" and "access.json.lock" beside the file.
std::filesystem::path temp_path(const std::filesystem::path& file);
std::filesystem::path lock_path(const std::filesystem::path& file);

// The file at `path`: an empty File when it does not exist; "reading <path>: <error>" when it
// cannot be read; the JSON reader's error when it does not parse. Scopes are separated.
ServerResult<File> read(const std::filesystem::path& path);
// Writes `file` whole (creating missing parent folders) through the temporary sibling with
// mode 0600 and a rename; a failure leaves the previous file in place. A text longer than
// kTokenFileLimit, which could not be read back, is refused "the token file would pass its
// 16 MiB bound" and nothing is written.
ServerResult<void> write(const std::filesystem::path& path, const File& file);

VOK_JSON_CODEC(CredentialScope);
VOK_JSON_CODEC(Entry);
VOK_JSON_CODEC(Link);
VOK_JSON_CODEC(ConsumedPairingAssertion);
VOK_JSON_CODEC(PairMiss);
VOK_JSON_CODEC(File);

}  // namespace vok_server::access
