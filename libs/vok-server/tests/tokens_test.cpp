// Token operations on a real token file: saved tokens, checks, listing, revocation, links,
// pairing codes and their redemption with the wrong codes slowed per peer, and the bound on
// the devices paired through one credential.
#include "vok_server/access/tokens.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vok_test/temp_dir.hpp"

namespace vok_server::access {
namespace {

using namespace std::chrono_literals;

constexpr auto kDay = std::chrono::milliseconds(86'400'000);

bool is_token(const std::string& token, const std::string& prefix) {
  return std::regex_match(token, std::regex(prefix + "[0-9a-f]{64}"));
}

class TokensTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "access.json"; }
  Tokens tokens() const { return Tokens(path()); }
  File file() const {
    auto f = read(path());
    EXPECT_TRUE(f);
    return f ? *f : File{};
  }
  void put(const File& f) const { ASSERT_TRUE(write(path(), f)); }
  // A code of scope `scope` named "Kitchen", redeemable for ten minutes.
  std::string code(CredentialScope scope = CredentialScope::owner,
                   std::optional<std::uint64_t> until = std::nullopt) const {
    auto c = tokens().pair_code_with_scope("Kitchen", 600s, 90 * kDay, until, scope);
    EXPECT_TRUE(c);
    return c ? *c : std::string();
  }

  vok_test::TempDir dir_;
};

