// The front door's parts apart from the network: the offered addresses, remembered ports, the
// key file, the certificate and its re-issue, and the connection places.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vok_mobile/lan/addresses.hpp"
#include "vok_mobile/lan/identity.hpp"
#include "vok_mobile/lan/key.hpp"
#include "vok_mobile/lan/ports.hpp"
#include "vok_mobile/lan/slots.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_mobile::lan;
using vok_mobile::MobileError;
using vok_mobile::MobileResult;

constexpr Ipv4 ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

std::vector<std::string> texts(const std::vector<Ipv4>& list) {
  std::vector<std::string> out;
  for (const Ipv4 a : list) out.push_back(dotted(a));
  return out;
}

InterfaceAddress up(Ipv4 a) {
  return {.address = a, .running = true, .loopback = false};
}

TEST(OfferedAddresses, LanFirstThenTailscaleEachInOrder) {
  const std::vector<InterfaceAddress> listing{
      up(ip(192, 168, 1, 20)),
      up(ip(10, 0, 0, 5)),
      up(ip(100, 101, 102, 103)),
      up(ip(172, 31, 0, 2)),
      up(ip(8, 8, 8, 8)),
      up(ip(172, 32, 0, 1)),
      up(ip(10, 0, 0, 5)),
      {.address = ip(10, 9, 9, 9), .running = false, .loopback = false},
      {.address = ip(127, 0, 0, 1), .running = true, .loopback = true}};
  EXPECT_EQ(texts(offered(listing)), (std::vector<std::string>{"10.0.0.5", "172.31.0.2",
                                                               "192.168.1.20", "100.101.102.103"}));
}

TEST(OfferedAddresses, AtMostEightLanBeforeTailscale) {
  std::vector<InterfaceAddress> listing{up(ip(100, 64, 0, 1))};
  for (unsigned i = 9; i >= 1; --i) listing.push_back(up(ip(192, 168, 0, i)));
  const auto out = offered(listing);
  ASSERT_EQ(out.size(), 8U);
  EXPECT_EQ(dotted(out.front()), "192.168.0.1");
  EXPECT_EQ(dotted(out.back()), "192.168.0.8");
}

TEST(RememberedPort, ReadsTrimmedDecimalOnly) {
  vok_test::TempDir dir;
  const struct {
    std::string text;
    std::optional<std::uint16_t> port;
  } cases[] = {{" 8425\n", 8425},
               {"+8425", 8425},
               {"0", std::nullopt},
               {"65536", std::nullopt},
               {"-1", std::nullopt},
               {"abc", std::nullopt},
               {"", std::nullopt},
               {"65535", 65535},
               {"84 25", std::nullopt},
               {"008425", 8425},
               {"0000000000065535", 65535},
               {"99999999999999999999", std::nullopt},
               {"8425" + std::string(300, ' '), std::nullopt}};
  for (const auto& c : cases) {
    const auto file = dir.write("port", c.text);
    EXPECT_EQ(read_port(file), c.port) << c.text;
  }
  EXPECT_EQ(read_port(dir / "missing"), std::nullopt);
}

// A binder over a set of taken ports, counting its tries.
struct FakePorts {
  std::set<std::uint16_t> taken;
  std::vector<std::uint16_t> tried;
  int other_error_at = -1;

  std::function<MobileResult<std::uint16_t>(std::uint16_t)> binder() {
    return [this](std::uint16_t port) -> MobileResult<std::uint16_t> {
      tried.push_back(port);
      if (port == other_error_at)
        return std::unexpected(MobileError(vok_os::IoError::from_errno(EACCES)));
      if (taken.contains(port))
        return std::unexpected(MobileError(vok_os::IoError::from_errno(EADDRINUSE)));
      return port;
    };
  }
};

