// FileSecrets: every secret of one store folder in one encrypted file, "secrets.enc", the
// store of a server with device tokens, and of the desktop where no Secret Service answers (the
// desktop's store otherwise is the Keychain, keychain.hpp, which takes the file's values over).
//
// File layout (see docs/secrets.md for the whole format):
//   secrets.enc  {"version":1,"nonce":"<12 bytes, base64>","data":"<ciphertext+16-byte tag,
//                base64>"}, compact; sealed with AES-256-GCM under the associated data
//                kSealLabel; the plaintext is the compact JSON object of all keys and values,
//                keys in byte order ("{}" when empty).
//   secrets.key  the 32-byte key in standard base64 and a line feed; only when the key comes
//                neither from VOK_SECRETS_KEY nor from the desktop's Secret Service (KeyHome
//                below). Made at random once, when a folder without it (and without
//                "secrets.enc") is first opened, never rewritten.
//   secrets.lock the exclusive flock every process holds while it makes the key or changes
//                "secrets.enc" (0600, never removed).
// The folder is the owner's alone (0700: made so, or narrowed when it was open to others).
// Both files are owner-only (0600), written aside through "secrets.tmp", synced and renamed
// into place; the key file is only ever created, never replacing a file (or link) already
// there. A key file open to others is narrowed to 0600 when read. Both are opened without
// following a symbolic link, and read under a size limit.
//
// Invariants: no value is kept in memory between calls (every call decrypts the whole
// file); each get, set and remove runs entirely under the store's own lock, and set and
// remove also under the folder's flock, so concurrent changes through any number of
// FileSecrets on one folder, in any number of processes, never lose a change or mix their
// temporary files, and openers racing on a new folder make one key between them. A failed
// set or remove leaves the file as it was. A damaged file and a wrong key give the same
// error, and nothing is ever tried with a second key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vok_connect/error.hpp"
#include "vok_connect/secrets/secrets.hpp"
#include "vok_core/json/declare.hpp"

namespace vok_connect::secrets {

// The associated data of every seal: 14 ASCII bytes naming the format and its version.
inline constexpr std::string_view kSealLabel = "vok-secrets-v1";
// The environment variable that, when set, holds the key in base64.
inline constexpr const char* kKeyVariable = "VOK_SECRETS_KEY";
// Where the key is kept when VOK_SECRETS_KEY does not give it.
enum class KeyHome : std::uint8_t {
  // "secrets.key" beside the sealed file.
  file,
  // The desktop's Secret Service when one answers on the session bus (secret_service.hpp:
  // one item for the folder); otherwise the file. A key file found there from an earlier run
  // moves into the service (the file is removed once the service holds the key).
  desktop,
};

// Largest "secrets.key" read (its form is 44 characters and a line feed; a little white
// space around it is allowed) and largest "secrets.enc" read.
inline constexpr std::uint64_t kKeyFileLimit = 4096;
inline constexpr std::uint64_t kSealedFileLimit = 16 * 1024 * 1024;

// The record of "secrets.enc". Read in any member order or as [version, nonce, data];
// other members are skipped.
struct Sealed {
  std::uint32_t version = 1;
  std::string nonce;  // standard base64 of the 12-byte nonce
  std::string data;   // standard base64 of the ciphertext followed by the 16-byte tag
};
VOK_JSON_CODEC(Sealed);

class FileSecrets final : public Secrets {
 public:
  using Map = std::map<std::string, std::string>;

  // Opens the store of `folder` (made, 0700, when missing): the key from VOK_SECRETS_KEY,
  // else from "secrets.key" (made at random, under the folder's flock, when neither it nor
  // "secrets.enc" exists); then reads "secrets.enc" once, so a wrong key or a damaged file
  // fails here rather than at first use.
  static ConnectResult<std::shared_ptr<FileSecrets>> in_store(const std::filesystem::path& folder);
  // The same with the key kept in `home` when VOK_SECRETS_KEY is not set (the program: the
  // desktop's Secret Service where one answers).
  static ConnectResult<std::shared_ptr<FileSecrets>> in_store(const std::filesystem::path& folder,
                                                              KeyHome home);
  // The same with the key text given (what VOK_SECRETS_KEY holds, read where the program is
  // composed; none: the key in `home`). The text is wiped once decoded.
  static ConnectResult<std::shared_ptr<FileSecrets>> in_store(const std::filesystem::path& folder,
                                                              std::optional<std::string> key_text,
                                                              KeyHome home = KeyHome::file);

  FileSecrets(const FileSecrets&) = delete;
  FileSecrets& operator=(const FileSecrets&) = delete;
  ~FileSecrets() override;  // wipes the key

  ConnectResult<std::optional<std::string>> get(std::string_view key) override;
  ConnectResult<void> set(std::string_view key, std::string_view value) override;
  ConnectResult<void> remove(std::string_view key) override;

  // Moves every value of "secrets.enc" into `to`, under the store's lock and the folder's
  // flock: each is stored there, then all are read back from `to` and compared, and only when
  // every one came back as it was is the file removed (and the removal synced). Any failure
  // leaves the file as it was, so every value stays readable here and a later move starts
  // over. The number of values moved; 0 without a file.
  ConnectResult<std::size_t> move_into(Secrets& to);

  // "{folder}/secrets.enc".
  const std::filesystem::path& path() const { return path_; }

 private:
  using Key = std::array<unsigned char, 32>;
  FileSecrets(const Key& key, std::filesystem::path folder, std::filesystem::path path);

  // The whole map in the file (empty when there is no file). Caller holds lock_.
  ConnectResult<Map> read() const;
  // Seals `map` with a fresh nonce and writes it whole. Caller holds lock_.
  ConnectResult<void> write(const Map& map) const;

  Key key_;
  mutable std::mutex lock_;
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

// Writes `bytes` to `path` owner-only (0600) through the sibling temporary file named like
// `path` with the extension "tmp", synced and renamed over `path`. Failures are Io; the
// temporary file may be left behind.
ConnectResult<void> write_private(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vok_connect::secrets
