// FileSecrets: the key from the environment or "secrets.key", the exact sealed file format
// (checked by opening it here with OpenSSL directly), damaged and wrongly keyed files,
// planted links, owner-only permissions and concurrent changes on one store.
#include "vok_connect/secrets/file_secrets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "vok_net/base64.hpp"
#include "vok_os/log.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vok_connect::ConnectError;
using vok_connect::secrets::FileSecrets;

// 32 bytes 0x00..0x1f and 32 bytes 0xff, in base64.
constexpr const char* kKeyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// A second well-formed key, so a refusal under it can come only from the key being a different
// one, not from its form.
constexpr const char* kKeyB = "//////////////////////////////////////////8=";

using vok_test::mode_of;

// The one message that a wrong key and a damaged file share: a failed GCM tag check cannot tell
// which of the two happened. Tests compare the whole text, so it has to match the store's wording
// exactly.
std::string unreadable(const fs::path& enc) {
  return fmt::format(
      "secret store: {} cannot be read with this key (a different VOK_SECRETS_KEY or "
      "secrets.key?)",
      enc.string());
}

// The nonce and data of a sealed file, checking its exact compact layout on the way.
struct Parts {
  // Raw bytes after base64 decoding: the 16 characters the layout demands give 12 bytes.
  std::string nonce;
  // Raw bytes too: the ciphertext, as long as the plaintext, followed by the 16-byte GCM tag.
  std::string data;
};
// A file of another layout fails the test here and gives empty parts, so a caller that goes on
// must cope with an empty `data`.
Parts parts_of(const std::string& file) {
  // Sixteen base64 characters without padding are exactly 12 bytes, the usual GCM nonce length.
  // The data is whole groups of four characters with at most one padded group at the end, so
  // unpadded or spaced base64 does not match. White space or another member order fails as well,
  // though the store itself reads those.
  static const std::regex layout(
      R"re(\{"version":1,"nonce":"([A-Za-z0-9+/]{16})","data":"((?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?)"\})re");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(file, m, layout)) << file;
  if (m.empty()) return {};
  return {*vok_net::base64_decode(m[1].str()), *vok_net::base64_decode(m[2].str())};
}

// AES-256-GCM with the format's label, done here independently of the store.
std::string crypt(bool encrypt, const std::string& key, const std::string& nonce,
                  const std::string& in, std::string tag = {}) {
  // One path serves both directions. Sealing returns the ciphertext with its tag appended; opening
  // takes the ciphertext and the tag apart and returns the plaintext. After a failed step the
  // remaining cipher steps are skipped through `ok`, and control still reaches the free below.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  auto iv = reinterpret_cast<const unsigned char*>(nonce.data());
  const std::string label = "vok-secrets-v1";
  int n = 0;
  // GCM adds no padding, so the output is as long as the input: 9 bytes of plaintext give 9 bytes
  // of ciphertext.
  std::string out(in.size(), '\0');
  auto o = reinterpret_cast<unsigned char*>(out.data());
  auto i = reinterpret_cast<const unsigned char*>(in.data());
  auto l = reinterpret_cast<const unsigned char*>(label.data());
  // The order is fixed by GCM: key and nonce first, then the label as associated data (a null
  // output pointer marks it as such), then the text. The label is authenticated but not stored, so
  // a file sealed with another label would fail its tag check. The nonce length is left at the
  // default of 12 bytes. The second update overwrites `n`, which then counts only text bytes.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &n, l, static_cast<int>(label.size())) == 1 &&
            EVP_CipherUpdate(ctx, o, &n, i, static_cast<int>(in.size())) == 1;
  // When opening, the expected tag has to be in place before the final call, since that call is
  // what compares it.
  if (!encrypt) ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
  int m = 0;
  // For GCM this writes no more bytes. When opening, it fails if the key, nonce, label, ciphertext
  // or tag does not fit, and the plaintext already in `out` must then not be used.
  ok = ok && EVP_CipherFinal_ex(ctx, o + n, &m) == 1;
  if (encrypt) {
    // When sealing, the tag exists only after the final call, and the buffer needs its 16 bytes
    // before OpenSSL writes into it.
    tag.assign(16, '\0');
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
    out += tag;
  }
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok);
  // The marker keeps a failed run from passing for an empty plaintext in a later comparison.
  return ok ? out : std::string("<failed>");
}

// Opens a file the way the format describes it, without the store's own reader, so a mistake made
// alike in the store's writing and reading would still show. For {"a":"1"} the plaintext is 9
// bytes and the data 25: bytes 0 to 8 are ciphertext and 9 to 24 the tag.
std::string plaintext_of(const std::string& key_b64, const std::string& file) {
  Parts p = parts_of(file);
  // Covers the empty parts of a file with the wrong layout too; without it the subtraction below
  // would wrap around and substr would throw.
  if (p.data.size() < 16) return "<short>";
  const std::string key = *vok_net::base64_decode(key_b64);
  return crypt(false, key, p.nonce, p.data.substr(0, p.data.size() - 16),
               p.data.substr(p.data.size() - 16));
}