TEST(RememberedPort, ScansAndRemembersThenPrefersTheRememberedOne) {
  vok_test::TempDir dir;
  FakePorts ports;
  EXPECT_EQ(*saved_port<std::uint16_t>(dir.path(), kLanPortFile, 8423, ports.binder()), 8423);
  EXPECT_EQ(vok_test::read_file(dir / kLanPortFile), "8423");
  // Taken by another program for longer than the 20 tries: the scan moves on and rewrites.
  ports.taken = {8423};
  ports.tried.clear();
  EXPECT_EQ(*saved_port<std::uint16_t>(dir.path(), kLanPortFile, 8423, ports.binder()), 8424);
  EXPECT_EQ(std::count(ports.tried.begin(), ports.tried.end(), 8423), 21);
  EXPECT_EQ(vok_test::read_file(dir / kLanPortFile), "8424");
  // Remembered and free: taken at once, the file left alone.
  ports.taken.clear();
  ports.tried.clear();
  EXPECT_EQ(*saved_port<std::uint16_t>(dir.path(), kLanPortFile, 8423, ports.binder()), 8424);
  EXPECT_EQ(ports.tried, std::vector<std::uint16_t>{8424});
}

TEST(RememberedPort, RangeEndsAtTheTopAndOtherErrorsStop) {
  vok_test::TempDir dir;
  FakePorts ports;
  for (unsigned p = 65500; p <= 65535; ++p) ports.taken.insert(static_cast<std::uint16_t>(p));
  auto none = saved_port<std::uint16_t>(dir.path(), kLanPortFile, 65500, ports.binder());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no free port for iPhone access from 65500 to 65535");
  EXPECT_EQ(ports.tried.size(), 36U);
  FakePorts other;
  other.taken = {8421};
  other.other_error_at = 8422;
  auto stopped = saved_port<std::uint16_t>(dir.path(), kClientPortFile, 8421, other.binder());
  ASSERT_FALSE(stopped);
  EXPECT_FALSE(stopped.error().address_in_use());
  EXPECT_EQ(other.tried, (std::vector<std::uint16_t>{8421, 8422}));
  EXPECT_FALSE(std::filesystem::exists(dir / kClientPortFile));
}

TEST(TlsKey, MadeOnceKeptPrivateAndReplacedWhenUnusable) {
  vok_test::TempDir dir;
  const auto first = tls_key(dir.path());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->raw_public().size(), 65U);
  EXPECT_EQ(first->raw_public()[0], '\x04');
  EXPECT_EQ(first->sha256().size(), 44U);
  EXPECT_EQ(vok_test::mode_of(dir / kKeyFile), 0600U);
  EXPECT_NE(vok_test::read_file(dir / kKeyFile).find("BEGIN PRIVATE KEY"), std::string::npos);
  // Opened up by someone: still the same key, private again.
  ASSERT_EQ(::chmod((dir / kKeyFile).c_str(), 0644), 0);
  const auto again = tls_key(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sha256(), first->sha256());
  EXPECT_EQ(vok_test::mode_of(dir / kKeyFile), 0600U);
  // Another curve, another kind of key, or no key: a new P-256 key.
  EVP_PKEY* p384 = EVP_EC_gen("P-384");
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  for (EVP_PKEY* other : {p384, rsa}) {
    BIO* out = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PrivateKey(out, other, nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    vok_test::write_file(dir / kKeyFile, std::string(data, static_cast<std::size_t>(size)));
    BIO_free(out);
    const auto replaced = tls_key(dir.path());
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->raw_public().size(), 65U);
    EXPECT_NE(replaced->sha256(), first->sha256());
    EVP_PKEY_free(other);
  }
  vok_test::write_file(dir / kKeyFile, "not a key");
  vok_test::write_file(dir / "mobile-tls-key.pem.tmp", "left by a crash");
  ASSERT_TRUE(tls_key(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(dir / "mobile-tls-key.pem.tmp"));
  EXPECT_TRUE(Key::from_pem(vok_test::read_file(dir / kKeyFile)));
}

