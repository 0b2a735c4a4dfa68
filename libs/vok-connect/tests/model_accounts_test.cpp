// The model-account store: the record file's exact form and reading rules, the state
// changes with their refusals, the private folders, the keys in the secret store and the
// lease counts it consults.
#include "vok_connect/model_accounts/model_accounts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "vok_connect/model_accounts/leases.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vok_connect;
using namespace vok_connect::model_accounts;

// The setup id given to create; an account's id is the provider, "~" and this. Tests use it with
// several providers, which gives different accounts.
constexpr const char* kUuid = "3f0c1b9e-1d2c-4a5b-8c7d-0123456789ab";

// A secret store in memory.
struct MemorySecrets final : secrets::Secrets {
  // The tests with threads share one store between handles, so each access to the map takes this
  // lock.
  std::mutex m;
  std::map<std::string, std::string> values;
  ConnectResult<std::optional<std::string>> get(std::string_view key) override {
    std::lock_guard lock(m);
    auto it = values.find(std::string(key));
    // A missing name is a success with no value, which is different from an error of the store.
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  ConnectResult<void> set(std::string_view key, std::string_view value) override {
    std::lock_guard lock(m);
    values[std::string(key)] = value;
    return {};
  }
  ConnectResult<void> remove(std::string_view key) override {
    std::lock_guard lock(m);
    values.erase(std::string(key));
    return {};
  }
};

// A file that cannot be opened reads as empty text, so a comparison with the expected record fails
// without a separate check.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using vok_test::mode_of;

// The order of the members matters: `accounts` is opened from the folder and the secret store, so
// both must be declared before it. They are also destroyed after it.
struct Store {
  vok_test::TempDir dir;
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
  ModelAccounts accounts = ModelAccounts::open(dir.path(), secrets);
  fs::path file() const { return accounts.folder() / "accounts.json"; }
};

TEST(ModelAccountRecord, JsonFormAndReading) {
  const ModelAccount a{"codex~x", "codex", "Work", std::nullopt, 3, AccountState::Reconnecting,
                       false};
  EXPECT_EQ(
      vok_core::json::to_text(a).value(),
      R"({"id":"codex~x","provider":"codex","name":"Work","identity":null,"revision":3,"state":"reconnecting","removed":false})");
  struct Case {
    std::string text;
    std::string outcome;  // the record written back, or the error
  };
  // The object form needs id, provider and name, and ignores unknown members. The array form takes
  // the fields by position and may stop after the third; what is left out gets its default: no
  // identity, revision 0, active, not removed. A state may also be written as an object with one
  // null member. A key given twice is refused, so no reader can pick a different one of the two.
  const Case cases[] = {
      {R"({"id":"a~b","provider":"a","name":"n","other":1})",
       R"({"id":"a~b","provider":"a","name":"n","identity":null,"revision":0,"state":"active","removed":false})"},
      {R"(["a~b","a","n","me",2,{"removing":null},true])",
       R"({"id":"a~b","provider":"a","name":"n","identity":"me","revision":2,"state":"removing","removed":true})"},
      {R"(["a~b","a","n"])",
       R"({"id":"a~b","provider":"a","name":"n","identity":null,"revision":0,"state":"active","removed":false})"},
      {R"(["a~b","a","n",null,7])",
       R"({"id":"a~b","provider":"a","name":"n","identity":null,"revision":7,"state":"active","removed":false})"},
      {R"(["a~b","a"])", "invalid length 2"},
      {R"({"id":"a~b","provider":"a"})", "missing field `name`"},
      {R"({"id":"a~b","id":"c","provider":"a","name":"n"})", "duplicate field `id`"},
      // Any key given twice, one it does not know too.
      {R"({"id":"a~b","provider":"a","name":"n","other":1,"other":2})", "duplicate field `other`"},
  };
  for (const auto& c : cases) {
    auto r = vok_core::json::from_text<ModelAccount>(c.text);
    const std::string got = r ? vok_core::json::to_text(*r).value() : r.error().message();
    // Searches for the outcome and does not compare the whole text, so an error may carry more
    // around the expected words.
    EXPECT_NE(got.find(c.outcome), std::string::npos) << got;
  }
  // An unknown state is refused, unlike an unknown member: its meaning cannot be guessed, and
  // treating it as active could give out a key.
  EXPECT_FALSE(vok_core::json::from_text<ModelAccount>(
      R"({"id":"a~b","provider":"a","name":"n","state":"paused"})"));
}

TEST(ModelAccountStore, CreateNamesFoldersAndFile) {
  Store s;
  EXPECT_TRUE(s.accounts.list().value().empty());
  EXPECT_FALSE(fs::exists(s.accounts.folder()));  // reading creates nothing
  // A blank name is replaced by a numbered one, and the numbering starts at 2: the first account
  // here is "Account 2" and the next "Account 3". Without a key the account waits in the
  // reconnecting state for a sign-in.
  const auto a = s.accounts.create("claude", kUuid, "  ", std::nullopt).value();
  EXPECT_EQ(a.name, "Account 2");
  EXPECT_EQ(a.state, AccountState::Reconnecting);
  EXPECT_EQ(a.revision, 1u);
  EXPECT_EQ(mode_of(s.accounts.folder()), 0700u);
  EXPECT_EQ(mode_of(s.accounts.folder() / a.id), 0700u);
  // The marker is there for an account created without a key; the one created with a key further
  // down has none.
  EXPECT_TRUE(fs::exists(s.accounts.folder() / a.id / ".vok-setup-unused"));
  EXPECT_EQ(
      read_text(s.file()),
      fmt::format(
          R"([{{"id":"claude~{}","provider":"claude","name":"Account 2","identity":null,"revision":1,"state":"reconnecting","removed":false}}])",
          kUuid));
  EXPECT_EQ(mode_of(s.file()), 0600u);
  const std::string before = read_text(s.file());
  // The same provider and setup id give back the existing record and write nothing, so a repeated
  // request does not make a second account.
  EXPECT_EQ(s.accounts.create("claude", kUuid, "", std::nullopt).value(), a);  // same setup
  EXPECT_EQ(read_text(s.file()), before);
  const auto b =
      s.accounts.create("claude", "4f0c1b9e-1d2c-4a5b-8c7d-0123456789ab", "", std::nullopt).value();
  EXPECT_EQ(b.name, "Account 3");
  // A setup id without hyphens is accepted too, the name is trimmed, and an account that comes
  // with a key is active at once.
  const auto k =
      s.accounts.create("openai", "5f0c1b9e1d2c4a5b8c7d0123456789ab", " Work ", "sk-1").value();
  EXPECT_EQ(k.name, "Work");
  EXPECT_EQ(k.state, AccountState::Active);
  // The key goes to the secret store under a name made from the account's id; the record file must
  // not contain it, as the search below checks.
  EXPECT_EQ(s.secrets->values.at(secret_name(k.id)), "sk-1");
  EXPECT_EQ(s.accounts.key(k.id).value(), "sk-1");
  EXPECT_FALSE(fs::exists(s.accounts.folder() / k.id / ".vok-setup-unused"));
  EXPECT_EQ(read_text(s.file()).find("sk-1"), std::string::npos);
  EXPECT_EQ(
      s.accounts.create("openai", "6f0c1b9e-1d2c-4a5b-8c7d-0123456789ab", std::string(81, 'x'), "k")
          .error()
          .message(),
      "Use a name of 1 to 80 characters.");
  EXPECT_TRUE(s.accounts.create("openai", "7f0c1b9e-1d2c-4a5b-8c7d-0123456789ab",
                                std::string(80, 'x'), "k"));
  // Provider and setup id together name a folder on disk, so capitals and path parts such as "../"
  // are refused before any path is built from them.
  EXPECT_EQ(s.accounts.create("Claude", kUuid, "", std::nullopt).error().message(),
            "Invalid account identity.");
  EXPECT_EQ(s.accounts.create("claude", "../../x", "", std::nullopt).error().message(),
            "Invalid account identity.");
}

TEST(ModelAccountStore, ReadingRules) {
  Store s;
  // Opening the store makes no folder, so the test has to before it can place a record file.
  fs::create_directories(s.accounts.folder());
  // The third case is good JSON whose id has no valid setup part. The last revision is 2^64 - 3,
  // which still fits an unsigned 64-bit number but is refused as too large, with the same message
  // as a repeated id.
  const std::pair<std::string, std::string> cases[] = {
      {"{", "Could not read model accounts."},
      {fmt::format(R"([{{"id":"codex~{}","provider":"codex","name":"a","x":1,"x":1}}])", kUuid),
       "Could not read model accounts."},
      {R"([{"id":"codex~nope","provider":"codex","name":"n"}])", "Invalid account identity."},
      {fmt::format(
           R"([{{"id":"codex~{0}","provider":"codex","name":"a"}},{{"id":"codex~{0}","provider":"codex","name":"b"}}])",
           kUuid),
       "Duplicate model account record."},
      {fmt::format(
           R"([{{"id":"codex~{}","provider":"codex","name":"a","revision":18446744073709551613}}])",
           kUuid),
       "Duplicate model account record."},
  };
  for (const auto& [text, error] : cases) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the store reads the file.
    std::ofstream(s.file()) << text;
    EXPECT_EQ(s.accounts.records().error().message(), error) << text;
    // A create has to read the existing records first. It passes on the same error and does not
    // start a new list over a file it could not understand.
    EXPECT_EQ(s.accounts.create("openai", kUuid, "", "k").error().message(), error);
  }
}

