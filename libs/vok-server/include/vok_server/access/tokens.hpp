// Tokens: the operations on the device access token file (token_file.hpp) that make, check,
// list, remove and redeem credentials. The handle knows the file's path and keeps only the
// counts of wrong pairing codes in memory (shared by its copies): every operation reads the
// file afresh, so a token revoked by another process stops passing the next check made here.
//
// Looking operations (check, info, check_scope, list) take no lock and never write; a file
// that cannot be read or parsed makes the checks find nothing and `list` fail. Every other
// operation runs the change cycle: lock "access.json.lock", read, prune what has expired,
// change, write the whole file (even when only the pruning changed it), unlock.
//
// Token forms, made from OpenSSL's random source at each issue: saved "vok_", link "vokl_"
// and session "voks_" followed by 64 lower-case hexadecimal digits (two random version-4
// UUIDs without hyphens); pairing codes of 8 characters of "23456789ABCDEFGHJKLMNPQRSTUVWXYZ",
// shown as two groups of four joined by "-".
//
// Wrong pairing codes are slowed per peer (the address a try came from), never held against
// the codes themselves, so nobody can end the person's codes from outside: a peer may try
// kFreeWrongCodes wrong codes within kPairMissWindowMs, then each further try of that peer
// waits a delay that starts at one second and doubles with each wrong code (at most
// kLongestWrongCodeWait); a try before its peer's delay is over is refused without being
// looked at. Once kFreeWrongCodesInAll wrong codes came from all peers together within the
// window, a peer has no free tries left (many addresses do not buy many guesses). The counts
// live in memory only: a wrong code reads the file and writes nothing.
//
// One issuer (the credential name that makes codes) has at most kLiveCodesPerIssuer codes
// waiting at once, and the devices paired through one owner's credential, directly or by
// devices it paired ("<name> › <device> › …"), are at most kLiveDevicesPerIssuer live at
// once, so no device can fill the file; a write that would take the file past its read bound
// (kTokenFileLimit) is refused, so the owner's own saved tokens always stay readable.
//
// All operations are blocking file I/O and may be called from any thread; the handle is
// cheap to copy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_server/access/token_file.hpp"
#include "vok_server/error.hpp"

