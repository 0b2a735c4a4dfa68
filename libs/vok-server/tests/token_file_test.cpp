// The token file's exact on-disk form, its reading rules and pruning.
#include "vok_server/access/token_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "vok_test/temp_dir.hpp"

namespace vok_server::access {
namespace {

using vok_test::mode_of;

// Builds an entry for tests that look at names and expiry. The hash is a placeholder made from the
// expiry ("h-0" without one), so entries with equal expiry share it and must not be looked up by
// hash.
Entry entry(std::string name, std::optional<std::uint64_t> expires = std::nullopt,
            CredentialScope scope = CredentialScope::owner) {
  return Entry{std::move(name), 10,           expires,
               scope,           std::nullopt, "h-" + std::to_string(expires.value_or(0))};
}

TEST(TokenFile, MissingFileAndEmptyListReadTheSame) {
  vok_test::TempDir dir;
  // A missing file is a success that gives an empty File, so a first start needs no setup step.
  const auto missing = read(dir / "access.json");
  ASSERT_TRUE(missing);
  const auto path = dir.write("access.json", R"({"tokens": []})");
  const auto empty = read(path);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*missing, *empty);
  EXPECT_EQ(*missing, File{});
}

TEST(TokenFile, WrittenFormIsPrettyAndLeavesOutEmptyMembers) {
  vok_test::TempDir dir;
  const auto path = dir / "store" / "access.json";  // the folder is made on the way
  File f;
  f.tokens.push_back(Entry{"Laptop", 5, std::nullopt, CredentialScope::owner, std::nullopt, "aa"});
  f.client_tokens.push_back(
      Entry{"VOK Account \u203a Phone", 6, 99, CredentialScope::external_client, "inst", "bb"});
  f.links.push_back(Link{"Kitchen", "cc", 7, 8, true, 9, CredentialScope::owner});
  // This link differs from the one above in having short false and no until_ms; both members are
  // absent from its written form.
  f.links.push_back(Link{"Hall", "dd", 7, 8, false, std::nullopt, CredentialScope::owner});
  ASSERT_TRUE(write(path, f));
  // The text is compared byte for byte: two-space indent, no newline at the end, and the "›"
  // written as itself, not as an escape. The owner scope is left out because it is the default on
  // reading, and so is the empty client_links list.
  EXPECT_EQ(vok_test::read_file(path), R"({
  "tokens": [
    {
      "name": "Laptop",
      "created_ms": 5,
      "sha256": "aa"
    }
  ],
  "client_tokens": [
    {
      "name": "VOK Account › Phone",
      "created_ms": 6,
      "expires_ms": 99,
      "scope": "external_client",
      "installation_id": "inst",
      "sha256": "bb"
    }
  ],
  "links": [
    {
      "name": "Kitchen",
      "sha256": "cc",
      "expires_ms": 7,
      "session_ms": 8,
      "short": true,
      "until_ms": 9
    },
    {
      "name": "Hall",
      "sha256": "dd",
      "expires_ms": 7,
      "session_ms": 8
    }
  ]
})");
  // The file holds credential hashes, so just its owner may read or write it.
  EXPECT_EQ(mode_of(path), 0600U);
  // No temporary file is left beside the target after a successful write.
  EXPECT_FALSE(std::filesystem::exists(temp_path(path)));
  // Reading back gives an equal File, which shows that each member left out returns as its
  // default.
  EXPECT_EQ(*read(path), f);

  // "tokens" is the one list written even when empty; the others vanish. This also shows that a
  // write replaces the former content and does not merge with it.
  ASSERT_TRUE(write(path, File{}));
  EXPECT_EQ(vok_test::read_file(path), "{\n  \"tokens\": []\n}");
}