// A link at the record file is never read through, and a record file over 16 MiB is never read
// whole: each is an I/O error of every account operation.
TEST(ModelAccountStore, TheRecordFileIsNeverALinkNorOverSixteenMebibytes) {
  Store s;
  ASSERT_TRUE(s.accounts.create("claude", kUuid, "", std::nullopt));
  const std::string kept = read_text(s.file());
  vok_test::TempDir elsewhere;
  const fs::path planted = elsewhere.path() / "accounts.json";
  // The planted file holds records that were good a moment ago, so only the link can be the reason
  // for the error.
  std::ofstream(planted) << kept;
  fs::remove(s.file());
  fs::create_symlink(planted, s.file());
  EXPECT_TRUE(s.accounts.records().error().debug().starts_with("Io("))
      << s.accounts.records().error().debug();
  EXPECT_TRUE(s.accounts.list().error().debug().starts_with("Io("));

  fs::remove(s.file());
  constexpr std::uintmax_t kLimit = 16u * 1024 * 1024;
  std::ofstream(s.file()) << "[]";
  // Growing the file this way fills it with zero bytes and needs no 16 MiB buffer in the test. One
  // byte over the limit, 16777217, is the smallest size that must be refused.
  fs::resize_file(s.file(), kLimit + 1);
  EXPECT_TRUE(s.accounts.records().error().debug().starts_with("Io("));
  // At the limit the file is read (and refused for what it holds, not for its size).
  fs::resize_file(s.file(), kLimit);
  // The limit itself is allowed. The zero bytes after "[]" are not JSON, which gives the parse
  // message and not the I/O error.
  EXPECT_EQ(s.accounts.records().error().message(), "Could not read model accounts.");
}