// A key file its owner encrypted cannot be used by the door: it is replaced by a new key and no
// password is asked for, neither on a terminal nor from standard input. The child that reads
// it has no terminal and its standard input holds the very password, which must still be
// there, unread, afterwards.
TEST(TlsKeyDeathTest, AnEncryptedKeyIsReplacedWithoutAskingForItsPassword) {
  vok_test::TempDir dir;
  EVP_PKEY* made = EVP_EC_gen("P-256");
  ASSERT_NE(made, nullptr);
  const auto pem_of = [&](const EVP_CIPHER* cipher) {
    BIO* out = BIO_new(BIO_s_mem());
    EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(out, made, cipher, "secret", 6, nullptr, nullptr), 1);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(out);
    return text;
  };
  const std::string encrypted = pem_of(EVP_aes_256_cbc());
  const std::string plain = pem_of(nullptr);
  EVP_PKEY_free(made);
  ASSERT_NE(encrypted.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
  const std::string old = Key::from_pem(plain)->sha256();
  vok_test::write_file(dir / kKeyFile, encrypted);
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0 || ::write(fds[1], "secret\n", 7) != 7) ::_exit(2);
        ::close(fds[1]);
        if (::dup2(fds[0], 0) < 0 || ::setsid() < 0) ::_exit(2);
        const auto key = tls_key(dir.path());
        char left[16] = {};
        const ssize_t n = ::read(0, left, sizeof left);
        const bool replaced = key && key->sha256() != old &&
                              vok_test::read_file(dir / kKeyFile) != encrypted &&
                              Key::from_pem(vok_test::read_file(dir / kKeyFile));
        const bool unread = n == 7 && std::string_view(left, 7) == "secret\n";
        ::_exit(!replaced ? 3 : !unread ? 4 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

std::chrono::system_clock::time_point at(int year, unsigned month, unsigned day, int hour) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = static_cast<int>(month) - 1;
  t.tm_mday = static_cast<int>(day);
  t.tm_hour = hour;
  return std::chrono::system_clock::from_time_t(::timegm(&t));
}

TEST(Certificate, NamesTheAddressesInOrderForThirteenMonths) {
  const auto key = Key::generate();
  ASSERT_TRUE(key);
  const auto issued = at(2026, 3, 1, 10);
  const auto der =
      certificate(*key, std::vector<Ipv4>{ip(192, 168, 1, 20), ip(10, 0, 0, 5)}, issued);
  ASSERT_TRUE(der) << der.error().message();
  const auto* bytes = reinterpret_cast<const unsigned char*>(der->data());
  X509* cert = d2i_X509(nullptr, &bytes, static_cast<long>(der->size()));
  ASSERT_NE(cert, nullptr);
  char name[256];
  X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
  EXPECT_STREQ(name, "/CN=VOK Reduzuv");
  X509_NAME_oneline(X509_get_issuer_name(cert), name, sizeof name);
  EXPECT_STREQ(name, "/CN=VOK Reduzuv");
  EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  std::vector<std::string> seen;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    ASSERT_EQ(n->type, GEN_IPADD);
    const unsigned char* b = ASN1_STRING_get0_data(n->d.iPAddress);
    seen.push_back(dotted(ip(b[0], b[1], b[2], b[3])));
  }
  GENERAL_NAMES_free(names);
  EXPECT_EQ(seen, (std::vector<std::string>{"192.168.1.20", "10.0.0.5"}));
  EXPECT_EQ(X509_check_purpose(cert, X509_PURPOSE_SSL_SERVER, 0), 1);
  EXPECT_EQ(X509_check_ca(cert), 0);
  int days = 0;
  int seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)),
            1);
  EXPECT_EQ(days, 397);
  EXPECT_EQ(seconds, 0);
  EXPECT_EQ(
      ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), std::chrono::system_clock::to_time_t(issued)),
      0);
  EXPECT_EQ(X509_verify(cert, key->get()), 1);
  X509_free(cert);
}

// The group a TLS 1.3 handshake in memory agrees on, between a client that offers only
// `groups` and a server with the configuration `server`: its name, or "refused".
std::string agreed_group(SSL_CTX* server, const char* groups) {
  const std::shared_ptr<SSL_CTX> client_ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  EXPECT_EQ(SSL_CTX_set_min_proto_version(client_ctx.get(), TLS1_3_VERSION), 1);
  EXPECT_EQ(SSL_CTX_set1_groups_list(client_ctx.get(), groups), 1) << groups;
  SSL* client = SSL_new(client_ctx.get());
  SSL* door = SSL_new(server);
  BIO* client_end = nullptr;
  BIO* door_end = nullptr;
  EXPECT_EQ(BIO_new_bio_pair(&client_end, 0, &door_end, 0), 1);
  SSL_set_bio(client, client_end, client_end);
  SSL_set_bio(door, door_end, door_end);
  SSL_set_connect_state(client);
  SSL_set_accept_state(door);
  bool client_done = false, door_done = false, failed = false;
  for (int round = 0; round < 20 && !(client_done && door_done) && !failed; ++round) {
    for (auto [ssl, done] : {std::pair{client, &client_done}, std::pair{door, &door_done}}) {
      if (*done) continue;
      const int r = SSL_do_handshake(ssl);
      if (r == 1) {
        *done = true;
      } else if (const int e = SSL_get_error(ssl, r);
                 e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        failed = true;
      }
    }
  }
  std::string out = "refused";
  if (client_done && door_done) {
    EVP_PKEY* temp = nullptr;
    if (SSL_get_peer_tmp_key(client, &temp) == 1) {
      char name[64] = {};
      std::size_t length = 0;
      if (EVP_PKEY_get_group_name(temp, name, sizeof name, &length) == 1)
        out = std::string(name, length);
      else
        out = OBJ_nid2sn(EVP_PKEY_get_base_id(temp));
      EVP_PKEY_free(temp);
    }
  }
  ERR_clear_error();
  SSL_free(client);
  SSL_free(door);
  return out;
}