// A sealed file made here: `plain` under `key_b64` with a fixed nonce.
std::string sealed_file(const std::string& key_b64, const std::string& plain) {
  // Twelve characters, which the cipher call expects and which encode to 16 base64 characters
  // without padding. Being fixed, it makes the same key and plaintext give the same file each
  // time.
  const std::string nonce = "0123456789ab";
  const std::string data = crypt(true, *vok_net::base64_decode(key_b64), nonce, plain);
  // Doubled braces are how fmt writes a literal brace; the result is the same compact layout that
  // parts_of checks.
  return fmt::format(R"({{"version":1,"nonce":"{}","data":"{}"}})", vok_net::base64(nonce),
                     vok_net::base64(data));
}

// Gives null after recording the failure, so callers assert on the result before using it.
std::shared_ptr<FileSecrets> open_ok(const fs::path& folder) {
  auto store = FileSecrets::in_store(folder);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message());
  return store ? *store : nullptr;
}

// The reverse of open_ok: an unexpected success yields a marker that matches none of the expected
// messages, so the caller's comparison fails as well.
std::string open_error(const fs::path& folder) {
  auto store = FileSecrets::in_store(folder);
  EXPECT_FALSE(store.has_value());
  return store ? std::string("<opened>") : store.error().message();
}

// GoogleTest builds a new fixture object for each test, so no test sees the files another one
// left.
class FileSecretsTest : public ::testing::Test {
 protected:
  // The tests start without the variable because a key set in the developer's own environment
  // would win over "secrets.key" and no key file would be made. The guard is a member, so it is
  // already constructed when this body runs.
  FileSecretsTest() { env_.unset("VOK_SECRETS_KEY"); }
  vok_test::EnvGuard env_{"VOK_SECRETS_KEY"};
  vok_test::TempDir dir_;
};

TEST_F(FileSecretsTest, AFreshFolderGetsAPrivateKeyFileWhenOpened) {
  // A umask of 022 would leave an ordinary new folder at 0755, so the 0700 and 0600 seen below
  // must come from the store itself. The umask belongs to the whole process, hence the old value
  // is kept to be put back.
  const mode_t umask_before = ::umask(022);
  // Neither level exists yet, so the open has to make both.
  const fs::path folder = dir_ / "store/deeper";
  auto store = open_ok(folder);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->path(), folder / "secrets.enc");
  EXPECT_EQ(mode_of(folder), 0700u);  // whatever the umask
  // The key is made at the open; no secrets file and no temporary file until a secret is
  // kept. The folder and its parent were made for the owner alone.
  const auto names_in = [&] {
    // A directory iterator gives entries in no specified order, so the names are sorted before
    // they are compared.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(names_in(), (std::vector<std::string>{"secrets.key", "secrets.lock"}));
  const std::string key_text = vok_test::read_file(folder / "secrets.key");
  // 32 bytes are ten groups of three and two bytes over, which makes 44 base64 characters: 43 and
  // one "=". A single newline ends the file.
  EXPECT_TRUE(std::regex_match(key_text, std::regex("[A-Za-z0-9+/]{43}=\n"))) << key_text;
  // The first 44 characters are the key without its newline, the form the decoder is given
  // throughout these tests.
  EXPECT_EQ(vok_net::base64_decode(key_text.substr(0, 44))->size(), 32u);
  EXPECT_EQ(mode_of(folder / "secrets.key"), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder.parent_path()), 0700u);
  EXPECT_EQ(mode_of(folder / "secrets.lock"), 0600u);
  // An absent name is a success with no value, not an error, and asking for it must not create
  // "secrets.enc".
  EXPECT_EQ(store->get("anything").value(), std::nullopt);
  EXPECT_EQ(names_in(), (std::vector<std::string>{"secrets.key", "secrets.lock"}));

  ASSERT_TRUE(store->set("a", "1").has_value());
  EXPECT_EQ(names_in(), (std::vector<std::string>{"secrets.enc", "secrets.key", "secrets.lock"}));
  EXPECT_EQ(vok_test::read_file(folder / "secrets.key"), key_text);
  EXPECT_EQ(plaintext_of(key_text.substr(0, 44), vok_test::read_file(folder / "secrets.enc")),
            R"({"a":"1"})");
  // Removing a name that is not there succeeds and leaves the map as it was.
  ASSERT_TRUE(store->remove("absent").has_value());
  EXPECT_EQ(plaintext_of(key_text.substr(0, 44), vok_test::read_file(folder / "secrets.enc")),
            R"({"a":"1"})");

  // Opening again keeps the key.
  auto again = open_ok(folder);
  // The first handle is still open here, so opening again must not depend on the earlier one being
  // gone.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get("a").value(), "1");
  ASSERT_TRUE(again->set("b", "2").has_value());
  EXPECT_EQ(vok_test::read_file(folder / "secrets.key"), key_text);
  ::umask(umask_before);
}

