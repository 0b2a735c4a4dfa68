// FileSecrets: the key (from the environment or "secrets.key"), the sealed file
// "secrets.enc" (AES-256-GCM through OpenSSL's EVP interface) and the locked
// read-modify-write of every change. Key material and plaintexts are wiped with
// OPENSSL_cleanse once used; no value ever reaches a log or an error text.
#include "vok_connect/secrets/file_secrets.hpp"

#include "secrets/secret_service.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/random.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_net/base64.hpp"
#include "vok_os/env.hpp"
#include "vok_os/fs/bounded.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/fs/private_dir.hpp"
#include "vok_os/fs/replace.hpp"
#include "vok_os/log.hpp"

namespace vok_connect::secrets {

namespace json = vok_core::json;

namespace {

constexpr auto kSealed =
    json::record<Sealed>("struct Sealed", json::field("version", &Sealed::version),
                         json::field("nonce", &Sealed::nonce), json::field("data", &Sealed::data));

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr mode_t kPrivateMode = 0600;

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// Wipes a text holding key material or plaintext when it goes out of scope.
struct Wiped {
  std::string& text;
  ~Wiped() { wipe(text); }
};

// Standard base64 as the encoder writes it: padding required, and no stray bits in the last
// character (the text must be the canonical form of what it decodes to).
std::optional<std::string> decode_strict(std::string_view text) {
  auto bytes = vok_net::base64_decode(text);
  if (!bytes) return std::nullopt;
  std::string again = vok_net::base64(*bytes);
  const bool canonical = again == text;
  wipe(again);
  if (!canonical) {
    wipe(*bytes);
    return std::nullopt;
  }
  return bytes;
}

// A key written as base64 (white space around it ignored); none unless exactly 32 bytes.
std::optional<std::array<unsigned char, 32>> decode_key(std::string_view text) {
  auto bytes = decode_strict(vok_core::text::trim_white_space(text));
  if (!bytes) return std::nullopt;
  Wiped guard{*bytes};
  std::array<unsigned char, 32> key{};
  if (bytes->size() != key.size()) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

bool random_bytes(unsigned char* out, std::size_t n) {
  return vok_core::random::fill(out, n);
}

// What reading one of the store's files found.
struct FileRead {
  bool found = false;
  bool too_large = false;  // larger than the limit; `bytes` is then empty
  std::string bytes;
};

// The content of the regular file at `path`, opened without following a symbolic link (a
// link there fails with the system's ELOOP) and without blocking on a special file.
// With `narrow`, a file that others may read or write is made owner-only first.
vok_os::IoResult<FileRead> read_limited(const std::filesystem::path& path, std::uint64_t limit,
                                        bool narrow = false) {
  auto file = vok_os::fs::File::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) {
    if (file.error().kind() == vok_os::IoErrorKind::not_found) return FileRead{};
    return std::unexpected(std::move(file).error());
  }
  const struct stat st = VOK_TRY(file->status());
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(vok_os::IoError(vok_os::IoErrorKind::invalid_input,
                                           fmt::format("{} is not a regular file", path.string())));
  }
  if (narrow && (st.st_mode & 077) != 0) {
    if (::fchmod(file->fd(), kPrivateMode) != 0)
      return std::unexpected(vok_os::IoError::last_os_error());
    vok_os::log::warn("vok_connect::secrets", "a secrets file was open to other users",
                      {{"file", vok_core::text::lossy_utf8(path.native())}});
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) return FileRead{true, true, {}};
  return FileRead{true, false, VOK_TRY(vok_os::fs::read_bounded(std::move(*file), limit))};
}

using Cipher = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Cipher new_cipher() {
  return Cipher(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

// AES-256-GCM of `plain` under `key` and `nonce` with the store's label as associated data:
// the ciphertext followed by the 16-byte tag. None when the library fails.
std::optional<std::string> seal(const std::array<unsigned char, 32>& key, std::string_view nonce,
                                std::string_view plain) {
  Cipher ctx = new_cipher();
  if (!ctx) return std::nullopt;
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  int n = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n,
                        reinterpret_cast<const unsigned char*>(kSealLabel.data()),
                        static_cast<int>(kSealLabel.size())) != 1) {
    return std::nullopt;
  }
  std::string out(plain.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  if (EVP_EncryptUpdate(ctx.get(), o, &written,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + written, &n) != 1 ||
      static_cast<std::size_t>(written + n) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          o + plain.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

// The plaintext of `sealed` (ciphertext and tag); none when it does not authenticate.
std::optional<std::string> unseal(const std::array<unsigned char, 32>& key, std::string_view nonce,
                                  std::string_view sealed) {
  const std::size_t size = sealed.size() - kTagSize;
  Cipher ctx = new_cipher();
  if (!ctx) return std::nullopt;
  int n = 0;
  std::string tag(sealed.substr(size));
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n,
                        reinterpret_cast<const unsigned char*>(kSealLabel.data()),
                        static_cast<int>(kSealLabel.size())) != 1) {
    return std::nullopt;
  }
  std::string plain(size, '\0');
  auto* p = reinterpret_cast<unsigned char*>(plain.data());
  int written = 0;
  const bool opened = EVP_DecryptUpdate(ctx.get(), p, &written,
                                        reinterpret_cast<const unsigned char*>(sealed.data()),
                                        static_cast<int>(size)) == 1 &&
                      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG,
                                          static_cast<int>(kTagSize), tag.data()) == 1 &&
                      EVP_DecryptFinal_ex(ctx.get(), p + written, &n) == 1;
  if (!opened) {
    wipe(plain);
    return std::nullopt;
  }
  return plain;
}

constexpr mode_t kPrivateFolderMode = 0700;

// The store folder is the owner's alone: made with 0700 when missing; an existing folder of
// ours that others may enter is narrowed to 0700 (said once in the log); one that another
// user owns, that others may write to and we cannot narrow, or that is not a folder (a link
// included) is refused.
ConnectResult<void> private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0) {
    if (::chmod(folder.c_str(), kPrivateFolderMode) != 0)
      return std::unexpected(vok_os::IoError::last_os_error());
    vok_os::log::warn("vok_connect::secrets", "the secrets folder was open to other users",
                      {{"folder", vok_core::text::lossy_utf8(folder.native())}});
  }
  VOK_TRY(vok_os::fs::private_dir(folder));
  return {};
}

