// Web Push: the published example of the message encryption byte for byte, the record's size
// limit, the subscriber keys taken and refused, the key pair's text and the VAPID token
// checked with OpenSSL's own verifier, and the push service allow-list.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "../src/push/seal.hpp"
#include "vok_host/web_push.hpp"

namespace vok_host::push {
namespace {

// A text that does not decode is recorded as a failure and becomes an empty string, so the calling
// test goes on; ASSERT_TRUE cannot be used here because the function returns a value.
std::string d(std::string_view text) {
  auto out = base64url_decode(text);
  EXPECT_TRUE(out) << text;
  return out.value_or("");
}

// RFC 8291, appendix A.
constexpr std::string_view kPlaintext = "When I grow up, I want to be a watermelon";
constexpr std::string_view kAsPublic =
    "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8";
constexpr std::string_view kAsPrivate = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
constexpr std::string_view kUaPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
constexpr std::string_view kSalt = "DGv6ra1nlYgDCS1FRnbzlw";
constexpr std::string_view kAuth = "BTBZMqHH6r4Tts7J_aSIgg";
// The text starts with kSalt and later holds kAsPublic up to its last character, where the bits
// run into the next byte. Salt and sender key travel unencrypted, since the receiver needs both to
// derive the content key.
constexpr std::string_view kBody =
    "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS"
    "6TlzAC8wEqKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qu"
    "lcy4a-fN";

TEST(WebPush, TheBodyOfThePublishedExampleByteForByte) {
  // seal_with takes the sender's key pair and the salt as arguments, which makes its output
  // repeatable; seal, used further down, gives a new salt on each call. The subscription's key and
  // secret go in as base64url text, the other values as raw bytes.
  const auto body = seal_with(kUaPublic, kAuth, kPlaintext, d(kAsPrivate), d(kAsPublic), d(kSalt));
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(base64url(*body), kBody);
  // The subscription's key and secret may come with "=" padding.
  std::string key(kUaPublic);
  // 65 bytes make 87 characters, one short of a multiple of four, hence one "="; the 16-byte
  // secret makes 22 characters and needs two.
  key.push_back('=');
  std::string auth(kAuth);
  auth.append(2, '=');
  const auto padded = seal_with(key, auth, kPlaintext, d(kAsPrivate), d(kAsPublic), d(kSalt));
  ASSERT_TRUE(padded) << padded.error();
  EXPECT_EQ(*padded, *body);
}

TEST(WebPush, ARecordHoldsAtMost3993BytesAndIsThen4096Long) {
  // The sum behind the limit: 16 bytes of salt, 4 of record size, 1 of key length and 65 of key
  // give an 86-byte header; 3993 of text, 1 delimiter and a 16-byte tag bring it to 4096. One more
  // byte of text would make 4097.
  const auto full = seal(kUaPublic, kAuth, std::string(3993, 'x'));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->size(), 4096u);
  // Two bodies of one message differ: a fresh salt and key each time.
  const auto again = seal(kUaPublic, kAuth, std::string(3993, 'x'));
  ASSERT_TRUE(again);
  EXPECT_NE(full->substr(0, 16), again->substr(0, 16));
  EXPECT_EQ(seal(kUaPublic, kAuth, std::string(3994, 'x')).error(), "a notification is too long");
}

TEST(WebPush, AReceiverKeyThatIsNoUncompressedP256PointIsRefused) {
  const std::string point = d(kUaPublic);
  // An uncompressed point is 0x04, 32 bytes of X and 32 of Y. The compressed form keeps X and puts
  // the parity of Y, the lowest bit of byte 64, into the prefix. It names the same valid point, so
  // what is refused here is the form alone.
  const std::string compressed =
      std::string(1, (static_cast<unsigned char>(point[64]) & 1) ? '\x03' : '\x02') +
      point.substr(1, 32);
  std::string off_curve = point;
  // Byte 40 lies in Y (bytes 33 to 64). Length and prefix stay right, so only a check against the
  // curve equation can refuse this key.
  off_curve[40] = static_cast<char>(off_curve[40] ^ 1);
  for (const std::string& key : {compressed, off_curve, std::string("not base64!")}) {
    // The first two keys are raw bytes and are encoded here, so they get past the decoding; the
    // third goes in as it stands and fails there.
    const auto sealed = seal(key == "not base64!" ? key : base64url(key), kAuth, "hi");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), "the device's key is not a P-256 key");
  }
}

// Verifies a 64-byte r‖s signature with the public point, through OpenSSL.
bool verifies(std::string_view point, std::string_view data, std::string_view rs) {
  // The entries only point at the caller's bytes, so `point` must stay alive until the key is
  // built. A size of 0 lets OpenSSL measure the group name itself, and the end entry closes the
  // array.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"),
                                       0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end()};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  // The signature object takes ownership of both numbers and frees them with itself. Exactly 64
  // bytes are read from `rs`, so the caller checks that size first.
  ECDSA_SIG_set0(sig.get(),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data()) + 32, 32, nullptr));
  // A token carries r and s as plain bytes, but EVP_DigestVerify expects the DER form. With a null
  // pointer i2d allocates the buffer, which is released by OPENSSL_free below.
  unsigned char* der = nullptr;
  const int der_size = i2d_ECDSA_SIG(sig.get(), &der);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // A wrong signature gives 0 and other errors may give a negative number, so only a result of
  // exactly 1 counts.
  const bool ok =
      EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_size),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