TEST(TokenFile, ExternalClientItemsMoveToTheirOwnLists) {
  vok_test::TempDir dir;
  // The scope decides the list while reading: "a" and the link "l" are stored among the owner
  // items but marked external_client. "c" has no scope, so it reads as owner.
  const auto path = dir.write("access.json", R"({
    "tokens": [
      {"name": "a", "created_ms": 1, "scope": "external_client", "sha256": "x"},
      {"name": "b", "created_ms": 2, "scope": "owner", "sha256": "y"}
    ],
    "client_tokens": [{"name": "c", "created_ms": 3, "sha256": "z"}],
    "links": [{"name": "l", "sha256": "q", "expires_ms": 1, "session_ms": 2,
               "scope": "external_client"}],
    "future_key": {"anything": [1, 2]}
  })");
  const auto f = read(path);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_EQ(f->tokens.size(), 1U);
  EXPECT_EQ(f->tokens[0].name, "b");
  // An owner item already in a client list stays there; moved items go to the end.
  ASSERT_EQ(f->client_tokens.size(), 2U);
  EXPECT_EQ(f->client_tokens[0].name, "c");
  EXPECT_EQ(f->client_tokens[1].name, "a");
  EXPECT_TRUE(f->links.empty());
  ASSERT_EQ(f->client_links.size(), 1U);
  ASSERT_TRUE(write(path, *f));
  const std::string text = vok_test::read_file(path);
  // An unknown key does not fail the read, but it is not kept either: the first rewrite loses it.
  EXPECT_EQ(text.find("future_key"), std::string::npos);
  // "b" had its scope spelled out as owner in the input; the writer drops the default even then.
  EXPECT_EQ(text.find("\"owner\""), std::string::npos);
}

// The misses are plain times; the object form an earlier version wrote reads as its time,
// and the file is written back in the plain form.
TEST(TokenFile, PairMissesAreTimesInEitherForm) {
  vok_test::TempDir dir;
  // Both forms may stand in one list, and their order is kept. The peer of the object form is
  // discarded; its at_ms of 2 becomes the plain 2.
  const auto path = dir.write("access.json", R"({
    "tokens": [{"name": "a", "created_ms": 1, "sha256": "x"}],
    "pair_misses": [1, {"peer": "127.0.0.1", "at_ms": 2}, 3]
  })");
  const auto f = read(path);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_EQ(f->tokens.size(), 1U);
  EXPECT_EQ(f->pair_misses, (std::vector<PairMiss>{{1}, {2}, {3}}));
  ASSERT_TRUE(write(path, *f));
  EXPECT_NE(vok_test::read_file(path).find("\"pair_misses\": [\n    1,\n    2,\n    3\n  ]"),
            std::string::npos)
      << vok_test::read_file(path);
  // The rewritten plain form reads back to the same values, so changing the form loses nothing
  // further.
  EXPECT_EQ(*read(path), *f);
}

TEST(TokenFile, MalformedFilesFailWithTheReadersText) {
  struct Case {
    const char* text;
    // Null means the wording is not checked, just that the read fails with kind data.
    const char* message;
  };
  // Unknown members are tolerated once, but a repeated one is an error even when its name means
  // nothing here, as with "z". The old object form of a miss must still have its peer, although
  // the value is not kept.
  const Case cases[] = {
      {R"({"tokens": [{"name": "a", "created_ms": 1}]})", "missing field `sha256`"},
      {R"({"tokens": [{"name": "a", "name": "b", "created_ms": 1, "sha256": "x"}]})",
       "duplicate field `name`"},
      {R"({"tokens": [{"name": "a", "created_ms": 1, "sha256": "x", "z": 1, "z": 2}]})",
       "duplicate field `z`"},
      {R"({"tokens": [], "tokens": []})", "duplicate field `tokens`"},
      {R"({"tokens": [{"name": "a", "created_ms": 1, "sha256": "x", "scope": "admin"}]})",
       "unknown variant `admin`, expected `owner` or `external_client`"},
      {R"({"pair_misses": ["1"]})", "invalid type: string \"1\", expected u64"},
      {R"({"pair_misses": [{"at_ms": 1}]})", "missing field `peer`"},
      {"{", nullptr},
  };
  vok_test::TempDir dir;
  for (const auto& c : cases) {
    // Each case overwrites the same file, so no state passes from one to the next.
    const auto path = dir.write("access.json", c.text);
    const auto f = read(path);
    ASSERT_FALSE(f) << c.text;
    EXPECT_EQ(f.error().kind(), ServerError::Kind::data);
    if (c.message) {
      EXPECT_EQ(f.error().message(), c.message);
    }
  }
}