// The door takes the key exchange groups OpenSSL takes by default, with its preferences: each
// group a client may offer, alone or after one the stack does not take, ends in the same
// agreement with the door as with a server context that names no groups.
TEST(TlsConfiguration, TakesTheStacksDefaultGroups) {
  const auto key = Key::generate();
  ASSERT_TRUE(key);
  const auto der = certificate(*key, std::vector<Ipv4>{ip(192, 168, 1, 20)}, at(2026, 3, 1, 10));
  ASSERT_TRUE(der);
  const auto door = server_config(*key, *der);
  ASSERT_TRUE(door) << door.error().message();
  const std::shared_ptr<SSL_CTX> plain(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_use_certificate_ASN1(plain.get(), static_cast<int>(der->size()),
                                         reinterpret_cast<const unsigned char*>(der->data())),
            1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(plain.get(), key->get()), 1);
  for (const char* groups : {"X25519", "P-256", "P-384", "P-521", "X448", "ffdhe2048", "ffdhe8192",
                             "X448:P-521:P-384", "ffdhe3072:P-521:X25519"}) {
    EXPECT_EQ(agreed_group(door->get(), groups), agreed_group(plain.get(), groups)) << groups;
  }
  EXPECT_EQ(agreed_group(door->get(), "X25519"), "X25519");
}

TEST(Certificate, ReissuedWhenAddressesChangeOrWithinADayOfItsEnd) {
  auto key = Key::generate();
  ASSERT_TRUE(key);
  const auto issued = at(2026, 3, 1, 10);
  const std::vector<Ipv4> home{ip(192, 168, 1, 20)};
  auto identity = Identity::make(*key, home, issued);
  ASSERT_TRUE(identity);
  auto& door = **identity;
  const auto config = door.acceptor();
  EXPECT_EQ(door.key_sha256(), key->sha256());
  EXPECT_FALSE(*door.refresh(home, issued + std::chrono::hours(1)));
  EXPECT_EQ(door.acceptor(), config);
  EXPECT_FALSE(
      *door.refresh(home, issued + std::chrono::hours(396 * 24) - std::chrono::seconds(1)));
  EXPECT_TRUE(*door.refresh(home, issued + std::chrono::hours(396 * 24)));
  EXPECT_NE(door.acceptor(), config);
  EXPECT_EQ(door.expires(), issued + std::chrono::hours(396 * 24) + kCertificateLife);
  const std::vector<Ipv4> cafe{ip(10, 0, 0, 7)};
  EXPECT_TRUE(*door.refresh(cafe, issued + std::chrono::hours(400 * 24)));
  EXPECT_EQ(door.addresses(), cafe);
  EXPECT_EQ(door.key_sha256(), key->sha256());
}