// An account written in the short array form is read like any other; the file stays readable.
TEST(ModelAccountStore, AShortArrayEntryIsRead) {
  Store s;
  fs::create_directories(s.accounts.folder());
  // Both forms stand side by side in one file, since each entry is read by itself.
  std::ofstream(s.file()) << fmt::format(
      R"([["openai~{0}","openai","Work"],{{"id":"claude~{0}","provider":"claude","name":"Sub"}}])",
      kUuid);
  const auto records = s.accounts.records();
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].id, "openai~" + std::string(kUuid));
  EXPECT_EQ((*records)[0].name, "Work");
  EXPECT_EQ((*records)[0].identity, std::nullopt);
  EXPECT_EQ((*records)[0].state, AccountState::Active);
}

TEST(ModelAccountStore, StatesAndRefusals) {
  Store s;
  auto a = s.accounts.create("codex", kUuid, "", std::nullopt).value();
  // A sign-in names the account after its identity; case-only differences are the same.
  a = s.accounts.activate(a, "Me@Example.com").value();
  EXPECT_EQ(a.name, "Me@Example.com");
  EXPECT_EQ(a.state, AccountState::Active);
  // A sign-in that completes does not raise the revision; begin_reconnect below does.
  EXPECT_EQ(a.revision, 1u);
  // The identity takes the spelling of the latest sign-in, although case is ignored when the two
  // are compared.
  EXPECT_EQ(s.accounts.activate(a, "me@example.com").value().identity, "me@example.com");
  EXPECT_EQ(s.accounts.activate(a, "other@example.com").error().message(),
            "That is a different account. Add it with Add account.");
  // One letter short of the stored identity: the whole text has to match, not just its beginning.
  EXPECT_EQ(s.accounts.activate(a, "me@example.co").error().message(),
            "That is a different account. Add it with Add account.");
  EXPECT_EQ(s.accounts.activate(a, std::nullopt).error().message(),
            "Could not verify this account. Try signing in again.");
  // Keeps the record at revision 1. Once begin_reconnect has raised it to 2, a sign-in that
  // started from the old record must not complete, or it could undo the newer state.
  const auto seen = a;
  a = s.accounts.begin_reconnect(a.id).value();
  EXPECT_EQ(a.revision, 2u);
  EXPECT_EQ(s.accounts.activate(seen, "me@example.com").error().message(),
            "This sign-in is no longer active.");
  EXPECT_EQ(s.accounts.key(a.id).value(), std::nullopt);

  auto k = s.accounts.create("openai", kUuid, "Key", "sk-old").value();
  // An active account gets no new key, even with no request running: begin_reconnect has to come
  // first, so that no new request can pick up the old key.
  EXPECT_EQ(s.accounts.replace_key(k.id, "sk-new").error().message(),
            "This account is busy. Try again when its request finishes.");
  k = s.accounts.begin_reconnect(k.id).value();
  EXPECT_EQ(s.accounts.key(k.id).value(), std::nullopt);  // reconnecting: no key
  // Leases are counted per account id outside the store. One held by a running request blocks the
  // replacement even in the reconnecting state.
  add_lease(k.id);
  EXPECT_EQ(s.accounts.replace_key(k.id, "sk-new").error().message(),
            "This account is busy. Try again when its request finishes.");
  release_lease(k.id);
  k = s.accounts.replace_key(k.id, "sk-new").value();
  // Creation gave 1, begin_reconnect 2, and the new key 3.
  EXPECT_EQ(k.revision, 3u);
  EXPECT_EQ(k.state, AccountState::Active);
  EXPECT_EQ(s.accounts.key(k.id).value(), "sk-new");

  // Removal takes two steps: begin_remove stops the account from being used, and finish_remove
  // deletes its data once no lease is left.
  EXPECT_EQ(s.accounts.finish_remove(k.id).error().message(),
            "Stop account access before removing it.");
  k = s.accounts.begin_remove(k.id).value();
  EXPECT_EQ(k.state, AccountState::Removing);
  EXPECT_EQ(s.accounts.begin_reconnect(k.id).error().message(),
            "Finish removing this account first.");
  add_lease(k.id);
  EXPECT_EQ(s.accounts.finish_remove(k.id).error().message(), "This account is still in use.");
  release_lease(k.id);
  fs::remove_all(s.accounts.folder() / k.id);  // a missing folder does not stop the removal
  EXPECT_TRUE(s.accounts.finish_remove(k.id));
  // The secret has to go with the account; nothing would refer to it afterwards.
  EXPECT_EQ(s.secrets->values.count(secret_name(k.id)), 0u);
  EXPECT_EQ(s.accounts.find(k.id).error().message(),
            "This account was removed. Choose an account in Models.");
  // The record stays behind as removed, so its setup id cannot be used again and a late repeat of
  // the old request does not revive the account.
  EXPECT_EQ(s.accounts.create("openai", kUuid, "", "k").error().message(),
            "This setup was removed. Start Add account again.");
  EXPECT_EQ(s.accounts.rename(k.id, "x").error().message(), "This account was removed.");
  // The key account was created second, so its record is the last one. It keeps its place with the
  // name cleared, and the two removal steps took the revision from 3 to 5.
  const auto tomb = s.accounts.records().value().back();
  EXPECT_TRUE(tomb.removed);
  EXPECT_EQ(tomb.name, "");
  EXPECT_EQ(tomb.revision, 5u);
  // Repeating the last step, or naming an account that was never there, is a success, so a caller
  // may simply try again after an interruption.
  EXPECT_TRUE(s.accounts.finish_remove(k.id));  // already removed
  EXPECT_TRUE(s.accounts.finish_remove("openai~nobody"));
}