// The exclusive lock every process holds while it makes the key or changes "secrets.enc":
// a flock on "secrets.lock" (0600, never removed), released when this goes out of scope.
class FolderLock {
 public:
  static ConnectResult<FolderLock> take(const std::filesystem::path& folder) {
    auto file = VOK_TRY(vok_os::fs::File::open(folder / "secrets.lock",
                                               O_RDWR | O_CREAT | O_NOFOLLOW, kPrivateMode));
    while (::flock(file.fd(), LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(vok_os::IoError::last_os_error());
    }
    return FolderLock(std::move(file));
  }

 private:
  explicit FolderLock(vok_os::fs::File file) : file_(std::move(file)) {}
  vok_os::fs::File file_;
};

// A key or sealed file that other users may read is made owner-only, with a warning that
// names it (never its content); a link is not followed.
void tighten_secret_file(const std::filesystem::path& path) {
  auto file = vok_os::fs::File::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return;  // missing, or unreadable: the read says why
  auto status = file->status();
  if (!status || !S_ISREG(status->st_mode) || (status->st_mode & 077) == 0) return;
  const unsigned mode = status->st_mode & 07777;
  if (::fchmod(file->fd(), kPrivateMode) != 0) {
    vok_os::log::warn("vok_connect",
                      fmt::format("{} is open to other users (mode {:04o}) and could not be made "
                                  "owner-only: {}",
                                  path.string(), mode, vok_os::IoError::last_os_error().message()));
    return;
  }
  vok_os::log::warn("vok_connect", fmt::format("{} was open to other users (mode {:04o}): it is "
                                               "now owner-only (0600)",
                                               path.string(), mode));
}

// The key in the key file, when there is one: none when it is missing, "… is not a key" when
// it does not hold one.
ConnectResult<std::optional<std::array<unsigned char, 32>>> read_key_file(
    const std::filesystem::path& key_path) {
  FileRead read = VOK_TRY(read_limited(key_path, kKeyFileLimit, /*narrow=*/true));
  if (!read.found) return std::optional<std::array<unsigned char, 32>>();
  Wiped guard{read.bytes};
  auto key = read.too_large ? std::nullopt : decode_key(read.bytes);
  if (!key) {
    return std::unexpected(ConnectError::secrets(
        fmt::format("{} is not a key (32 bytes, base64)", key_path.string())));
  }
  return key;
}

bool exists_unfollowed(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  return !ec && std::filesystem::exists(status);
}

std::string key_text_of(const std::array<unsigned char, 32>& key) {
  return vok_net::base64(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// The key of a store kept in the desktop's Secret Service: the service's item for the folder;
// else a key file of an earlier run, moved into the service; else, when there is no sealed
// file either, a new random key made there. The caller holds the folder's lock.
ConnectResult<std::array<unsigned char, 32>> key_from_service(
    const std::filesystem::path& folder, const std::filesystem::path& enc_path) {
  const auto key_path = folder / "secrets.key";
  auto stored = VOK_TRY(service::lookup(folder));
  if (stored) {
    Wiped guard{*stored};
    auto key = decode_key(*stored);
    if (!key)
      return std::unexpected(ConnectError::secrets(
          "the Secret Service holds no key of the saved secrets (32 bytes, base64) for " +
          folder.string()));
    // A key file left beside it (the service was given the key, then the file was kept) goes.
    if (auto beside = read_key_file(key_path); beside && *beside && **beside == *key) {
      std::error_code ec;
      std::filesystem::remove(key_path, ec);
    }
    return *key;
  }
  std::array<unsigned char, 32> key{};
  if (auto from_file = VOK_TRY(read_key_file(key_path))) {
    key = *from_file;
  } else if (exists_unfollowed(enc_path)) {
    return std::unexpected(ConnectError::secrets(fmt::format(
        "{0} exists but its key does not: restore {1} or its key in the Secret Service, or set "
        "VOK_SECRETS_KEY. To start over without the saved secrets, remove {0}",
        enc_path.string(), key_path.string())));
  } else if (!random_bytes(key.data(), key.size())) {
    return std::unexpected(ConnectError::secrets("no randomness for a key"));
  }
  std::string text = key_text_of(key);
  Wiped text_guard{text};
  // The file goes only once the service gives the same key back.
  auto kept = service::store(folder, text);
  if (!kept) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::unexpected(std::move(kept).error());
  }
  auto again = service::lookup(folder);
  const bool same = again && *again && **again == text;
  if (again && *again) wipe(**again);
  if (!same) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::unexpected(
        ConnectError::secrets("the Secret Service did not keep the key of the saved secrets"));
  }
  std::error_code ec;
  std::filesystem::remove(key_path, ec);
  return key;
}

using SecretsKey = std::array<unsigned char, 32>;

// A new random key in "secrets.key". The caller holds the folder's lock and found no key
// file, so two openers of a new folder (threads or processes) never both make a key: the
// second finds the first one's file.
ConnectResult<SecretsKey> make_key_file(const std::filesystem::path& folder) {
  SecretsKey key{};
  if (!random_bytes(key.data(), key.size()))
    return std::unexpected(ConnectError::secrets("no randomness for a key"));
  std::string text = key_text_of(key) + "\n";
  Wiped text_guard{text};
  // Only ever created, never replacing a file (or link) already there, even one written by
  // a program that does not take the lock.
  auto made =
      vok_os::fs::write_new(folder / "secrets.key", folder / "secrets.tmp", text, kPrivateMode);
  if (!made) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::unexpected(std::move(made).error());
  }
  return key;
}