TEST(Slots, ThirtyTwoInAllEightFromOneAddressTwentyFourUnsettled) {
  // Unsettled connections keep their places for an hour: nothing gives way by waiting here.
  auto slots = Slots::make(32, 8, 24, std::chrono::hours(1), std::chrono::hours(1));
  std::vector<Slot> held;
  for (int i = 0; i < 8; ++i) held.push_back(*slots->take("10.0.0.1"));
  EXPECT_FALSE(slots->take("10.0.0.1"));
  for (auto& slot : held) slot.requested();
  for (int i = 0; i < 24; ++i) held.push_back(*slots->take("10.0.1." + std::to_string(i)));
  EXPECT_EQ(slots->open(), 32U);
  EXPECT_EQ(slots->unsettled(), 24U);
  held.erase(held.begin());  // a connection whose request came ends
  EXPECT_EQ(slots->open(), 31U);
  // The unsettled share is held, one place each by 24 addresses: a newcomer, whose request is
  // still to come, has no place, as none of them holds more than its share.
  EXPECT_FALSE(slots->take("fe80::1"));
  held.back().requested();
  EXPECT_TRUE(slots->take("fe80::1"));  // released at once again
  EXPECT_EQ(slots->unsettled(), 23U);
  EXPECT_TRUE(slots->take("10.0.0.1"));
  held.back().requested();
  held.back().requested();  // once is enough
  EXPECT_EQ(slots->unsettled(), 23U);
}

// An unsettled connection that waited its time gives its place to a newcomer that finds none:
// the longest waiting, of the newcomer's own address when that is full or holds its share; a
// connection whose request came only to an address's share.
TEST(Slots, TheLongestWaitingUnsettledGivesItsPlaceToANewcomer) {
  auto slots = Slots::make(32, 8, 24, std::chrono::milliseconds(0), std::chrono::hours(1));
  std::vector<int> closed;
  std::vector<Slot> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(*slots->take("10.0.0.1"));
    held.back().requested();
  }
  for (int i = 0; i < 24; ++i)
    held.push_back(
        *slots->take("10.0.0." + std::to_string(2 + i / 8), [&closed, i] { closed.push_back(i); }));
  EXPECT_TRUE(closed.empty());
  // The unsettled share is full, three addresses hold eight each: a fourth address's share is
  // six, so the first of the heaviest goes.
  auto newcomer = slots->take("10.0.0.9");
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(closed, std::vector<int>{0});
  EXPECT_EQ(slots->open(), 32U);
  EXPECT_EQ(slots->unsettled(), 24U);
  // A full address gives up its own longest waiting.
  auto same_address = slots->take("10.0.0.3");
  ASSERT_TRUE(same_address);
  EXPECT_EQ(closed, (std::vector<int>{0, 8}));
  // An address whose eight have all sent a request has nothing to give.
  EXPECT_FALSE(slots->take("10.0.0.1"));
  // The displaced slot's release changes nothing more.
  held.erase(held.begin() + 8);
  EXPECT_EQ(slots->open(), 32U);
  EXPECT_EQ(slots->unsettled(), 24U);
}

// One unsettled place from each of 24 addresses, renewed before any has waited its time, holds
// the unsettled share: the longest waiting of them gives way to a newcomer all the same once
// the newest is younger than it by the margin, whatever its address's share.
TEST(Slots, AnUnsettledPlaceOutrunByNewerOnesGivesWay) {
  auto slots = Slots::make(32, 8, 24, std::chrono::hours(1), std::chrono::milliseconds(20));
  std::vector<std::string> closed;
  std::vector<Slot> held;
  const auto take = [&](const std::string& address) {
    held.push_back(*slots->take(address, [&closed, address] { closed.push_back(address); }));
  };
  take("10.0.1.0");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  for (int i = 1; i < 24; ++i) take("10.0.1." + std::to_string(i));
  EXPECT_EQ(slots->unsettled(), 24U);
  auto phone = slots->take("fe80::1");
  ASSERT_TRUE(phone);
  EXPECT_EQ(closed, std::vector<std::string>{"10.0.1.0"});
  EXPECT_EQ(slots->unsettled(), 24U);
}

