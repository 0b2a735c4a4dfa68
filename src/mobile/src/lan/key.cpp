// The front door's key (key.hpp): OpenSSL's EC keys, PKCS #8 PEM in the store folder.
#include "vok_mobile/lan/key.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "vok_core/hash.hpp"
#include "vok_net/base64.hpp"

namespace vok_mobile::lan {

namespace {

// Keeps one P-256 key for the front door across restarts. tls_key reads the stored PEM through
// from_pem, and when that yields no usable key it generates one, writes it to a temporary file and
// renames that into place. sha256 hashes the raw public point, so the fingerprint depends on the
// key alone and changes only when the key is replaced.
std::shared_ptr<EVP_PKEY> own_key(EVP_PKEY* key) {
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

bool is_p256(EVP_PKEY* key) {
  if (!EVP_PKEY_is_a(key, "EC")) return false;
  char group[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) return false;
  // OpenSSL's name for the P-256 curve.
  return std::string_view(group, length) == "prime256v1";
}

// The password callback of every key read: there is none to give (-1 is a failed read, where
// 0 would be the empty password), so an encrypted key is unusable and replaced at once.
// Without it OpenSSL asks for one on the terminal, or reads it from standard input, and a
// door started from a terminal or a pipe would wait there.
int no_password(char*, int, int, void*) {
  return -1;
}

vok_os::IoError last_errno() {
  return vok_os::IoError::last_os_error();
}

}  // namespace

MobileResult<Key> Key::generate() {
  EVP_PKEY* made = EVP_EC_gen("P-256");
  if (!made) return std::unexpected(MobileError("the TLS key could not be generated"));
  return Key(own_key(made));
}

std::optional<Key> Key::from_pem(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!in) return std::nullopt;
  EVP_PKEY* read = PEM_read_bio_PrivateKey(in, nullptr, no_password, nullptr);
  BIO_free(in);
  if (!read) return std::nullopt;
  // Owned before the curve check, so a key of another kind is freed when refused.
  auto key = own_key(read);
  if (!is_p256(read)) return std::nullopt;
  return Key(std::move(key));
}

std::string Key::raw_public() const {
  // The uncompressed point, whatever form the key was read with.
  unsigned char point[128];
  std::size_t length = 0;
  // The form decides the bytes that sha256 hashes: uncompressed, a P-256 point is 65 bytes (a 04
  // byte and two 32-byte coordinates), compressed only 33.
  EVP_PKEY_set_utf8_string_param(key_.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                 "uncompressed");
  if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                      sizeof point, &length) != 1)
    return {};
  return std::string(reinterpret_cast<const char*>(point), length);
}

std::string Key::pem() const {
  BIO* out = BIO_new(BIO_s_mem());
  if (!out) return {};
  std::string text;
  // No cipher is given, so the private key is written unencrypted; tls_key therefore keeps its
  // file at mode 0600.
  if (PEM_write_bio_PrivateKey(out, key_.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    // `data` points into the BIO's own memory, so it is copied before the BIO is freed.
    const long size = BIO_get_mem_data(out, &data);
    if (size > 0) text.assign(data, static_cast<std::size_t>(size));
  }
  BIO_free(out);
  return text;
}

std::string Key::sha256() const {
  const auto digest = vok_core::hash::sha256(raw_public());
  return vok_net::base64(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

MobileResult<Key> tls_key(const std::filesystem::path& store) {
  const std::filesystem::path file = store / kKeyFile;
  std::string pem;
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::ostringstream all;
      all << in.rdbuf();
      pem = std::move(all).str();
    }
  }
  if (!pem.empty()) {
    if (auto key = Key::from_pem(pem)) {
      struct stat st {};
      if (::stat(file.c_str(), &st) != 0) return std::unexpected(MobileError(last_errno()));
      // A file at 0644, for instance, is tightened to 0600 before its key is used; if that fails,
      // so does the call.
      if ((st.st_mode & 07777) != 0600 && ::chmod(file.c_str(), 0600) != 0)
        return std::unexpected(MobileError(last_errno()));
      return std::move(*key);
    }
  }
  Key key = VOK_TRY(Key::generate());
  std::error_code ec;
  std::filesystem::create_directories(store, ec);
  if (ec) return std::unexpected(MobileError(vok_os::IoError::from_errno(ec.value())));
  const std::filesystem::path temporary = store / "mobile-tls-key.pem.tmp";
  // Clears what an interrupted run left behind, since O_EXCL below refuses an existing file.
  // ENOENT is the usual case.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(MobileError(last_errno()));
  // Mode 0600 applies from creation, so the key is at no moment readable by other users.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(MobileError(last_errno()));
  const std::string text = key.pem();
  std::size_t written = 0;
  // One write may take only part of the text, so the loop goes on from what was written.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept before close, which may change errno.
      auto error = last_errno();
      ::close(fd);
      return std::unexpected(MobileError(std::move(error)));
    }
    written += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that after a crash the final name does not stand for contents
  // that never reached the disk.
  if (::fsync(fd) != 0) {
    auto error = last_errno();
    ::close(fd);
    return std::unexpected(MobileError(std::move(error)));
  }
  ::close(fd);
  // Within one folder the rename replaces the old file in a single step, so a reader finds the old
  // key or the new one, not half of one.
  if (::rename(temporary.c_str(), file.c_str()) != 0)
    return std::unexpected(MobileError(last_errno()));
  return key;
}

}  // namespace vok_mobile::lan