TEST_F(TokensTest, SavedTokensAreMadeOnceByName) {
  const auto token = tokens().create("  Laptop  ");
  ASSERT_TRUE(token);
  EXPECT_TRUE(is_token(*token, "vok_")) << *token;
  EXPECT_EQ(tokens().check(*token), "Laptop");
  const auto info = tokens().info(*token);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->expires_ms);
  EXPECT_EQ(info->scope, CredentialScope::owner);

  const auto again = tokens().create("Laptop");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "a token named `Laptop` exists; revoke it first");
  EXPECT_EQ(tokens().create(" \t").error().message(), "a token needs a name");
  EXPECT_EQ(*tokens().revoke("  Laptop  "), false);  // revoke takes the name as given
  EXPECT_EQ(tokens().check(*token), "Laptop");
  EXPECT_EQ(*tokens().revoke("Laptop"), true);
  EXPECT_FALSE(tokens().check(*token));

  // The lock file stays, private like the token file.
  struct stat st {};
  ASSERT_EQ(::stat(lock_path(path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST_F(TokensTest, ChecksFindOnlyLiveExactTokens) {
  const auto token = *tokens().create("Laptop");
  std::string changed = token;
  changed.back() = changed.back() == '0' ? '1' : '0';
  EXPECT_FALSE(tokens().check(changed));
  EXPECT_FALSE(tokens().check(""));
  EXPECT_FALSE(tokens().check_scope(token, CredentialScope::external_client));
  EXPECT_TRUE(tokens().check_scope(token, CredentialScope::owner));

  File f = file();
  const std::uint64_t now = now_ms();
  f.tokens.push_back(
      Entry{"expired", 1, now - 1, CredentialScope::owner, std::nullopt, hash("t-exp")});
  // The same hash twice: the entry in `tokens` wins over `client_tokens`, the first over later.
  f.client_tokens.push_back(Entry{"client", 1, std::nullopt, CredentialScope::external_client,
                                  std::nullopt, hash("t-dup")});
  f.tokens.push_back(
      Entry{"first", 1, now + 60'000, CredentialScope::owner, std::nullopt, hash("t-dup")});
  f.tokens.push_back(
      Entry{"second", 1, std::nullopt, CredentialScope::owner, std::nullopt, hash("t-dup")});
  put(f);
  EXPECT_FALSE(tokens().check("t-exp"));  // still in the file, but expired
  EXPECT_EQ(tokens().check("t-dup"), "first");

  // An unreadable file finds nothing, and list reports it.
  vok_test::write_file(path(), "not json");
  EXPECT_FALSE(tokens().check(token));
  EXPECT_FALSE(tokens().list());
}

TEST_F(TokensTest, ListIsOldestFirstAndStable) {
  File f;
  const std::uint64_t now = now_ms();
  f.tokens = {Entry{"five", 5, std::nullopt, CredentialScope::owner, std::nullopt, "a"},
              Entry{"three-a", 3, std::nullopt, CredentialScope::owner, std::nullopt, "b"},
              Entry{"gone", 1, now - 1, CredentialScope::owner, std::nullopt, "c"}};
  f.client_tokens = {Entry{"three-b", 3, std::nullopt, CredentialScope::external_client, "i", "d"}};
  put(f);
  const auto list = tokens().list();
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& i : *list) names.push_back(i.name);
  EXPECT_EQ(names, (std::vector<std::string>{"three-a", "three-b", "five"}));
}

TEST_F(TokensTest, RevokeTakesDevicesPairedUnderTheName) {
  const std::uint64_t now = now_ms();
  File f;
  for (std::string name :
       {"Kitchen", "Kitchen \u203a iPhone", "Kitchen \u203a iPhone 2", "Kitchen2"})
    f.tokens.push_back(
        Entry{name, 1, std::nullopt, CredentialScope::owner, std::nullopt, hash(name)});
  f.client_links.push_back(Link{"Kitchen \u203a x", "h", now + 60'000, 1, true, std::nullopt,
                                CredentialScope::external_client});
  f.links.push_back(Link{"Old", "h2", now - 1, 1, true, std::nullopt, CredentialScope::owner});
  put(f);
  EXPECT_EQ(*tokens().revoke("Kitchen"), true);
  const File after = file();
  ASSERT_EQ(after.tokens.size(), 1U);
  EXPECT_EQ(after.tokens[0].name, "Kitchen2");
  EXPECT_TRUE(after.client_links.empty());
  // Only an expired item matches: nothing counts as removed, but the pruning is saved.
  EXPECT_TRUE(after.links.empty());
  f = after;
  f.tokens.push_back(Entry{"Old", 1, now - 1, CredentialScope::owner, std::nullopt, "x"});
  put(f);
  EXPECT_EQ(*tokens().revoke("Old"), false);
  EXPECT_EQ(file().tokens.size(), 1U);
}

TEST_F(TokensTest, EndRemovesThePresentedCredential) {
  const auto token = *tokens().create("Laptop");
  EXPECT_EQ(*tokens().end(""), false);
  EXPECT_FALSE(std::filesystem::exists(path().string() + ".x"));
  EXPECT_EQ(*tokens().end("vok_unknown"), false);
  EXPECT_EQ(*tokens().end(token), true);
  EXPECT_FALSE(tokens().check(token));
}

TEST_F(TokensTest, RevokeScopeEmptiesOneScope) {
  (void)code(CredentialScope::external_client);
  (void)code(CredentialScope::owner);
  ASSERT_TRUE(tokens().create("Laptop"));
  EXPECT_EQ(*tokens().revoke_scope(CredentialScope::external_client), 1U);
  const File f = file();
  EXPECT_TRUE(f.client_links.empty());
  EXPECT_EQ(f.links.size(), 1U);
  EXPECT_EQ(f.tokens.size(), 1U);
}

TEST_F(TokensTest, LinksGrantASessionUnderTheirName) {
  EXPECT_EQ(tokens().link(" ", 120s, 300s).error().message(), "a link needs a name");
  ASSERT_TRUE(tokens().create("Desk"));
  EXPECT_EQ(tokens().link("Desk", 120s, 300s).error().message(),
            "a saved token is named `Desk`; links need another name");

  // A name held only by a session credential does not block a link.
  File f = file();
  f.tokens.push_back(
      Entry{"Browser", 1, now_ms() + 60'000, CredentialScope::owner, std::nullopt, "s"});
  put(f);
  const auto link = tokens().link("Browser", 120s, 300s);
  ASSERT_TRUE(link);
  EXPECT_TRUE(is_token(*link, "vokl_")) << *link;
  // A link token is not code-shaped: it is never matched by a code lookup, only as itself.
  const std::uint64_t before = now_ms();
  const auto session = tokens().redeem_as(*link, "ignored label");
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->name, "Browser");
  EXPECT_TRUE(is_token((*session)->token, "voks_"));
  EXPECT_GE((*session)->expires_ms, before + 300'000);
  EXPECT_LE((*session)->expires_ms, now_ms() + 300'000);
  EXPECT_EQ(tokens().check((*session)->token), "Browser");
  // Used once.
  EXPECT_FALSE(*tokens().redeem_as(*link, "x"));
  EXPECT_TRUE(file().pair_misses.empty());  // a link token is never a miss
}

TEST_F(TokensTest, CodesAreTypedInAnyForm) {
  EXPECT_EQ(tokens().pair_code("  ", 600s, kDay, std::nullopt).error().message(),
            "a device needs a name");
  const auto make = [&] { return code(); };
  const std::string shown = make();
  ASSERT_TRUE(std::regex_match(shown, std::regex("[2-9A-HJ-NP-Z]{4}-[2-9A-HJ-NP-Z]{4}"))) << shown;
  std::string lower;
  for (char c : shown) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string plain = shown.substr(0, 4) + shown.substr(5);
  std::string spaced;
  for (char c : shown) (spaced += c) += ' ';
  const std::string forms[] = {shown, lower.substr(0, 4) + " " + lower.substr(5), plain, spaced,
                               "  " + shown + "\n"};
  for (const auto& form : forms) {
    // Each form redeems a fresh code with the same characters: plant one by its hash.
    File f = file();
    f.links.push_back(Link{"Kitchen", hash(plain), now_ms() + 60'000, 1000, true, std::nullopt,
                           CredentialScope::owner});
    put(f);
    const auto s = tokens().redeem_as(form, "Phone");
    ASSERT_TRUE(s) << form;
    EXPECT_TRUE(*s) << form;
  }
}

TEST_F(TokensTest, CodeShapeAndScopeMustAgree) {
  // A code-looking text with I or O is no code: looked up as a link token, and no miss.
  EXPECT_FALSE(*tokens().redeem_as("ABCD-EFGI", "Phone"));
  EXPECT_TRUE(file().pair_misses.empty());
  // A link stored as short matches only code-shaped text, and the reverse.
  File f;
  f.links.push_back(Link{"L", hash("not-a-code-token"), now_ms() + 60'000, 1, true, std::nullopt,
                         CredentialScope::owner});
  put(f);
  EXPECT_FALSE(*tokens().redeem_as("not-a-code-token", "Phone"));
  // An owner code on the external route, and an external code on the owner route: none, and
  // neither counts as a miss.
  const std::string owner_code = code(CredentialScope::owner);
  const std::string client_code = code(CredentialScope::external_client);
  EXPECT_FALSE(*tokens().redeem_as_scope(owner_code, "x", CredentialScope::external_client));
  EXPECT_FALSE(*tokens().redeem_as(client_code, "x"));
  EXPECT_TRUE(file().pair_misses.empty());
  const auto s = tokens().redeem_as_scope(client_code, "Phone", CredentialScope::external_client);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->scope, CredentialScope::external_client);
  EXPECT_TRUE(tokens().check_scope((*s)->token, CredentialScope::external_client));
  ASSERT_EQ(file().client_tokens.size(), 1U);
  EXPECT_TRUE(*tokens().redeem_as(owner_code, "Phone"));
}

TEST_F(TokensTest, DeviceNamesFollowTheLabel) {
  struct Case {
    std::string label;
    std::string name;
  };
  const std::string fifty(50, 'x');
  const Case cases[] = {
      {"iPhone \u203a 15", "Kitchen \u203a iPhone - 15"},
      {"iPhone \u203a 15", "Kitchen \u203a iPhone - 15 2"},
      {"iPhone \u203a 15", "Kitchen \u203a iPhone - 15 3"},
      {fifty, "Kitchen \u203a " + std::string(40, 'x')},
      {"   ", "Kitchen \u203a device"},
      {"  \u00e9t\u00e9 ", "Kitchen \u203a \u00e9t\u00e9"},
  };
  for (const auto& c : cases) {
    const auto s = tokens().redeem_as(code(), c.label);
    ASSERT_TRUE(s && *s) << c.label;
    EXPECT_EQ((*s)->name, c.name);
  }
}

TEST_F(TokensTest, SessionsEndNoLaterThanTheInviter) {
  const std::uint64_t until = now_ms() + 30 * 60'000;
  const auto s = tokens().redeem_as(code(CredentialScope::owner, until), "Phone");
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->expires_ms, until);
  const auto unbounded = tokens().redeem_as(code(), "Phone");
  ASSERT_TRUE(unbounded && *unbounded);
  EXPECT_GT((*unbounded)->expires_ms, now_ms() + 89 * 86'400'000ULL);
}

TEST_F(TokensTest, WrongCodesSlowTheirPeerAndNeverEndTheCodes) {
  const Tokens shared = tokens();  // one server's handle: its copies share the counts
  const std::string good = code();
  const std::string wrong = "2222-2222";
  ASSERT_NE(wrong, good);
  // A wrong code writes nothing, and a peer's first ones are not slowed.
  const std::string before = vok_test::read_file(path());
  for (std::size_t i = 0; i < kFreeWrongCodes; ++i)
    EXPECT_FALSE(*Tokens(shared).redeem_as(wrong, "x", "127.0.0.2")) << i;
  EXPECT_EQ(vok_test::read_file(path()), before);
  EXPECT_TRUE(file().pair_misses.empty());
  // One more: that peer now waits before any try of it is looked at, a right code included.
  EXPECT_FALSE(*shared.redeem_as(wrong, "x", "127.0.0.2"));
  const auto slowed = shared.redeem_as(good, "Phone", "127.0.0.2");
  ASSERT_FALSE(slowed);
  EXPECT_EQ(slowed.error().kind(), ServerError::Kind::limited);
  EXPECT_EQ(slowed.error().message(), "wrong codes from this address are slowed; try again in 1 s");
  // The code itself lives on: the person pairs from their own address.
  const auto paired = shared.redeem_as(good, "Phone", "127.0.0.1");
  ASSERT_TRUE(paired);
  EXPECT_TRUE(*paired);
}

TEST_F(TokensTest, ManyPeersTogetherGetNoMoreFreeWrongCodes) {
  const Tokens shared = tokens();
  const std::string good = code();
  // Wrong codes from many addresses, each within its own free tries.
  for (std::size_t i = 0; i < kFreeWrongCodesInAll; ++i)
    EXPECT_FALSE(*shared.redeem_as("2222-2222", "x", fmt::format("10.0.{}.{}", i / 250, i % 250)));
  // A new address is slowed after its first wrong code; a right code from another still pairs.
  EXPECT_FALSE(*shared.redeem_as("2222-2222", "x", "10.9.9.9"));
  const auto slowed = shared.redeem_as("2222-2223", "x", "10.9.9.9");
  ASSERT_FALSE(slowed);
  EXPECT_EQ(slowed.error().kind(), ServerError::Kind::limited);
  EXPECT_TRUE(*shared.redeem_as(good, "Phone", "10.9.9.10"));
}

// A paired device that makes codes and redeems them itself, again and again, and pairs more
// through the devices it made: the devices of one owner's credential stay bounded, the file
// small, and the owner's own token readable.
TEST_F(TokensTest, DevicesPairedThroughOneCredentialAreBounded) {
  const auto owner = tokens().create("Laptop");
  ASSERT_TRUE(owner);
  std::vector<std::string> issuers{"Laptop"};
  std::size_t paired = 0;
  std::optional<ServerError> refusal;
  for (std::size_t round = 0; round < 4 * kLiveDevicesPerIssuer && !refusal; ++round) {
    const std::string issuer = issuers[round % issuers.size()];
    auto made = tokens().pair_code(issuer, 600s, 90 * kDay, std::nullopt);
    if (!made) {
      refusal = made.error();
      break;
    }
    auto redeemed = tokens().redeem_as(*made, "device");
    if (!redeemed) {
      refusal = redeemed.error();
      break;
    }
    ASSERT_TRUE(*redeemed);
    issuers.push_back((*redeemed)->name);
    ++paired;
  }
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->kind(), ServerError::Kind::refused);
  EXPECT_EQ(refusal->message(), "too many devices are paired through `Laptop`; sign one out first");
  EXPECT_EQ(paired, kLiveDevicesPerIssuer);
  // A code made before the family filled up does not pair either, and stays for later.
  File f = file();
  f.links.push_back(Link{"Laptop \u203a device", hash("23456789"), now_ms() + 60'000, 1000, true,
                         std::nullopt, CredentialScope::owner});
  put(f);
  const auto late = tokens().redeem_as("2345-6789", "late");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ServerError::Kind::refused);
  EXPECT_EQ(file().links.size(), f.links.size());
  EXPECT_EQ(tokens().check(*owner), "Laptop");
  EXPECT_TRUE(tokens().list());
  // Another owner's credential pairs as before, and a device signed out makes room.
  EXPECT_TRUE(tokens().pair_code("Desk", 600s, kDay, std::nullopt));
  ASSERT_TRUE(tokens().revoke(issuers.back()));
  EXPECT_TRUE(tokens().pair_code("Laptop", 600s, kDay, std::nullopt));
}

TEST_F(TokensTest, AnIssuerHasABoundedNumberOfCodesWaiting) {
  for (std::size_t i = 0; i < kLiveCodesPerIssuer; ++i) code();
  const auto refused = tokens().pair_code("Kitchen", 600s, kDay, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ServerError::Kind::refused);
  EXPECT_EQ(refused.error().message(),
            "too many pairing codes are waiting; use one or let them expire");
  EXPECT_EQ(file().links.size(), kLiveCodesPerIssuer);
  // Another issuer is not held back.
  EXPECT_TRUE(tokens().pair_code("Laptop", 600s, kDay, std::nullopt));
  EXPECT_TRUE(tokens().external_client_pair_code("Desk", 600s, kDay, std::nullopt));
}

TEST_F(TokensTest, ACodeYieldsOneSessionToRacingRedeemers) {
  const std::string shown = code();
  std::vector<std::thread> threads;
  std::atomic<int> sessions{0};
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      const auto s = tokens().redeem_as(shown, fmt::format("Phone {}", i));
      if (!s)
        ++failures;
      else if (*s)
        ++sessions;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sessions.load(), 1);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(file().tokens.size(), 1U);
}

TEST_F(TokensTest, AnAssertionIssuesOneCredentialPerInstallation) {
  const auto t = tokens();
  const std::uint64_t live = now_ms() / 1000 + 60;
  auto issue = [&](std::string_view label, std::string_view install, std::string_view id) {
    return t.issue_external_client_for_assertion("VOK Account", label, install, 90 * kDay, id,
                                                 live);
  };
  const auto first = issue("Phone", "inst-1", "jti-1");
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(is_token((*first)->token, "voks_"));
  EXPECT_EQ((*first)->name, "VOK Account \u203a Phone");
  EXPECT_EQ((*first)->scope, CredentialScope::external_client);
  ASSERT_EQ(file().pairing_assertions.size(), 1U);
  EXPECT_EQ(file().pairing_assertions[0].sha256, hash("jti-1"));
  EXPECT_EQ(file().pairing_assertions[0].expires_ms, live * 1000);

  // Used once, whatever installation presents it again; the id is trimmed before hashing.
  const auto replayed = issue("Tablet", "inst-2", " jti-1 ");
  ASSERT_TRUE(replayed);
  EXPECT_FALSE(*replayed);
  EXPECT_EQ(file().client_tokens.size(), 1U);

  // The same installation pairing again replaces its credential and keeps its name.
  const auto second = issue("Phone", "inst-1", "jti-2");
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->name, "VOK Account \u203a Phone");
  EXPECT_FALSE(t.check((*first)->token));
  EXPECT_TRUE(t.check_scope((*second)->token, CredentialScope::external_client));
  // Another installation with the same label gets the next free name; labels are cut to 80
  // characters.
  const auto third = issue("Phone", "inst-3", "jti-3");
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->name, "VOK Account \u203a Phone 2");
  const auto long_label = issue(std::string(100, 'L'), "inst-4", "jti-4");
  ASSERT_TRUE(long_label && *long_label);
  EXPECT_EQ((*long_label)->name, "VOK Account \u203a " + std::string(80, 'L'));
  EXPECT_EQ(file().client_tokens.size(), 3U);

  struct Case {
    std::string owner, install, id;
    std::uint64_t expires_s;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"VOK Account", "i", " ", live, "a pairing assertion needs a bounded id"},
      {"VOK Account", "i", std::string(201, 'j'), live, "a pairing assertion needs a bounded id"},
      {"VOK Account", "i", "jti-5", now_ms() / 1000, "a pairing assertion must still be live"},
      {" ", "i", "jti-6", live, "an external client needs an owner name"},
      {"VOK Account", " ", "jti-7", live, "an external client needs a bounded installation id"},
      {"VOK Account", std::string(201, 'i'), "jti-8", live,
       "an external client needs a bounded installation id"},
  };
  for (const auto& c : refused) {
    const auto got =
        t.issue_external_client_for_assertion(c.owner, "Phone", c.install, kDay, c.id, c.expires_s);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }
  // A refused assertion is not remembered; 200 bytes is a bounded id.
  EXPECT_EQ(file().pairing_assertions.size(), 4U);
  const auto bounded = t.issue_external_client_for_assertion("VOK Account", "Phone", "inst-9", kDay,
                                                             std::string(200, 'j'), live);
  EXPECT_TRUE(bounded && *bounded);
}