TEST_F(FileSecretsTest, TwoOpenersOfANewFolderShareOneKey) {
  // The first makes the key when it opens, the second reads it; what either keeps, the other
  // reads and adds to under that key.
  auto first = open_ok(dir_.path());
  auto second = open_ok(dir_.path());
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(second->set("a", "1").has_value());
  const std::string key_text = vok_test::read_file(dir_ / "secrets.key");
  // `first` was opened before any secrets file existed, so it finds this value only by reading the
  // file at the call, not from what it saw when it opened.
  EXPECT_EQ(first->get("a").value(), "1");
  // A set has to start from the file as it is now. Writing back a map remembered from the open
  // would drop "a", which the other handle stored.
  ASSERT_TRUE(first->set("b", "2").has_value());
  EXPECT_EQ(vok_test::read_file(dir_ / "secrets.key"), key_text);
  EXPECT_EQ(plaintext_of(key_text.substr(0, 44), vok_test::read_file(dir_ / "secrets.enc")),
            R"({"a":"1","b":"2"})");
  // A remove through one opener changes what the other reads.
  auto third = open_ok(dir_ / "other");
  ASSERT_TRUE(third);
  auto fourth = open_ok(dir_ / "other");
  // The short circuit keeps a failed open from being dereferenced.
  ASSERT_TRUE(fourth && fourth->set("c", "3").has_value());
  ASSERT_TRUE(third->remove("c").has_value());
  EXPECT_EQ(fourth->get("c").value(), std::nullopt);
}

TEST_F(FileSecretsTest, KeyAndSecretsOpenToOtherUsersAreMadeOwnerOnlyAtOpen) {
  {
    auto store = open_ok(dir_.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->set("api-key:openai", "sk-two").has_value());
  }
  // The two modes differ on purpose: 0644 lets group and others read, 0604 only others, so a check
  // that looked at the group bits alone would miss the second.
  ASSERT_EQ(::chmod((dir_ / "secrets.key").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((dir_ / "secrets.enc").c_str(), 0604), 0);
  // Starts after the modes are changed and just before the open, so it holds only what this open
  // and the get after it log.
  vok_os::log::Capture capture;
  auto store = open_ok(dir_.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->get("api-key:openai").value(), "sk-two");
  EXPECT_EQ(mode_of(dir_ / "secrets.key"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "secrets.enc"), 0600u);
  std::vector<std::string> lines;
  for (const auto& event : capture.events()) lines.push_back(event.message);
  // Comparing the whole list also fixes the order, key file first, and shows that nothing else was
  // logged.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       (dir_ / "secrets.key").string() +
                           " was open to other users (mode 0644): it is now owner-only (0600)",
                       (dir_ / "secrets.enc").string() +
                           " was open to other users (mode 0604): it is now owner-only (0600)"}));
}

TEST_F(FileSecretsTest, ValuesSurviveReopeningThroughSetReplaceAndRemove) {
  {
    auto store = open_ok(dir_.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->set("account:1", "refresh-one").has_value());
    ASSERT_TRUE(store->set("api-key:openai", "sk-two").has_value());
    ASSERT_TRUE(store->set("account:1", "refresh-one-b").has_value());
    // Quotes, a newline and a letter outside ASCII have to come back unchanged through the JSON
    // escaping of the map.
    ASSERT_TRUE(store->set("unicode", "välue \"quoted\"\n").has_value());
    ASSERT_TRUE(store->remove("api-key:openai").has_value());
    ASSERT_TRUE(store->remove("never-stored").has_value());
  }
  auto store = open_ok(dir_.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->get("account:1").value(), "refresh-one-b");
  EXPECT_EQ(store->get("unicode").value(), "välue \"quoted\"\n");
  EXPECT_EQ(store->get("api-key:openai").value(), std::nullopt);
  EXPECT_EQ(mode_of(dir_ / "secrets.enc"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "secrets.key"), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "secrets.tmp"));
}

TEST_F(FileSecretsTest, ThePlaintextIsTheCompactMapInKeyOrder) {
  auto store = open_ok(dir_.path());
  ASSERT_TRUE(store);
  const fs::path enc = dir_ / "secrets.enc";
  ASSERT_TRUE(store->set("a", "1").has_value());
  const std::string key = vok_test::read_file(dir_ / "secrets.key").substr(0, 44);
  EXPECT_EQ(plaintext_of(key, vok_test::read_file(enc)), R"({"a":"1"})");
  ASSERT_TRUE(store->set("B", "x\ty").has_value());
  ASSERT_TRUE(store->set("Z", "").has_value());
  // The order is by byte value, not by insertion or alphabet: B is 0x42, Z is 0x5A and a is 0x61,
  // so the name stored first comes last. Inside the raw string the tab is the two characters of
  // its JSON escape, and an empty value is kept as a value.
  EXPECT_EQ(plaintext_of(key, vok_test::read_file(enc)), R"({"B":"x\ty","Z":"","a":"1"})");
  // Removing the last name leaves a sealed empty map, not a missing file.
  for (const char* k : {"a", "B", "Z"}) ASSERT_TRUE(store->remove(k).has_value());
  EXPECT_EQ(plaintext_of(key, vok_test::read_file(enc)), "{}");
}