TEST(WebPush, TheKeyPairReadsBackFromItsTextAndSignsTokensTheServiceCanCheck) {
  const auto made = Keys::generate();
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->public_key().size(), 87u);
  EXPECT_EQ(made->text().find('='), std::string::npos);
  // The added line end must not spoil the reading. The second argument names the place the text
  // came from and appears in the error message.
  const auto back = Keys::from_text(made->text() + "\n", "the test");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->public_key(), made->public_key());

  // The audience keeps scheme, host and the unusual port but drops path and query. The time is in
  // seconds: 1000 + 43200 (12 hours) gives the expected 44200.
  const auto value =
      back->authorization("https://fcm.googleapis.com:8443/wp/abc?x", "mailto:a@b.example", 1000);
  ASSERT_TRUE(value) << value.error();
  ASSERT_TRUE(value->starts_with("vapid t="));
  const auto comma = value->find(", k=");
  ASSERT_NE(comma, std::string::npos);
  EXPECT_EQ(value->substr(comma + 4), made->public_key());
  const std::string token = value->substr(8, comma - 8);
  // The token is header.claims.signature. The signature covers the text before the last dot, still
  // encoded, which is why the check below passes that substring and not the decoded parts.
  const auto dot1 = token.find('.');
  const auto dot2 = token.rfind('.');
  EXPECT_EQ(d(token.substr(0, dot1)), R"({"typ":"JWT","alg":"ES256"})");
  EXPECT_EQ(d(token.substr(dot1 + 1, dot2 - dot1 - 1)),
            R"({"aud":"https://fcm.googleapis.com:8443","exp":44200,"sub":"mailto:a@b.example"})");
  const std::string signature = d(token.substr(dot2 + 1));
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(verifies(d(made->public_key()), token.substr(0, dot2), signature));
  // One added character must break the same signature; this also shows that `verifies` can say no.
  EXPECT_FALSE(verifies(d(made->public_key()), token.substr(0, dot2) + "x", signature));
}

TEST(WebPush, AKeyTextThatIsNoP256PairIsNotUsable) {
  // The Ed25519 text is a well-formed private key of another kind, so decoding and parsing alone
  // would let it through. The next text decodes but is no key, and the last is not base64url.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ed(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      EVP_PKEY2PKCS8(ed.get()), PKCS8_PRIV_KEY_INFO_free);
  unsigned char* der = nullptr;
  const int size = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  const std::string ed_text = base64url(std::string(reinterpret_cast<char*>(der), size));
  OPENSSL_free(der);
  for (const std::string& text : {ed_text, base64url("not a key"), std::string("a=b")}) {
    const auto read = Keys::from_text(text, "the secret store");
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), "the push key in the secret store is not usable");
  }
}

TEST(WebPush, OnlyTheKnownPushServicesOverHttps) {
  struct Case {
    std::string_view endpoint;
    bool known;
  };
  // The refused hosts test both ends of the match: evilpush.apple.com ends in the right letters
  // but has no dot before them, and fcm.googleapis.com.evil.example merely begins with a known
  // name. A port does not matter, plain http does.
  for (const Case& c : std::initializer_list<Case>{
           {"https://updates.push.services.mozilla.com/wpush/v2/x", true},
           {"https://push.services.mozilla.com/x", true},
           {"https://fcm.googleapis.com:4443/fcm/send/x", true},
           {"https://web.push.apple.com/Q", true},
           {"https://push.apple.com/Q", true},
           {"https://wns2-by3p.notify.windows.com/w/?token=1", true},
           {"http://fcm.googleapis.com/fcm/send/x", false},
           {"https://fcm.googleapis.com.evil.example/x", false},
           {"https://evilpush.apple.com/x", false},
           {"https://push.apple.com.example/x", false},
           {"https://mozilla.com/x", false},
           {"not a url", false},
           {"", false},
       })
    EXPECT_EQ(known_service(c.endpoint), c.known) << c.endpoint;
}

TEST(WebPush, IdsOfDevicesAndTopicsOfMessages) {
  EXPECT_EQ(device_id("https://fcm.googleapis.com/x").size(), 32u);
  EXPECT_EQ(device_id("https://fcm.googleapis.com/x"), device_id("https://fcm.googleapis.com/x"));
  EXPECT_NE(device_id("https://fcm.googleapis.com/x"), device_id("https://fcm.googleapis.com/y"));
  // Web Push allows a Topic header at most 32 characters, so the message's own name cannot simply
  // be passed on at any length.
  EXPECT_EQ(topic("chat:s:1").size(), 32u);
  EXPECT_EQ(topic("chat:s:1"), topic("chat:s:1"));
  EXPECT_NE(topic("chat:s:1"), topic("chat:s:2"));
  EXPECT_EQ(base64url(""), "");
  // The 16 bits split into 62, 63 and 1111 padded with two zero bits, which is 60: "-", "_" and
  // "8". In "-_9" the padding bits are 01, and a lone character carries 6 bits, less than a byte.
  EXPECT_EQ(base64url("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_decode("-_8"), "\xfb\xff");
  EXPECT_FALSE(base64url_decode("-_8="));
  EXPECT_FALSE(base64url_decode("-_9"));  // bits left over that are not zero
  EXPECT_FALSE(base64url_decode("a"));
}

}  // namespace
}  // namespace vok_host::push
