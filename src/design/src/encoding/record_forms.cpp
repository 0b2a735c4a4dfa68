// The kept forms of large records: their digests, stored texts and the bytes of stored texts,
// with the passes made when nothing kept answered.
#include "vok_design/encoding/record_forms.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <list>
#include <mutex>

#include "vok_core/hash.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_net/base64.hpp"

namespace vok_design::encoding {

namespace {

constexpr std::size_t kMostKeptRecords = 4;
constexpr std::size_t kMostKeptBytes = 8'388'608;

// OpenSSL's SHA-256 uses the processor's SHA instructions where there are some: design files
// and records of megabytes are digested several times per publication.
std::string sha256_now(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(), nullptr) != 1)
    return vok_core::hash::sha256_hex(bytes);
  return vok_core::hash::to_hex(out, length);
}

// The strict decoder holds every group to the alphabet and "=" to the last group's end, and a
// group of four letters is the one text of its three bytes: only the last group may hold bits
// after the last byte, so the text is canonical when that group is the one its bytes give
// (instead of encoding every byte again, on every read of a record that grows).
std::optional<std::string> decode_canonical(std::string_view text) {
  auto bytes = vok_net::base64_decode(text);
  if (!bytes || bytes->empty()) return bytes;
  const std::size_t last = (bytes->size() - 1) / 3 * 3;
  if (vok_net::base64(std::string_view(*bytes).substr(last)) != text.substr(text.size() - 4))
    return std::nullopt;
  return bytes;
}

bool same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// One record's bytes and the forms computed of them so far.
struct Forms {
  std::string bytes;
  std::optional<std::string> text;
  std::optional<std::string> digest;
  std::size_t held() const { return bytes.size() + (text ? text->size() : 0); }
};

class KeptForms {
 public:
  std::optional<std::string> digest_of(std::string_view bytes) {
    const std::lock_guard held(mutex_);
    if (auto* f = by_bytes(bytes); f && f->digest) return f->digest;
    ++passes_.digests;
    return std::nullopt;
  }
  std::optional<std::string> text_of(std::string_view bytes) {
    const std::lock_guard held(mutex_);
    if (auto* f = by_bytes(bytes); f && f->text) return f->text;
    ++passes_.encodings;
    return std::nullopt;
  }
  std::optional<std::string> bytes_of(std::string_view text) {
    const std::lock_guard held(mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (it->text && same(*it->text, text)) {
        kept_.splice(kept_.begin(), kept_, it);
        return kept_.front().bytes;
      }
    ++passes_.decodings;
    return std::nullopt;
  }
  // `bytes` with the forms given, beside those kept of them already.
  void keep(std::string_view bytes, std::optional<std::string_view> text,
            std::optional<std::string_view> digest) {
    const std::size_t size = bytes.size() + (text ? text->size() : 0);
    if (size > kMostKeptBytes) return;
    const std::lock_guard held(mutex_);
    Forms* f = by_bytes(bytes);
    if (!f) {
      kept_.emplace_front(Forms{std::string(bytes), std::nullopt, std::nullopt});
      f = &kept_.front();
    }
    if (text && !f->text) f->text = std::string(*text);
    if (digest && !f->digest) f->digest = std::string(*digest);
    std::size_t total = 0;
    for (const auto& k : kept_) total += k.held();
    while (kept_.size() > kMostKeptRecords || total > kMostKeptBytes) {
      total -= kept_.back().held();
      kept_.pop_back();
    }
  }
  RecordPasses passes() {
    const std::lock_guard held(mutex_);
    return passes_;
  }
  void clear() {
    const std::lock_guard held(mutex_);
    kept_.clear();
  }

 private:
  // The kept forms of `bytes`, made the most recent; nothing when they are not kept.
  Forms* by_bytes(std::string_view bytes) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (same(it->bytes, bytes)) {
        kept_.splice(kept_.begin(), kept_, it);
        return &kept_.front();
      }
    return nullptr;
  }

  std::mutex mutex_;
  std::list<Forms> kept_;  // the most recent first
  RecordPasses passes_;
};

KeptForms& kept() {
  static KeptForms forms;
  return forms;
}

}  // namespace

std::string hash(std::string_view bytes) {
  if (bytes.size() < kKeptFormFrom) return sha256_now(bytes);
  if (auto digest = kept().digest_of(bytes)) return std::move(*digest);
  std::string digest = sha256_now(bytes);
  kept().keep(bytes, std::nullopt, digest);
  return digest;
}

std::string stored_text(std::string_view bytes) {
  if (bytes.size() < kKeptFormFrom) return vok_net::base64(bytes);
  if (auto text = kept().text_of(bytes)) return std::move(*text);
  std::string text = vok_net::base64(bytes);
  kept().keep(bytes, text, std::nullopt);
  return text;
}

std::optional<std::string> bytes_of_stored_text(std::string_view text) {
  if (text.size() < kKeptFormFrom) return decode_canonical(text);
  if (auto bytes = kept().bytes_of(text)) return bytes;
  auto bytes = decode_canonical(text);
  if (bytes) kept().keep(*bytes, text, std::nullopt);
  return bytes;
}

RecordPasses record_passes() {
  return kept().passes();
}

void forget_record_forms() {
  kept().clear();
}

}  // namespace vok_design::encoding