// The key of a store without VOK_SECRETS_KEY: the one in "secrets.key", else, when there is
// no "secrets.enc" either, a new one made there (`make_key_file`). The caller holds the
// folder's lock. A key file that others may read is narrowed to 0600 at the open.
ConnectResult<SecretsKey> key_from_file(const std::filesystem::path& folder,
                                        const std::filesystem::path& enc_path) {
  const auto key_path = folder / "secrets.key";
  if (auto key = VOK_TRY(read_key_file(key_path))) return *key;
  // A link at "secrets.enc" counts as existing: it is never followed, and is not a reason to
  // make a new key.
  if (exists_unfollowed(enc_path)) {
    return std::unexpected(ConnectError::secrets(fmt::format(
        "{0} exists but its key does not: restore {1} or set VOK_SECRETS_KEY. To start over "
        "without the saved secrets, remove {0}",
        enc_path.string(), key_path.string())));
  }
  return make_key_file(folder);
}

}  // namespace

VOK_JSON_CODEC_FROM(Sealed, kSealed)

FileSecrets::FileSecrets(const Key& key, std::filesystem::path folder, std::filesystem::path path)
    : key_(key), folder_(std::move(folder)), path_(std::move(path)) {}

FileSecrets::~FileSecrets() {
  OPENSSL_cleanse(key_.data(), key_.size());
}