TEST_F(FileSecretsTest, EveryWriteHasAFreshNonce) {
  auto store = open_ok(dir_.path());
  ASSERT_TRUE(store);
  const fs::path enc = dir_ / "secrets.enc";
  ASSERT_TRUE(store->set("k", "v").has_value());
  const std::string first = vok_test::read_file(enc);
  ASSERT_TRUE(store->set("k", "v").has_value());
  const std::string second = vok_test::read_file(enc);
  // Even a remove that changes nothing seals and writes the file anew, which the third nonce below
  // shows.
  ASSERT_TRUE(store->remove("absent").has_value());
  const std::string third = vok_test::read_file(enc);
  // GCM must not see one nonce twice under one key: two ciphertexts made that way reveal the XOR
  // of their plaintexts. The first two files hold the same map, so a nonce derived from the
  // content would be caught here.
  EXPECT_NE(parts_of(first).nonce, parts_of(second).nonce);
  EXPECT_NE(parts_of(second).nonce, parts_of(third).nonce);
  EXPECT_EQ(store->get("k").value(), "v");
}

TEST_F(FileSecretsTest, OtherMemberOrdersTheArrayFormAndExtraMembersAreRead) {
  const std::string file = sealed_file(kKeyA, R"({"x":"1"})");
  const Parts p = parts_of(file);
  const std::string nonce = vok_net::base64(p.nonce);
  const std::string data = vok_net::base64(p.data);
  env_.set("VOK_SECRETS_KEY", kKeyA);
  // The compact file comes first as the control. The others change one thing each: member order
  // with an unknown member, the array form (version, nonce, data by position), and white space
  // between tokens. Nonce and data are the same in each, so the decryption cannot be what differs.
  for (const std::string& form : {
           file,
           fmt::format(R"({{"data":"{}","extra":[1,{{}}],"nonce":"{}","version":1}})", data, nonce),
           fmt::format(R"([1,"{}","{}"])", nonce, data),
           fmt::format(" {{ \"version\" : 1 ,\n\"nonce\":\"{}\",\"data\":\"{}\"}}\n", nonce, data),
       }) {
    vok_test::write_file(dir_ / "secrets.enc", form);
    auto store = open_ok(dir_.path());
    ASSERT_TRUE(store) << form;
    EXPECT_EQ(store->get("x").value(), "1") << form;
  }
}

TEST_F(FileSecretsTest, AKeyFromTheEnvironmentNeverMakesAKeyFile) {
  // Spaces, tabs and line ends around the key are trimmed, as happens when the variable is filled
  // from a file or a command. From the second round on, the open also has to read the file left by
  // the round before, which works only if each text gives the same key.
  for (const std::string& text : {std::string(kKeyA), std::string("  ") + kKeyA + "\n",
                                  std::string("\t") + kKeyA + "\r\n "}) {
    env_.set("VOK_SECRETS_KEY", text);
    auto store = open_ok(dir_.path());
    ASSERT_TRUE(store) << text;
    ASSERT_TRUE(store->set("k", "v").has_value());
    EXPECT_EQ(store->get("k").value(), "v");
    EXPECT_EQ(plaintext_of(kKeyA, vok_test::read_file(dir_ / "secrets.enc")), R"({"k":"v"})");
  }
  EXPECT_FALSE(fs::exists(dir_ / "secrets.key"));
  EXPECT_EQ(mode_of(dir_ / "secrets.enc"), 0600u);

  // The same file under another key is refused, and stays as it was.
  const std::string before = vok_test::read_file(dir_ / "secrets.enc");
  env_.set("VOK_SECRETS_KEY", kKeyB);
  // The open itself tries to unseal an existing file, so a wrong key shows at once and not at the
  // first get or set.
  EXPECT_EQ(open_error(dir_.path()), unreadable(dir_ / "secrets.enc"));
  EXPECT_EQ(vok_test::read_file(dir_ / "secrets.enc"), before);
  EXPECT_FALSE(fs::exists(dir_ / "secrets.key"));
}

TEST_F(FileSecretsTest, AnEnvironmentKeyMustBeCanonicalBase64OfThirtyTwoBytes) {
  const std::string message =
      "secret store: VOK_SECRETS_KEY must be 32 bytes in base64 (openssl rand -base64 32)";
  const std::string k(kKeyA);
  // An empty or blank variable counts as set and wrong; it does not fall back to the key file. The
  // 31 and 33 byte values are good base64 of the wrong length. As for stray bits, 43 characters
  // carry 258 bits and a key needs 256, so the last two must be zero and only one spelling of a
  // key is accepted.
  for (const std::string& bad : {
           std::string(),
           std::string("   "),
           vok_net::base64(std::string(31, 'k')),
           vok_net::base64(std::string(33, 'k')),
           k.substr(0, 43),                       // the final "=" left out
           k.substr(0, 42) + "f=",                // stray bits in the last character
           k.substr(0, 20) + " " + k.substr(20),  // white space inside
           k.substr(0, 43) + "==",
           std::string(44, '*'),
       }) {
    env_.set("VOK_SECRETS_KEY", bad);
    EXPECT_EQ(open_error(dir_.path()), message) << "[" << bad << "]";
  }
  // The variable is checked before anything is made in the folder: not even the lock file is
  // there.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(FileSecretsTest, AKeyFileThatIsNotAKeyIsRefused) {
  const fs::path key_file = dir_ / "secrets.key";
  const std::string message =
      fmt::format("secret store: {} is not a key (32 bytes, base64)", key_file.string());
  // The value with 5000 spaces would be a good key once trimmed, so only the size limit can refuse
  // it. The last one starts with bytes that are not UTF-8, which has to end in the same plain
  // message.
  for (const std::string& bad : {
           std::string(),
           std::string("not base64\n"),
           vok_net::base64(std::string(31, 'k')) + "\n",
           std::string(kKeyA).substr(0, 43) + "\n",
           std::string(5000, ' ') + kKeyA + "\n",  // past the size limit
           std::string("\xff\xfe") + kKeyA,
       }) {
    dir_.write("secrets.key", bad, 0600);
    EXPECT_EQ(open_error(dir_.path()), message);
    // The refused file is kept byte for byte. Replacing it with a new key would make secrets
    // sealed under the old one unreadable for good.
    EXPECT_EQ(vok_test::read_file(key_file), bad);
  }
  // White space around a good key is fine.
  dir_.write("secrets.key", std::string(" \n") + kKeyA + " \n\n", 0600);
  EXPECT_TRUE(open_ok(dir_.path()));
}