namespace vok_server::access {

// A newly issued credential: its name, the token itself (handed out once), its expiry and
// its scope.
struct Session {
  std::string name;
  std::string token;
  std::uint64_t expires_ms = 0;
  CredentialScope scope = CredentialScope::owner;
  friend bool operator==(const Session&, const Session&) = default;
};

// The pairing code alphabet: the digits 2 to 9 and the capital letters without I and O.
inline constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
// Wrong codes one peer may try within kPairMissWindowMs before its tries are slowed.
inline constexpr std::size_t kFreeWrongCodes = 10;
// Wrong codes from all peers together within the window after which no peer has free tries.
inline constexpr std::size_t kFreeWrongCodesInAll = 1000;
// The longest a slowed peer waits between tries.
inline constexpr std::chrono::milliseconds kLongestWrongCodeWait{60'000};
// Codes one issuer may have waiting at once, and the refusal of one more: without a bound one
// credential could fill the token file with codes (each kept and written until it expires).
inline constexpr std::size_t kLiveCodesPerIssuer = 10;
inline constexpr std::string_view kTooManyCodes =
    "too many pairing codes are waiting; use one or let them expire";
// Live devices paired through one owner's credential, with those its devices paired: a
// limited or stolen device credential could otherwise pair devices without bound.
inline constexpr std::size_t kLiveDevicesPerIssuer = 64;

// One reading of the token file, for the several checks of one request. A file that could
// not be read or parsed finds nothing.
class TokenView {
 public:
  std::optional<std::string> check(std::string_view token) const;
  std::optional<TokenInfo> info(std::string_view token) const;
  std::optional<TokenInfo> check_scope(std::string_view token, CredentialScope scope) const;

 private:
  friend class Tokens;
  TokenView(File file, std::uint64_t now) : file_(std::move(file)), now_(now) {}
  const Entry* live_entry(std::string_view token) const;
  File file_;
  std::uint64_t now_;
};

class Tokens {
 public:
  explicit Tokens(std::filesystem::path file);
  // "access.json" in the store folder.
  static Tokens in_store(const std::filesystem::path& store) {
    return Tokens(store / "access.json");
  }

  const std::filesystem::path& path() const { return file_; }

  // A new saved token ("vok_…", no expiry, scope owner) under the trimmed name. Fails with
  // "a token needs a name" for a blank name and "a token named `<name>` exists; revoke it
  // first" when any live credential has that name (nothing is written then).
  ServerResult<std::string> create(std::string_view name) const;

  // The name of the live credential `token` belongs to; none for an empty token, an unknown
  // or expired one, or an unreadable file. Entries in `tokens` are searched before those in
  // `client_tokens`, each in file order.
  std::optional<std::string> check(std::string_view token) const;
  // The same lookup, giving the credential's description.
  std::optional<TokenInfo> info(std::string_view token) const;
  // `info`, when the credential has exactly that scope.
  std::optional<TokenInfo> check_scope(std::string_view token, CredentialScope scope) const;
  // Whether a live credential of the client list has that device id (its token's digest),
  // whatever its scope.
  bool has_external_client_id(std::string_view device_id) const;
  // Whether a live credential of the client list with scope external_client has that digest.
  bool external_client_hash_live(std::string_view hash) const;
  // The file read once now, for several checks that belong together.
  TokenView view() const;
  // Every live credential, oldest first (a stable sort by created_ms over `tokens` then
  // `client_tokens`); the read error when the file cannot be read.
  ServerResult<std::vector<TokenInfo>> list() const;

  // Removes every credential and link named exactly `name` (not trimmed) or paired under it
  // ("<name> › <device>"); whether anything was removed (pruned items do not count).
  ServerResult<bool> revoke(std::string_view name) const;
  // Empties the credentials and links of one scope; how many there were after pruning.
  ServerResult<std::size_t> revoke_scope(CredentialScope scope) const;
  // Removes the credential of `token`, whatever its expiry; whether there was one. An empty
  // token gives false without touching the file.
  ServerResult<bool> end(std::string_view token) const;

  // A new one-time link token ("vokl_…") that a device redeems for a session of `session`
  // under exactly this (trimmed) name, redeemable for `validity`. Fails with "a link needs a
  // name" or "a saved token is named `<name>`; links need another name" (a lasting
  // credential holds the name).
  ServerResult<std::string> link(std::string_view name, std::chrono::milliseconds validity,
                                 std::chrono::milliseconds session) const;

  // A new owner pairing code for devices named "<name> › <label>", redeemable for
  // `validity`, granting sessions of `session` that end no later than `until_ms` when given.
  // Fails with "a device needs a name" for a blank name, with "too many pairing codes are
  // waiting; use one or let them expire" (refused) when the issuer `name` already has
  // kLiveCodesPerIssuer codes waiting, and with the refusal of too many devices (below) when
  // its owner's credential has kLiveDevicesPerIssuer devices. The code is returned as shown
  // ("ABCD-EFGH").
  ServerResult<std::string> pair_code(std::string_view name, std::chrono::milliseconds validity,
                                      std::chrono::milliseconds session,
                                      std::optional<std::uint64_t> until_ms) const;
  ServerResult<std::string> pair_code_with_scope(std::string_view name,
                                                 std::chrono::milliseconds validity,
                                                 std::chrono::milliseconds session,
                                                 std::optional<std::uint64_t> until_ms,
                                                 CredentialScope scope) const;
  // `pair_code_with_scope` with scope external_client: only the external-client redemption
  // takes it.
  ServerResult<std::string> external_client_pair_code(std::string_view name,
                                                      std::chrono::milliseconds validity,
                                                      std::chrono::milliseconds session,
                                                      std::optional<std::uint64_t> until_ms) const;

  // Redeems a pairing code (typed in any case, with blanks and dashes anywhere) or a link
  // token of scope owner into a new session token for the device `label`, tried from `peer`
  // (the caller's address; "" for this computer's own tools). None when nothing valid and
  // unused matches; an error when the file cannot be read or written (the invitation then
  // stays), `limited` "wrong codes from this address are slowed; try again in <n> s" while
  // the peer's delay runs (nothing is looked at), and refused "too many devices are paired
  // through `<name>`; sign one out first" when the code's owner credential already has
  // kLiveDevicesPerIssuer devices (the code stays). Only a redemption writes.
  ServerResult<std::optional<Session>> redeem_as(std::string_view code, std::string_view label,
                                                 std::string_view peer = {}) const;
  // The same for invitations of `scope`. An invitation of the other scope is neither
  // redeemed nor counted as a wrong code.
  ServerResult<std::optional<Session>> redeem_as_scope(std::string_view code,
                                                       std::string_view label,
                                                       CredentialScope scope,
                                                       std::string_view peer = {}) const;

  // A new external-client session for the app installation `installation` of an account
  // whose pairing assertion (`assertion_id`, expiring at `assertion_expires_s` Unix seconds)
  // the caller has verified, named "<owner> › <label>" (the label cut to 80 characters,
  // " 2", " 3"... when the name is taken). Each assertion is used once: a second one is none
  // (the file is still rewritten with its pruning), remembered until its expiry. The
  // installation's earlier credential is replaced. Refused with "a pairing assertion needs a
  // bounded id" (blank or over 200 bytes after trimming), "a pairing assertion must still be
  // live", "an external client needs an owner name" and "an external client needs a bounded
  // installation id" (blank or over 200 bytes after trimming); the last two touch no file.
  ServerResult<std::optional<Session>> issue_external_client_for_assertion(
      std::string_view owner, std::string_view label, std::string_view installation,
      std::chrono::milliseconds session, std::string_view assertion_id,
      std::uint64_t assertion_expires_s) const;

 private:
  ServerResult<std::optional<Session>> issue_external_client(
      std::string_view owner, std::string_view label, std::string_view installation,
      std::chrono::milliseconds session, std::optional<ConsumedPairingAssertion> consumed) const;

  struct Misses;
  std::filesystem::path file_;
  std::shared_ptr<Misses> misses_;
};

}  // namespace vok_server::access