ConnectResult<std::shared_ptr<FileSecrets>> FileSecrets::in_store(
    const std::filesystem::path& folder) {
  return in_store(folder, vok_os::env::get(kKeyVariable));
}

ConnectResult<std::shared_ptr<FileSecrets>> FileSecrets::in_store(
    const std::filesystem::path& folder, KeyHome home) {
  return in_store(folder, vok_os::env::get(kKeyVariable), home);
}

ConnectResult<std::shared_ptr<FileSecrets>> FileSecrets::in_store(
    const std::filesystem::path& folder, std::optional<std::string> key_text, KeyHome home) {
  auto path = folder / "secrets.enc";
  tighten_secret_file(folder / "secrets.key");
  tighten_secret_file(path);
  Key key{};
  // The key text, when given (VOK_SECRETS_KEY), is the key: "secrets.key" is then neither
  // read nor made.
  if (key_text) {
    auto decoded = decode_key(*key_text);
    wipe(*key_text);
    if (!decoded) {
      return std::unexpected(ConnectError::secrets(
          "VOK_SECRETS_KEY must be 32 bytes in base64 (openssl rand -base64 32)"));
    }
    key = *decoded;
    OPENSSL_cleanse(decoded->data(), decoded->size());
    VOK_TRY(private_folder(folder));
  } else {
    VOK_TRY(private_folder(folder));
    const FolderLock lock = VOK_TRY(FolderLock::take(folder));
    if (home == KeyHome::desktop && service::answers())
      key = VOK_TRY(key_from_service(folder, path));
    else
      key = VOK_TRY(key_from_file(folder, path));
  }
  std::shared_ptr<FileSecrets> store(new FileSecrets(key, folder, std::move(path)));
  OPENSSL_cleanse(key.data(), key.size());
  {
    std::lock_guard lock(store->lock_);
    VOK_TRY(store->read());  // proves the key; the values are not kept
  }
  return store;
}

ConnectResult<FileSecrets::Map> FileSecrets::read() const {
  FileRead file = VOK_TRY(read_limited(path_, kSealedFileLimit));
  if (!file.found) return Map{};
  if (file.too_large) {
    return std::unexpected(vok_os::IoError(
        vok_os::IoErrorKind::invalid_data,
        fmt::format("{} is larger than {} bytes", path_.string(), kSealedFileLimit)));
  }
  auto unreadable = [&] {
    return std::unexpected(ConnectError::secrets(
        fmt::format("{} cannot be read with this key (a different VOK_SECRETS_KEY or secrets.key?)",
                    path_.string())));
  };
  auto sealed = json::from_text<Sealed>(file.bytes);
  if (!sealed) return unreadable();
  if (sealed->version != 1) {
    return std::unexpected(ConnectError::secrets(fmt::format(
        "{} is version {}; this VOK reads version 1", path_.string(), sealed->version)));
  }
  auto nonce = decode_strict(sealed->nonce);
  if (!nonce || nonce->size() != kNonceSize) return unreadable();
  auto data = decode_strict(sealed->data);
  if (!data || data->size() < kTagSize) return unreadable();
  auto plain = unseal(key_, *nonce, *data);
  if (!plain) return unreadable();
  Wiped plain_guard{*plain};
  auto map = json::from_text<Map>(*plain);
  if (!map) return unreadable();
  return std::move(*map);
}