TEST_F(FileSecretsTest, ASecretsFileWithoutItsKeyIsNeverGivenANewOne) {
  // The sealed map is empty, yet the file still counts: the store cannot know that without the
  // key, so it must refuse and not make a new one.
  const fs::path enc = dir_.write("secrets.enc", sealed_file(kKeyA, "{}"), 0600);
  const fs::path key_file = dir_ / "secrets.key";
  const std::string message = fmt::format(
      "secret store: {0} exists but its key does not: restore {1} or set VOK_SECRETS_KEY. To "
      "start over without the saved secrets, remove {0}",
      enc.string(), key_file.string());
  EXPECT_EQ(open_error(dir_.path()), message);
  EXPECT_FALSE(fs::exists(key_file));
  EXPECT_FALSE(fs::exists(dir_ / "secrets.tmp"));

  // A dangling link where the secrets file goes counts as a secrets file too.
  fs::remove(enc);
  // An ordinary existence check follows the link and reports nothing there, so the store has to
  // look at the link itself. Otherwise it would take the folder for a new one and make a key.
  fs::create_symlink(dir_ / "nowhere", enc);
  EXPECT_EQ(open_error(dir_.path()), message);
  EXPECT_FALSE(fs::exists(key_file));
}

TEST_F(FileSecretsTest, DamagedOrForeignFilesFailAtOpeningAndStayUntouched) {
  env_.set("VOK_SECRETS_KEY", kKeyA);
  const fs::path enc = dir_ / "secrets.enc";
  const std::string good = sealed_file(kKeyA, R"({"a":"1"})");
  const Parts p = parts_of(good);
  const std::string nonce = vok_net::base64(p.nonce);
  const std::string data = vok_net::base64(p.data);
  std::string flipped = p.data;
  // GCM encrypts by XOR with a key stream, so this would open as plaintext with one bit changed in
  // byte 3; only the tag check notices it.
  flipped[3] = static_cast<char>(flipped[3] ^ 0x01);
  std::string flipped_tag = p.data;
  // The last byte of the data belongs to the tag, so here the ciphertext is intact and the tag is
  // wrong.
  flipped_tag.back() = static_cast<char>(flipped_tag.back() ^ 0x80);
  // Builds the compact file from base64 parts without sealing again, so that damaged parts stay
  // damaged.
  auto with = [](const std::string& n, const std::string& d) {
    return fmt::format(R"({{"version":1,"nonce":"{}","data":"{}"}})", n, d);
  };
  const std::string fail = unreadable(enc);
  struct Case {
    std::string name;
    std::string file;
    std::string message;
  };
  // An empty file is damage, not a new store. The three bad plaintexts are properly sealed, so
  // they pass the tag check and must be refused for what they hold. The 25 bytes of data end in
  // "==" in base64, which is why cutting at the first "=" removes real padding. Only the version
  // number gets a message of its own; the rest of that file is good.
  const std::vector<Case> cases = {
      {"another key", sealed_file(kKeyB, R"({"a":"1"})"), fail},
      {"truncated", good.substr(0, good.size() / 2), fail},
      {"empty", "", fail},
      {"flipped ciphertext byte", with(nonce, vok_net::base64(flipped)), fail},
      {"flipped tag byte", with(nonce, vok_net::base64(flipped_tag)), fail},
      {"data cut short", with(nonce, vok_net::base64(p.data.substr(0, p.data.size() - 1))), fail},
      {"data shorter than a tag", with(nonce, vok_net::base64(p.data.substr(0, 15))), fail},
      {"nonce of 8 bytes", with(vok_net::base64("01234567"), data), fail},
      {"nonce not base64", with("!!!!!!!!!!!!!!!!", data), fail},
      {"data without padding", with(nonce, data.substr(0, data.find('='))), fail},
      {"missing member", fmt::format(R"({{"version":1,"nonce":"{}"}})", nonce), fail},
      {"version as text", fmt::format(R"({{"version":"1","nonce":"{}","data":"{}"}})", nonce, data),
       fail},
      {"not json", "secrets", fail},
      {"plaintext not a map", sealed_file(kKeyA, R"(["a","1"])"), fail},
      {"plaintext with a number", sealed_file(kKeyA, R"({"a":1})"), fail},
      {"plaintext not json", sealed_file(kKeyA, "a=1"), fail},
      {"version 2", fmt::format(R"({{"version":2,"nonce":"{}","data":"{}"}})", nonce, data),
       fmt::format("secret store: {} is version 2; this VOK reads version 1", enc.string())},
  };
  for (const auto& c : cases) {
    vok_test::write_file(enc, c.file);
    EXPECT_EQ(open_error(dir_.path()), c.message) << c.name;
    // A failed open must not rewrite the file, so it can still be restored or opened with the
    // right key.
    EXPECT_EQ(vok_test::read_file(enc), c.file) << c.name;
  }
}