TEST(ModelAccountStore, LinksAndLimits) {
  Store s;
  auto a = s.accounts.create("claude", kUuid, "", std::nullopt).value();
  const fs::path dir = s.accounts.folder() / a.id;
  EXPECT_EQ(s.accounts.directory(a.id).value(), dir);
  fs::remove_all(dir);
  vok_test::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), dir);
  EXPECT_EQ(s.accounts.directory(a.id).error().message(), "The account folder is a link.");
  // Beginning the removal still works with a link in the folder's place; only the step that
  // deletes refuses it.
  a = s.accounts.begin_remove(a.id).value();
  EXPECT_EQ(s.accounts.finish_remove(a.id).error().message(), "The account folder is a link.");
  // Neither the link nor the record may be touched by the refused step, so the removal can be
  // finished once the folder is put right.
  EXPECT_TRUE(fs::is_symlink(dir));
  EXPECT_FALSE(s.accounts.find(a.id).value().removed);
  // These 31 and the first account, still being removed, make 32, and the next one is refused: an
  // account counts until its removal is finished.
  for (int i = 0; i < 31; ++i)
    ASSERT_TRUE(
        s.accounts.create("openai", fmt::format("{:08x}-1d2c-4a5b-8c7d-0123456789ab", i), "", "k"));
  EXPECT_EQ(s.accounts.create("openai", "ffffffff-1d2c-4a5b-8c7d-0123456789ab", "", "k")
                .error()
                .message(),
            "Remove an account before adding another.");
  // A control character gives the same message as a wrong length.
  EXPECT_EQ(valid_name("a\x7f").error().message(), "Use a name of 1 to 80 characters.");
  EXPECT_EQ(valid_name(std::string(80, 'x') + "\xc3\xa9").error().message(),
            "Use a name of 1 to 80 characters.");
  // The length is counted in characters, not bytes: 79 letters and one of two bytes are 80
  // characters in 81 bytes. The name above has 81 characters and is too long.
  EXPECT_EQ(valid_name(std::string(79, 'x') + "\xc3\xa9").value().size(), 81u);
}

TEST(ModelAccountStore, HandlesOnOneFolderShareTheirLock) {
  vok_test::TempDir dir;
  auto secrets = std::make_shared<MemorySecrets>();
  std::vector<ModelAccounts> handles;
  // Each handle comes from its own open of the same folder, so they can exclude each other only
  // through a lock tied to the folder, not one held by a single handle.
  for (int i = 0; i < 4; ++i) handles.push_back(ModelAccounts::open(dir.path(), secrets));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Thread and round fill the first eight hex digits, so the setup ids are all different and
      // no create returns an existing account. The total of 4 x 6 = 24 stays below the account
      // limit.
      for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(handles[t].create(
            "openai", fmt::format("{:04x}{:04x}-1d2c-4a5b-8c7d-0123456789ab", t, i), "", "k"));
    });
  for (auto& th : threads) th.join();
  // No change was lost to another handle's read-modify-write.
  EXPECT_EQ(handles[0].list().value().size(), 24u);
}

}  // namespace