ConnectResult<void> FileSecrets::write(const Map& map) const {
  std::string nonce(kNonceSize, '\0');
  if (!random_bytes(reinterpret_cast<unsigned char*>(nonce.data()), nonce.size()))
    return std::unexpected(ConnectError::secrets("no randomness for a nonce"));
  auto plain = json::to_text(map);
  if (!plain) return std::unexpected(ConnectError::secrets(plain.error().message()));
  Wiped plain_guard{*plain};
  auto sealed = seal(key_, nonce, *plain);
  if (!sealed) return std::unexpected(ConnectError::secrets("could not encrypt"));
  auto text = json::to_text(
      Sealed{.version = 1, .nonce = vok_net::base64(nonce), .data = vok_net::base64(*sealed)});
  if (!text) return std::unexpected(ConnectError::secrets(text.error().message()));
  return write_private(path_, *text);
}

ConnectResult<std::optional<std::string>> FileSecrets::get(std::string_view key) {
  std::lock_guard lock(lock_);
  Map map = VOK_TRY(read());
  auto it = map.find(std::string(key));
  if (it == map.end()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(it->second));
}

ConnectResult<void> FileSecrets::set(std::string_view key, std::string_view value) {
  std::lock_guard lock(lock_);
  const FolderLock folder_lock = VOK_TRY(FolderLock::take(folder_));
  Map map = VOK_TRY(read());
  map.insert_or_assign(std::string(key), std::string(value));
  return write(map);
}

ConnectResult<void> FileSecrets::remove(std::string_view key) {
  std::lock_guard lock(lock_);
  const FolderLock folder_lock = VOK_TRY(FolderLock::take(folder_));
  Map map = VOK_TRY(read());
  map.erase(std::string(key));
  // Rewritten even when the key was absent: every change gets a fresh nonce.
  return write(map);
}

ConnectResult<std::size_t> FileSecrets::move_into(Secrets& to) {
  std::lock_guard lock(lock_);
  const FolderLock folder_lock = VOK_TRY(FolderLock::take(folder_));
  if (!exists_unfollowed(path_)) return std::size_t{0};
  Map map = VOK_TRY(read());
  struct WipedMap {
    Map& map;
    ~WipedMap() {
      for (auto& entry : map) wipe(entry.second);
    }
  } map_guard{map};
  for (const auto& [key, value] : map) VOK_TRY(to.set(key, value));
  for (const auto& [key, value] : map) {
    auto kept = VOK_TRY(to.get(key));
    const bool same = kept && *kept == value;
    if (kept) wipe(*kept);
    if (!same) {
      return std::unexpected(ConnectError::secrets(fmt::format(
          "the value of {} did not come back as it was stored; {} is kept", key, path_.string())));
    }
  }
  // Removed only now: until here every value is still in the file.
  if (::unlink(path_.c_str()) != 0) return std::unexpected(vok_os::IoError::last_os_error());
  auto folder = VOK_TRY(vok_os::fs::File::open(folder_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0));
  if (::fsync(folder.fd()) != 0) return std::unexpected(vok_os::IoError::last_os_error());
  return map.size();
}

ConnectResult<void> write_private(const std::filesystem::path& path, std::string_view bytes) {
  auto temp = path;
  temp.replace_extension("tmp");
  VOK_TRY(vok_os::fs::write_replace(path, temp, bytes, kPrivateMode));
  return {};
}

}  // namespace vok_connect::secrets