TEST_F(TokensTest, ProbesOfTheClientListTellWhetherAClientIsAdmitted) {
  File f;
  const std::uint64_t now = now_ms();
  f.tokens.push_back(
      Entry{"desk", 1, std::nullopt, CredentialScope::owner, std::nullopt, hash("t-desk")});
  f.client_tokens = {
      Entry{"owner device", 1, std::nullopt, CredentialScope::owner, std::nullopt, hash("t-own")},
      Entry{"old", 1, now - 1, CredentialScope::external_client, "i-1", hash("t-old")},
      // An expired match does not stop the search: the live one after it counts.
      Entry{"again old", 1, now - 1, CredentialScope::external_client, "i-2", hash("t-two")},
      Entry{"again", 1, now + 60'000, CredentialScope::external_client, "i-3", hash("t-two")},
      Entry{"phone", 1, std::nullopt, CredentialScope::external_client, "i-4", hash("t-live")}};
  put(f);
  struct Case {
    std::string id;
    bool any_scope, external;
  };
  const Case cases[] = {{hash("t-live"), true, true},   {hash("t-two"), true, true},
                        {hash("t-own"), true, false},   {hash("t-old"), false, false},
                        {hash("t-desk"), false, false}, {"", false, false},
                        {hash("t-none"), false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(tokens().has_external_client_id(c.id), c.any_scope) << c.id;
    EXPECT_EQ(tokens().external_client_hash_live(c.id), c.external) << c.id;
  }
  vok_test::write_file(path(), "not json");
  EXPECT_FALSE(tokens().has_external_client_id(hash("t-live")));
  EXPECT_FALSE(tokens().external_client_hash_live(hash("t-live")));
}

}  // namespace
}  // namespace vok_server::access