// Silent places that 24 addresses dropped and took again at once renew them: a newcomer that
// renews nothing takes the longest waiting of them whatever its age, and the address whose
// place went, coming again, takes no place that renews nothing, even one its connections have
// outrun: only another renewing place, once outrun.
TEST(Slots, PlacesRenewedTogetherGiveWayToANewcomerThatRenewsNothing) {
  struct Case {
    std::string name;
    std::chrono::milliseconds outrun;
    // After the phone came, the other 23 renew again before the first address comes back.
    bool renewed_again;
    std::optional<std::string> taken_then;  // whose place the first address takes back
  };
  const std::vector<Case> cases = {
      {"renewed at one moment", std::chrono::hours(1), false, std::nullopt},
      {"outrun by the renewals", std::chrono::milliseconds(0), true, "10.0.1.1"},
  };
  for (const Case& c : cases) {
    auto slots = Slots::make(32, 8, 24, std::chrono::hours(1), c.outrun);
    std::vector<std::string> closed;
    std::vector<std::optional<Slot>> held(24);
    const auto address = [](std::size_t i) { return "10.0.1." + std::to_string(i); };
    const auto take = [&](const std::string& from) {
      return slots->take(from, [&closed, from] { closed.push_back(from); });
    };
    const auto renew = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        held[i].reset();
        held[i] = take(address(i));
        ASSERT_TRUE(held[i]) << c.name << " " << i;
      }
    };
    for (std::size_t i = 0; i < 24; ++i) held[i] = take(address(i));
    renew(0, 24);
    ASSERT_EQ(slots->unsettled(), 24U) << c.name;
    auto phone = take("fe80::1");
    ASSERT_TRUE(phone) << c.name;
    EXPECT_EQ(closed, std::vector<std::string>{address(0)}) << c.name;
    if (c.renewed_again) renew(1, 24);
    auto back = take(address(0));
    EXPECT_EQ(back.has_value(), c.taken_then.has_value()) << c.name;
    if (c.taken_then) {
      EXPECT_EQ(closed.back(), *c.taken_then) << c.name;
    }
    EXPECT_EQ(std::ranges::count(closed, "fe80::1"), 0) << c.name;
    // A second phone takes a renewing place too, never the first phone's.
    auto second = take("fe80::2");
    ASSERT_TRUE(second) << c.name;
    EXPECT_NE(closed.back(), "fe80::1") << c.name;
    EXPECT_EQ(slots->unsettled(), 24U) << c.name;
  }
}

// No address holds more than its share while another waits, whatever its connections' age:
// the newcomer of an address below its share takes the longest held place of the heaviest
// address above its share (an unsettled one first); an address at its share waits its turn
// and takes only its own.
TEST(Slots, NoAddressHoldsMoreThanItsShareWhileAnotherWaits) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> held;  // address and how many of it
    bool requested;                                 // whether they sent their requests
    std::string newcomer;
    std::optional<std::string> lost;  // whose place went; none: the newcomer was refused
  };
  const std::vector<Case> cases = {
      // Three addresses of eight silent ones: the unsettled share of a fourth is six.
      {"silent from three", {{"a", 8}, {"b", 8}, {"c", 8}}, false, "phone", "a"},
      // Four addresses of eight through their handshakes hold all 32 (24 unsettled at most):
      // the fifth address's share of the 24 is four.
      {"a request never comes", {{"a", 8}, {"b", 8}, {"c", 8}, {"d", 8}}, false, "phone", "a"},
      // All 32 places held by requests of four addresses: a fifth address's share of the 32 is
      // six, so a place whose request came goes.
      {"requests of four", {{"a", 8}, {"b", 8}, {"c", 8}, {"d", 8}}, true, "phone", "a"},
      // An address below its share takes from the heaviest; one that holds its share already
      // takes no other's place, and its own only once they waited their time.
      {"below its share", {{"a", 8}, {"b", 8}, {"c", 6}, {"d", 2}}, false, "d", "a"},
      {"at its share", {{"a", 8}, {"b", 8}, {"c", 6}, {"d", 2}}, false, "c", std::nullopt},
  };
  for (const auto& c : cases) {
    auto slots = Slots::make(32, 8, 24, std::chrono::hours(1), std::chrono::hours(1));
    std::vector<Slot> held;
    std::vector<std::string> closed;
    for (const auto& [address, n] : c.held)
      for (int i = 0; i < n; ++i) {
        auto slot = slots->take(address, [&closed, address] { closed.push_back(address); });
        if (!slot) continue;
        if (c.requested) slot->requested();
        held.push_back(std::move(*slot));
      }
    const std::size_t before = slots->open();
    auto taken = slots->take(c.newcomer);
    EXPECT_EQ(taken.has_value(), c.lost.has_value()) << c.name;
    if (c.lost) {
      EXPECT_EQ(closed.back(), *c.lost) << c.name;
      EXPECT_EQ(slots->open(), before) << c.name;
    }
  }
}

}  // namespace
