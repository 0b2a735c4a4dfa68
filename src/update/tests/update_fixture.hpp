// What the update tests share: a minisign key pair made with OpenSSL for the test (Ed25519),
// signatures in both minisign forms, ustar archives built entry by entry, a signed page release
// with its manifest, and an HTTPS release-server stand-in on loopback with a certificate made
// for the test (never shipped).
#pragma once

#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vok_core/hash.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/random.hpp"
#include "vok_net/base64.hpp"
#include "vok_test/serving.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_update/bundle.hpp"

namespace vok_update::testing {

// Owns one OpenSSL key and frees it at the end, hence no copies. Each object makes its own pair,
// so a second one serves as a signer whose signatures the first one's public key does not match.
class TestKey {
 public:
  TestKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
    unsigned char id[8];
    // The key id goes into both the public key and the signatures, which is how a verifier pairs
    // them.
    vok_core::random::fill(id, sizeof id);
    id_.assign(reinterpret_cast<const char*>(id), sizeof id);
  }
  ~TestKey() { EVP_PKEY_free(key_); }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  // Base64 of the public key file's text.
  std::string public_text() const {
    unsigned char raw[32];
    std::size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &n);
    // The line encodes 2 + 8 + 32 = 42 bytes: the algorithm mark, the key id and the raw key. The
    // mark is "Ed" here for both signature forms.
    const std::string line =
        vok_net::base64("Ed" + id_ + std::string(reinterpret_cast<const char*>(raw), n));
    return vok_net::base64("untrusted comment: minisign public key for tests\n" + line + "\n");
  }
  // Base64 of a signature file's text over `data`: "ED" (prehashed) or "Ed".
  std::string sign(std::string_view data, bool prehash = true) const {
    std::string message(data);
    // The prehashed form signs the 64-byte BLAKE2b digest in place of the data. The mark written
    // below must agree with this choice, or a verifier would check the wrong message.
    if (prehash) {
      unsigned char digest[64];
      unsigned int size = 0;
      EVP_Digest(data.data(), data.size(), digest, &size, EVP_blake2b512(), nullptr);
      message.assign(reinterpret_cast<const char*>(digest), size);
    }
    const std::string sig = raw_sign(message);
    const std::string comment = "timestamp:1767000000\tfile:manifest.json";
    // The second signature covers the raw 64 bytes of the first followed by the trusted comment
    // without its "trusted comment: " label, so changing either one breaks it.
    const std::string global = raw_sign(sig + comment);
    return vok_net::base64("untrusted comment: signature from a test key\n" +
                           vok_net::base64((prehash ? "ED" : "Ed") + id_ + sig) + "\n" +
                           "trusted comment: " + comment + "\n" + vok_net::base64(global) + "\n");
  }

 private:
  std::string raw_sign(std::string_view message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so the digest is null and the message must go through the
    // one-shot `EVP_DigestSign`.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    unsigned char out[64];
    std::size_t n = sizeof out;
    EVP_DigestSign(md, out, &n, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(md);
    return std::string(reinterpret_cast<const char*>(out), n);
  }
  EVP_PKEY* key_ = nullptr;
  std::string id_;
};

// One ustar entry: a path, a type ('0' file, '5' folder, '1' hard link, '2' symbolic link) and
// its content (a link's target).
struct TarPart {
  std::string path;
  std::string content;
  char type = '0';
};