TEST_F(FileSecretsTest, ADamagedFileRefusesChangesAndIsLeftAsItWas) {
  auto store = open_ok(dir_.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set("a", "1").has_value());
  const fs::path enc = dir_ / "secrets.enc";
  std::string damaged = vok_test::read_file(enc);
  // The searched text is 8 characters long, so adding 10 lands on the third character of the data.
  const std::size_t at = damaged.find("\"data\":\"") + 10;  // a character of the ciphertext
  // The replacement is another letter of the base64 alphabet, so the file still parses and
  // decodes, and the failure comes from the tag check.
  damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
  vok_test::write_file(enc, damaged);
  // Both calls run while the list is built, before the loop body. Each has to read the current
  // file first and stop there; a set that began with an empty map instead would wipe the other
  // secrets.
  for (auto result : {store->set("b", "2"), store->remove("a")}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), unreadable(enc));
  }
  auto got = store->get("a");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), unreadable(enc));
  EXPECT_EQ(vok_test::read_file(enc), damaged);
}

TEST_F(FileSecretsTest, AFailedWriteKeepsThePreviousFile) {
  auto store = open_ok(dir_.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set("a", "1").has_value());
  const std::string before = vok_test::read_file(dir_ / "secrets.enc");
  // A folder where the temporary file goes cannot be replaced by it.
  fs::create_directory(dir_ / "secrets.tmp");
  // New content goes to "secrets.tmp" first and only then takes the place of "secrets.enc", so a
  // failure at the first step leaves the old file whole.
  auto r = store->set("a", "2");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<ConnectError::Io>()) << r.error().debug();
  EXPECT_EQ(vok_test::read_file(dir_ / "secrets.enc"), before);
  // The refused value must not linger in memory either: the get answers with what is on disk.
  EXPECT_EQ(store->get("a").value(), "1");
}

TEST_F(FileSecretsTest, LinksPlantedAtTheStoreFilesAreNotFollowed) {
  // A link at the key file, even to a good key, is refused and nothing is written.
  const fs::path elsewhere = dir_.write("elsewhere/key", std::string(kKeyA) + "\n", 0600);
  const fs::path folder = dir_ / "store";
  fs::create_directory(folder);
  fs::create_symlink(elsewhere, folder / "secrets.key");
  auto r = FileSecrets::in_store(folder);
  ASSERT_FALSE(r.has_value());
  // ELOOP is what an open that refuses links reports for one, so this separates the refusal from a
  // missing or unreadable file.
  EXPECT_EQ(r.error().get<ConnectError::Io>()->error.os_error(), ELOOP) << r.error().debug();
  EXPECT_FALSE(fs::exists(folder / "secrets.enc"));

  // A link at the secrets file is refused when the store opens, and its target is not read
  // nor changed.
  fs::remove(folder / "secrets.key");
  auto store = open_ok(folder);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set("a", "1").has_value());
  const fs::path victim = dir_.write("elsewhere/victim", "keep", 0644);
  // The link will point to a file sealed under this very key, so it would open without trouble if
  // it were followed. Only the link itself can cause the error.
  fs::rename(folder / "secrets.enc", dir_ / "elsewhere/secrets.enc");
  fs::create_symlink(dir_ / "elsewhere/secrets.enc", folder / "secrets.enc");
  r = FileSecrets::in_store(folder);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get<ConnectError::Io>()->error.os_error(), ELOOP) << r.error().debug();
  // The handle that was already open meets the link too, because a get opens the path afresh.
  auto got = store->get("a");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is<ConnectError::Io>());

  // A link left where the temporary file goes is removed, not written through.
  fs::remove(folder / "secrets.enc");
  // Opening this path for writing in the ordinary way would overwrite the victim. With
  // "secrets.enc" gone, the set below starts from an empty map.
  fs::create_symlink(victim, folder / "secrets.tmp");
  ASSERT_TRUE(store->set("b", "2").has_value());
  EXPECT_EQ(vok_test::read_file(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(folder / "secrets.enc"));
  EXPECT_EQ(mode_of(folder / "secrets.enc"), 0600u);
  EXPECT_EQ(store->get("b").value(), "2");
}