TEST(TokenFile, UnreadableFileNamesItsPath) {
  vok_test::TempDir dir;
  // The path exists, so this is not the missing-file case: reading must fail and not answer with
  // an empty list, which a later write could save over real tokens.
  std::filesystem::create_directories(dir / "access.json");  // a folder where the file goes
  const auto f = read(dir / "access.json");
  ASSERT_FALSE(f);
  // The end of the message is left open, since the reason after the path comes from the system.
  EXPECT_TRUE(f.error().message().starts_with("reading " + (dir / "access.json").string() + ": "))
      << f.error().message();
}

// A file that could not be read back is never written: the one in place stays readable.
TEST(TokenFile, AWritePastTheReadBoundIsRefusedAndLeavesTheFile) {
  vok_test::TempDir dir;
  const auto path = dir / "access.json";
  File small;
  small.tokens.push_back(entry("Laptop"));
  ASSERT_TRUE(write(path, small));
  File large = small;
  // Each added entry takes more than 200 bytes once printed, its name alone over 150, so count
  // times 200 reaching the limit ensures the text passes it. With 16 MiB (16,777,216 bytes) the
  // loop ends at 83,887 entries. The number in the name keeps the names distinct.
  while (large.tokens.size() * 200 < kTokenFileLimit)
    large.tokens.push_back(entry(std::string(150, 'd') + std::to_string(large.tokens.size())));
  const auto refused = write(path, large);
  ASSERT_FALSE(refused);
  // The kind is refused, not data: the stored file is fine and the request was turned down.
  EXPECT_EQ(refused.error().kind(), ServerError::Kind::refused);
  EXPECT_EQ(refused.error().message(), "the token file would pass its 16 MiB bound");
  const auto kept = read(path);
  ASSERT_TRUE(kept) << kept.error().message();
  // The refusal comes before the target is touched, so the small list is still there in full.
  EXPECT_EQ(*kept, small);
}

TEST(TokenFile, PruneDropsWhatHasExpiredAndKeepsOrder) {
  const std::uint64_t now = 1'000'000;
  File f;
  // The expiry moment itself counts as expired: at now the entry goes, at now + 1 it stays. An
  // entry without an expiry is never dropped.
  f.tokens = {entry("lasting"), entry("gone", now), entry("live", now + 1), entry("old", now - 1)};
  f.client_tokens = {entry("c-gone", now - 5, CredentialScope::external_client)};
  f.links = {Link{"l-live", "a", now + 1, 1, false, now - 100, CredentialScope::owner},
             Link{"l-gone", "b", now, 1, true, std::nullopt, CredentialScope::owner}};
  // A miss exactly one window old is dropped and one a millisecond younger stays. A time ahead of
  // now, as after the clock was set back, is kept as well.
  f.pair_misses = {{now - kPairMissWindowMs}, {now - kPairMissWindowMs + 1}, {now + 50}};
  // Used assertions follow the same rule as tokens, so "x", ending at now, is forgotten.
  f.pairing_assertions = {{"x", now}, {"y", now + 1}};
  // Pruning changes the File in memory alone; saving it is a separate write.
  f.prune(now);
  ASSERT_EQ(f.tokens.size(), 2U);
  EXPECT_EQ(f.tokens[0].name, "lasting");
  EXPECT_EQ(f.tokens[1].name, "live");
  EXPECT_TRUE(f.client_tokens.empty());
  ASSERT_EQ(f.links.size(), 1U);  // until_ms plays no part in pruning
  EXPECT_EQ(f.links[0].name, "l-live");
  ASSERT_EQ(f.pair_misses.size(), 2U);
  EXPECT_EQ(f.pair_misses[0].at_ms, now - kPairMissWindowMs + 1);
  EXPECT_EQ(f.pair_misses[1].at_ms, now + 50);
  ASSERT_EQ(f.pairing_assertions.size(), 1U);
  EXPECT_EQ(f.pairing_assertions[0].sha256, "y");
}

TEST(TokenFile, HashIsLowerCaseSha256) {
  // The digest is given as lower-case hex, the form in which it is stored and compared.
  EXPECT_EQ(hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(same_hash(hash("abc"), hash("abc")));
  EXPECT_FALSE(same_hash(hash("abc"), hash("abd")));
  // Cutting one character leaves 63 against 64: texts of different length are unequal, and the
  // comparison must not run past the shorter one.
  EXPECT_FALSE(same_hash(hash("abc").substr(1), hash("abc")));
}

}  // namespace
}  // namespace vok_server::access