// Writes a 512-byte header for each part, then a file's content filled up to a whole block. Paths
// and link targets are cut at 100 bytes, the room their header fields have.
inline std::string tar(const std::vector<TarPart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    // Starting from zeros ends each shorter text field with a NUL without writing one.
    std::string head(512, '\0');
    std::copy(p.path.begin(), p.path.begin() + std::min<std::size_t>(p.path.size(), 100),
              head.begin());
    auto put = [&](std::size_t at, const std::string& text) {
      std::copy(text.begin(), text.end(), head.begin() + static_cast<std::ptrdiff_t>(at));
    };
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    // Eleven octal digits: 100 bytes give "00000000144". Folders and links say 0, as no content
    // block follows them.
    put(124, fmt::format("{:011o}", p.type == '0' ? p.content.size() : 0));
    put(136, "00000000000");
    head[156] = p.type;
    if (p.type == '1' || p.type == '2')
      std::copy(p.content.begin(), p.content.begin() + std::min<std::size_t>(p.content.size(), 100),
                head.begin() + 157);
    put(257, "ustar");
    put(263, "00");
    // The checksum is taken with its own eight bytes as spaces, so this must come after the other
    // fields are filled in. The result is six octal digits, a NUL and a space.
    put(148, "        ");
    unsigned sum = 0;
    for (const char c : head) sum += static_cast<unsigned char>(c);
    put(148, fmt::format("{:06o}", sum));
    head[154] = '\0';
    head[155] = ' ';
    out += head;
    if (p.type == '0') {
      out += p.content;
      // 1000 bytes get 24 of padding; 1024 bytes get none, thanks to the outer remainder.
      out.append((512 - p.content.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks mark the end of the archive.
  out.append(1024, '\0');
  return out;
}

// The native and contract values equal those `manifest_for` writes; change them together. The
// record's address and the CA file are left to the caller.
inline Config config_in(const std::filesystem::path& dir, const TestKey& key) {
  Config c;
  c.public_key = key.public_text();
  c.dir = dir;
  c.vok_native = "n1";
  c.app_native = "a1";
  c.asset_contract = 3;
  return c;
}

// The four files every release declares, with the page's own words in its index.
inline std::vector<TarPart> release_files(const std::string& words) {
  return {{"web/index.html", "<!doctype html><title>" + words + "</title>"},
          {"web/js/app.js", "export const app = 1;\n"},
          {"web/js/transport.js", "export const transport = 1;\n"},
          {"consumer/reduzuv.js", "// reduzuv\n"}};
}

// Hashes and measures the archive as it is passed in, so a test that wants a mismatch alters the
// archive after this call. Sign the dumped text itself, since the signature covers those exact
// bytes.
inline nlohmann::ordered_json manifest_for(const std::vector<TarPart>& files,
                                           std::uint64_t sequence, const std::string& revision,
                                           const std::string& archive,
                                           const std::string& bundle_url) {
  nlohmann::ordered_json listed = nlohmann::ordered_json::array();
  for (const auto& f : files)
    listed.push_back({{"path", f.path},
                      {"sha256", vok_core::hash::sha256_hex(f.content)},
                      {"size", f.content.size()}});
  return {{"schema", 1},
          {"kind", "vok-page-assets"},
          {"sequence", sequence},
          {"revision", revision},
          {"vok_native", "n1"},
          {"vok_assets", "x"},
          {"app_native", "a1"},
          {"app_source", "y"},
          {"asset_contract", 3},
          {"created_at", "2026-12-29T00:00:00Z"},
          {"bundle_url", bundle_url},
          {"bundle_sha256", vok_core::hash::sha256_hex(archive)},
          {"bundle_size", archive.size()},
          {"file_count", files.size()},
          {"files", listed}};
}

// A certificate for 127.0.0.1 made with openssl for the test.
struct TestCertificate {
  vok_test::TempDir dir;
  std::filesystem::path cert = dir / "cert.pem";
  std::filesystem::path key = dir / "key.pem";
  // The certificate is self-signed, so `cert` doubles as the CA file a client is given. The
  // address stands in subjectAltName because clients match an IP address there.
  TestCertificate() {
    const std::string cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout {} -out {} 2>/dev/null",
        key.string(), cert.string());
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
};

// The release server: paths answered with fixed bodies; a path may be made to stall after
// its first `stall_after` bytes until `release_stall` (or the server's stop).
class ReleaseServer {
 public:
  // Returns once the server answers, so `url` can be used straight away. The handler runs on the
  // server's threads and shares the state below with the test under `m_`.
  explicit ReleaseServer(const TestCertificate& cert)
      : server_(cert.cert.c_str(), cert.key.c_str()) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(m_);
      // Recorded before the lookup, so redirects and 404 answers count as hits too.
      hits_.push_back(req.path);
      cv_.notify_all();
      auto it = bodies_.find(req.path);
      // A redirect wins over a body put at the same path.
      if (auto r = redirects_.find(req.path); r != redirects_.end()) {
        if (redirect_delay_.count() > 0) {
          // Sleeping without the lock lets other requests and the test go on. Both iterators stay
          // valid, as map entries are added or replaced but not erased.
          lock.unlock();
          std::this_thread::sleep_for(redirect_delay_);
          lock.lock();
        }
        res.status = 302;
        res.set_header("Location", r->second);
        return;
      }
      if (it == bodies_.end()) {
        res.status = 404;
        return;
      }
      // Copied because the content provider runs after this handler has returned and given up the
      // lock, when `put` may replace the body.
      const std::string body = it->second;
      if (stalled_ != req.path) return res.set_content(body, "application/octet-stream");
      const std::size_t first = stall_after_;
      // Called again with the offset reached so far. With 200 bytes and a stall after 100, the
      // first call sends 100 and the second, at offset 100, waits and then sends the rest. The
      // full length is announced at the start.
      res.set_content_provider(
          body.size(), "application/octet-stream",
          [this, body, first](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset < first) {
              sink.write(body.data() + offset, first - offset);
              return true;
            }
            {
              std::unique_lock wait(m_);
              stalling_ = true;
              cv_.notify_all();
              cv_.wait(wait, [this] { return released_; });
            }
            sink.write(body.data() + offset, body.size() - offset);
            return true;
          });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    vok_test::wait_until_serving(server_);
  }
  ~ReleaseServer() {
    // Comes first: a held answer would keep its server thread waiting, and the join below would
    // not end.
    release_stall();
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return fmt::format("https://127.0.0.1:{}{}", port_, path);
  }
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(m_);
    bodies_[path] = std::move(body);
  }
  void redirect(const std::string& path, std::string to) {
    std::lock_guard lock(m_);
    redirects_[path] = std::move(to);
  }
  // Every redirect answers only after `delay` (a slow chain of quick hops).
  void delay_redirects(std::chrono::milliseconds delay) {
    std::lock_guard lock(m_);
    redirect_delay_ = delay;
  }
  // One path stalls at a time; a second call replaces the first. `after` must not exceed the
  // body's size, because the first write takes that many bytes from it.
  void stall(const std::string& path, std::size_t after) {
    std::lock_guard lock(m_);
    stalled_ = path;
    stall_after_ = after;
  }
  // Waits until a stalled answer is held (20 s at most, so a failing test ends).
  bool wait_stalling() {
    std::unique_lock lock(m_);
    // False means the time ran out. `stalling_` is not reset, so this waits for the first stall
    // only.
    return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return stalling_; });
  }
  void release_stall() {
    std::lock_guard lock(m_);
    // Stays set, so later requests for the stalled path are no longer held.
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> hits() {
    std::lock_guard lock(m_);
    return hits_;
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, std::string> redirects_;
  std::chrono::milliseconds redirect_delay_{0};
  std::vector<std::string> hits_;
  std::string stalled_;
  std::size_t stall_after_ = 0;
  bool stalling_ = false;
  bool released_ = false;
};

}  // namespace vok_update::testing