TEST_F(FileSecretsTest, ConcurrentChangesOnOneStoreLoseNothing) {
  auto store = open_ok(dir_.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set("doomed", "x").has_value());
  constexpr int kThreads = 6;
  constexpr int kEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it while the threads run; the rest is captured by
    // reference and outlives them, as they are joined below. The checks inside are EXPECT because
    // ASSERT would only return from the lambda and not end the test.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each set reads, changes and writes the whole file. Two of them overlapping without a
        // lock would both start from the same map, and the later write would drop the other's
        // name. All 6 x 12 = 72 names are checked afterwards.
        EXPECT_TRUE(store->set(fmt::format("t{}-{}", t, i), fmt::format("v{}", i)).has_value());
        // Done once, halfway through the first thread, so that the other threads' writes can
        // overlap it: a write based on an older map would bring the name back.
        if (t == 0 && i == kEach / 2) {
          EXPECT_TRUE(store->remove("doomed").has_value());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  auto reopened = open_ok(dir_.path());
  ASSERT_TRUE(reopened);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(reopened->get(fmt::format("t{}-{}", t, i)).value(), fmt::format("v{}", i));
  EXPECT_EQ(reopened->get("doomed").value(), std::nullopt);
}

TEST_F(FileSecretsTest, OpenersRacingOnANewFolderAgreeOnOneKey) {
  // Each opener that finds no key makes one; only the first may land, and the others must
  // use it, or what they seal would be lost with their own key.
  const fs::path folder = dir_ / "new";
  constexpr int kOpeners = 8;
  // Sized before the threads start, so each writes only its own slot and needs no lock.
  std::vector<std::shared_ptr<FileSecrets>> stores(kOpeners);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kOpeners; ++t) {
    threads.emplace_back([&, t] {
      // Each thread counts itself in and waits for the last one, so the opens start close together
      // and the race on the key really happens.
      ready.fetch_add(1);
      while (ready.load() < kOpeners) std::this_thread::yield();
      auto store = FileSecrets::in_store(folder);
      EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message());
      if (store) stores[t] = *store;
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kOpeners; ++t) {
    ASSERT_TRUE(stores[t]);
    // Every handle in turn replaces the same name and all of them read it back. A handle holding a
    // key of its own would fail to unseal the file or would write one the others cannot read.
    ASSERT_TRUE(stores[t]->set("by", std::to_string(t)).has_value());
    for (const auto& other : stores) EXPECT_EQ(other->get("by").value(), std::to_string(t));
  }
}

TEST_F(FileSecretsTest, AFolderAndKeyOpenToOthersAreNarrowedAndAForeignFolderRefused) {
  const fs::path folder = dir_ / "wide";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  auto first = open_ok(folder);
  ASSERT_TRUE(first);
  EXPECT_EQ(mode_of(folder), 0700u);
  ASSERT_TRUE(first->set("a", "1").has_value());  // the key file comes with the first secret
  ::chmod((folder / "secrets.key").c_str(), 0644);
  ASSERT_TRUE(open_ok(folder));
  EXPECT_EQ(mode_of(folder / "secrets.key"), 0600u);

  // Same with the key from the environment: the folder of "secrets.enc" is private too.
  env_.set("VOK_SECRETS_KEY", kKeyA);
  const fs::path env_folder = dir_ / "env";
  ASSERT_TRUE(open_ok(env_folder));
  EXPECT_EQ(mode_of(env_folder), 0700u);

  // A link where the folder should be is not followed into.
  fs::create_directory_symlink(folder, dir_ / "link");
  // The link leads to a folder that opens well under its own name, so the refusal is for the link.
  // Only part of the message is compared.
  EXPECT_NE(open_error(dir_ / "link").find("not a folder"), std::string::npos);
}

TEST_F(FileSecretsTest, AnEnvironmentKeyWinsOverAKeyFile) {
  // A key file of another key beside the store: the variable still decides, and the file
  // is neither read nor changed.
  vok_test::write_file(dir_ / "secrets.key", std::string(kKeyB) + "\n");
  // Sealed under the variable's key, not the one in the key file, so the open succeeds only if the
  // variable is used.
  vok_test::write_file(dir_ / "secrets.enc", sealed_file(kKeyA, R"({"x":"1"})"));
  env_.set("VOK_SECRETS_KEY", kKeyA);
  auto store = open_ok(dir_.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->get("x").value(), "1");
  EXPECT_EQ(vok_test::read_file(dir_ / "secrets.key"), std::string(kKeyB) + "\n");
}

TEST_F(FileSecretsTest, ProcessesOpeningAndChangingOneNewFolderLoseNothing) {
  // Separate processes share no in-memory lock: the folder's flock alone makes them agree on
  // one key and keeps their changes (and their temporary files) apart.
  const fs::path folder = dir_ / "shared";
  constexpr int kProcesses = 6;
  constexpr int kEach = 8;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The folder does not exist when the children start, so they also race to make it and its
      // key. A child reports through its exit code, 2 for the open and 3 for a set, since a failed
      // expectation would stay in its own copy of the test. It leaves by _exit so that destructors
      // do not run there, above all that of the temporary folder the parent still uses.
      auto store = FileSecrets::in_store(folder);
      if (!store) ::_exit(2);
      for (int i = 0; i < kEach; ++i)
        if (!(*store)->set(fmt::format("p{}-{}", p, i), "v")) ::_exit(3);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // On Linux the raw status holds the exit code in its second byte, so a printed 512 means exit
    // code 2, a failed open.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto store = open_ok(folder);
  ASSERT_TRUE(store);
  for (int p = 0; p < kProcesses; ++p)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(store->get(fmt::format("p{}-{}", p, i)).value(), "v") << p << "-" << i;
}

// A store the values move into: a map, which may refuse the n-th set or keep a value altered.
class TargetStore final : public vok_connect::secrets::Secrets {
 public:
  int refuse_set = -1;  // the index of the set that fails; -1: none
  bool alter = false;   // keeps every value with one byte more
  std::map<std::string, std::string> kept;

  vok_connect::ConnectResult<std::optional<std::string>> get(std::string_view key) override {
    auto it = kept.find(std::string(key));
    // A missing name is a success holding no value; an error would mean the store could not be
    // read.
    if (it == kept.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  vok_connect::ConnectResult<void> set(std::string_view key, std::string_view value) override {
    // The count starts at 0 and goes up with refused calls too, so 1 refuses the second set and -1
    // matches none.
    if (sets_++ == refuse_set) return std::unexpected(ConnectError::secrets("refused"));
    // An altered value is still reported as stored, so the mover can find out only by reading it
    // back.
    kept[std::string(key)] = std::string(value) + (alter ? "!" : "");
    return {};
  }
  vok_connect::ConnectResult<void> remove(std::string_view key) override {
    kept.erase(std::string(key));
    return {};
  }

 private:
  int sets_ = 0;
};

TEST_F(FileSecretsTest, MovingIntoAnotherStoreRemovesTheFileOnlyOnceEveryValueIsThere) {
  struct Case {
    const char* name;
    int refuse_set;
    bool alter;
    bool moves;
  };
  // The second set is refused after the first value has already arrived, so the move breaks off
  // halfway. In the third case every set succeeds and only the comparison of what was kept can
  // stop the file from being removed.
  for (const Case& c :
       {Case{"every value kept", -1, false, true}, Case{"the second set refused", 1, false, false},
        Case{"a value kept altered", -1, true, false}}) {
    SCOPED_TRACE(c.name);
    // The case's name serves as its folder, so the rounds share no files.
    const fs::path folder = dir_ / c.name;
    {
      auto store = open_ok(folder);
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->set("account:1", "refresh-one").has_value());
      ASSERT_TRUE(store->set("api-key:openai", "sk-two").has_value());
      ASSERT_TRUE(store->set("unicode", "v\xC3\xA4lue").has_value());
    }
    auto store = open_ok(folder);
    ASSERT_TRUE(store);
    TargetStore target;
    target.refuse_set = c.refuse_set;
    target.alter = c.alter;
    auto moved = store->move_into(target);
    if (c.moves) {
      ASSERT_TRUE(moved.has_value()) << moved.error().message();
      // The result is the number of values moved, here the three stored above.
      EXPECT_EQ(*moved, 3u);
      EXPECT_EQ(target.kept, (std::map<std::string, std::string>{{"account:1", "refresh-one"},
                                                                 {"api-key:openai", "sk-two"},
                                                                 {"unicode", "v\xC3\xA4lue"}}));
      EXPECT_FALSE(fs::exists(folder / "secrets.enc"));
      // Nothing left to move: a second move finds no file.
      EXPECT_EQ(store->move_into(target).value(), 0u);
      continue;
    }
    // What the target holds after a failed move is not checked; the promise is about the source
    // file alone.
    ASSERT_FALSE(moved.has_value());
    // The file is as it was: every value still reads from it, after reopening too.
    ASSERT_TRUE(fs::exists(folder / "secrets.enc"));
    auto reopened = open_ok(folder);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->get("account:1").value(), "refresh-one");
    EXPECT_EQ(reopened->get("api-key:openai").value(), "sk-two");
    EXPECT_EQ(reopened->get("unicode").value(), "v\xC3\xA4lue");
  }
  // A folder without a file moves nothing and makes none.
  auto empty = open_ok(dir_ / "empty");
  ASSERT_TRUE(empty);
  TargetStore target;
  EXPECT_EQ(empty->move_into(target).value(), 0u);
  EXPECT_TRUE(target.kept.empty());
  EXPECT_FALSE(fs::exists(dir_ / "empty/secrets.enc"));
}

TEST(WritePrivate, WritesOwnerOnlyThroughTheSiblingTemporaryFile) {
  vok_test::TempDir dir;
  const fs::path target = dir.write("secrets.enc", "old", 0644);
  const fs::path victim = dir.write("victim", "keep", 0644);
  // A link waits at the temporary name beside the target. It has to be removed and a new file
  // made, or "new" would end up in the victim.
  fs::create_symlink(victim, dir / "secrets.tmp");
  ASSERT_TRUE(vok_connect::secrets::write_private(target, "new").has_value());
  EXPECT_EQ(vok_test::read_file(target), "new");
  // The old target was 0644. The new file brings its own mode and does not inherit the one it
  // replaces.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(vok_test::read_file(victim), "keep");
  EXPECT_FALSE(fs::exists(dir / "secrets.tmp"));

  // A missing parent folder is an error here and is not created.
  auto r = vok_connect::secrets::write_private(dir / "missing/secrets.enc", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().get<ConnectError::Io>()->error.kind(), vok_os::IoErrorKind::not_found);
}

}  // namespace
