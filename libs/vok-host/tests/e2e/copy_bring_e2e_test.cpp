// Bringing a project copy back from a place: the preview (paths changed on both sides, the
// size verdict), a bring that takes what changed there alone and leaves what both changed
// waiting, the person's "theirs" and "mine", a big bring asked first, and a bring cut off
// before its settlement resumed on the next call (or refused when the files changed here).
// The place is a second host, reached through a link that calls it as /rpc would and lets a
// test fail or answer one call itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "../../src/copy/bring.hpp"
#include "../../src/copy/send.hpp"
#include "../../src/held/held.hpp"
#include "../../src/held/route.hpp"
#include "host_fixture.hpp"
#include "vok_host/copy/records.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_store/store.hpp"

namespace vok_host::testing::copy_bring_e2e {
namespace {

namespace fs = std::filesystem;
namespace copy = vok_host::copy;
namespace links = vok_interact::links;
using vok_os::sync::CancelToken;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), 0644);
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The link to the place: each call goes to its host's router as the owner, unless the test's
// hook answers it first.
class PlaceLink final : public links::Link {
 public:
  using Hook = std::function<std::optional<vok_interact::Result<Json>>(std::string_view, Json&)>;
  explicit PlaceLink(Host& place) : place_(place) {}
  std::string id() const override { return "box"; }
  links::State state() const override { return links::State::Ok; }
  vok_interact::Result<std::vector<vok_interact::attention::Item>> items() const override {
    return std::vector<vok_interact::attention::Item>{};
  }
  vok_interact::Result<Json> call(std::string_view method, Json params) const override {
    {
      std::lock_guard lock(mutex_);
      calls.emplace_back(method);
      if (hook)
        if (auto answered = hook(method, params)) return std::move(*answered);
    }
    auto r = call_host(place_, method, std::move(params));
    if (!r) return std::unexpected(vok_interact::InteractError("box: " + r.error().chain()));
    return std::move(*r);
  }
  std::optional<std::string> runtime() const override { return "r-box"; }

  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls;
  Hook hook;

 private:
  Host& place_;
};

struct Placed {
  vok_test::TempDir dir;
  HostFixture there{{}};
  std::shared_ptr<PlaceLink> link = std::make_shared<PlaceLink>(*there.host);
  HostFixture here{{}, {}, {}, true, [this](vok_interact::interaction::Interaction& ix) {
                     ix.window().links = std::make_shared<const links::Links>(
                         std::vector<std::shared_ptr<const links::Link>>{link});
                   }};
  fs::path folder = dir.path() / "site";
  vok_core::Project project = vok_core::Project::create("Site", "");
  vok_interact::held::HeldChat held;
  fs::path copy;  // the place's copy

  using Files = std::vector<std::pair<std::string, std::string>>;
  explicit Placed(const Files& files) {
    for (const auto& [name, text] : files) write(folder / name, text);
    fs::create_directories(folder);
    project.workspace = fs::canonical(folder).string();
    EXPECT_TRUE(here.x().engine->store()->projects().put(project));
    held.session = "s-held";
    held.place = "box";
    held.runtime = "r-box";
    held.project = project.id.str();
    CancelToken cancel;
    auto sent = copying::copy_send(here.x(), "box", project, false, cancel);
    EXPECT_TRUE(sent) << sent.error().message();
    auto at = copy::copy_of(*there.x().engine, copy::origin(*here.x().engine, project));
    EXPECT_TRUE(at);
    if (at) copy = at->folder;
  }
  std::string preview() {
    auto r = copying::place_changes(here.x(), held);
    return r ? r->dump() : r.error().chain();
  }
  std::string bring(const copying::Choices& choices = {}, bool big = false) {
    CancelToken cancel;
    auto r = copying::place_bring(here.x(), held, choices, big, cancel);
    return r ? r->dump() : r.error().chain();
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(link->mutex_);
    auto out = link->calls;
    link->calls.clear();
    return out;
  }
  // The next call of `method` fails (once).
  void fail_next(std::string method) {
    std::lock_guard lock(link->mutex_);
    link->hook = [method, done = false](
                     std::string_view m,
                     Json&) mutable -> std::optional<vok_interact::Result<Json>> {
      if (done || m != method) return std::nullopt;
      done = true;
      return std::unexpected(vok_interact::InteractError("box is not answering"));
    };
  }
};

TEST(CopyBring, WhatChangedThereComesBackAndWhatBothChangedWaitsForThePerson) {
  Placed p(Placed::Files{{"a.txt", "alpha"}, {"both.txt", "one"}, {"gone.txt", "soon gone"}});
  write(p.copy / "a.txt", "alpha, edited there");
  write(p.copy / "new.txt", "made there");
  fs::remove(p.copy / "gone.txt");
  write(p.copy / "both.txt", "one, there");
  write(p.folder / "both.txt", "one, here");

  EXPECT_EQ(p.preview(),
            R"({"count":4,"changes":{"changed":["a.txt","both.txt"],"added":["new.txt"],)"
            R"("deleted":["gone.txt"],"modes":[],"bytes":39},"both":["both.txt"],)"
            R"("too_big":false,"epoch":1})");
  EXPECT_EQ(p.bring(), R"({"written":["a.txt","new.txt"],"deleted":["gone.txt"],"refused":[],)"
                       R"("kept_mine":[],"waiting":["both.txt"]})");
  EXPECT_EQ(read(p.folder / "a.txt"), "alpha, edited there");
  EXPECT_EQ(read(p.folder / "new.txt"), "made there");
  EXPECT_FALSE(fs::exists(p.folder / "gone.txt"));
  EXPECT_EQ(read(p.folder / "both.txt"), "one, here");
  // Only the conflict is left.
  p.calls();
  EXPECT_EQ(p.bring(), R"({"written":[],"deleted":[],"refused":[],"kept_mine":[],)"
                       R"("waiting":["both.txt"]})");
  EXPECT_EQ(p.calls(), std::vector<std::string>{"copy_state"});
  // A choice that is neither leaves the path out of every list.
  EXPECT_EQ(p.bring({{"both.txt", "later"}}),
            R"({"written":[],"deleted":[],"refused":[],"kept_mine":[],"waiting":[]})");

  // The person keeps this computer's version: it goes to the place, and both agree.
  EXPECT_EQ(p.bring({{"both.txt", "mine"}}),
            R"({"written":[],"deleted":[],"refused":[],"kept_mine":["both.txt"],"waiting":[]})");
  EXPECT_EQ(read(p.copy / "both.txt"), "one, here");
  EXPECT_EQ(p.preview(), R"({"count":0,"changes":{"changed":[],"added":[],"deleted":[],)"
                         R"("modes":[],"bytes":0},"both":[],"too_big":false,"epoch":3})");
  // And a later send has nothing to do.
  CancelToken cancel;
  auto sent = copying::copy_send(p.here.x(), "box", p.project, false, cancel);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, (Json{{"sent", 0}, {"kept_back", Json::array()}}));
}

TEST(CopyBring, TheirsTakesThePlacesVersionAndAKeptDeletionGoesBack) {
  Placed p(Placed::Files{{"both.txt", "one"}, {"mine-gone.txt", "x"}});
  write(p.copy / "both.txt", "one, there");
  write(p.folder / "both.txt", "one, here");
  write(p.copy / "mine-gone.txt", "x, there");
  fs::remove(p.folder / "mine-gone.txt");
  EXPECT_EQ(p.bring({{"both.txt", "theirs"}, {"mine-gone.txt", "mine"}}),
            R"({"written":["both.txt"],"deleted":[],"refused":[],)"
            R"("kept_mine":["mine-gone.txt"],"waiting":[]})");
  EXPECT_EQ(read(p.folder / "both.txt"), "one, there");
  // This computer deleted it and kept that: the place deletes it too.
  EXPECT_FALSE(fs::exists(p.copy / "mine-gone.txt"));
}

TEST(CopyBring, ABigBringIsAskedFirst) {
  Placed p(Placed::Files{{"a.txt", "alpha"}});
  write(p.copy / "a.txt", "alpha 2");
  // The place says its changes are big.
  p.link->hook = [](std::string_view m, Json&) -> std::optional<vok_interact::Result<Json>> {
    if (m != "copy_state") return std::nullopt;
    return Json{{"epoch", 1},
                {"changes",
                 {{"changed", {"a.txt"}},
                  {"added", Json::array()},
                  {"deleted", Json::array()},
                  {"modes", Json::array()},
                  {"bytes", 524'288'001}}}};
  };
  p.calls();
  EXPECT_EQ(p.bring(), R"({"ask":{"bytes":524288001,"files":1}})");
  EXPECT_EQ(p.calls(), std::vector<std::string>{"copy_state"});
  EXPECT_EQ(read(p.folder / "a.txt"), "alpha");
  EXPECT_EQ(p.bring({}, true),
            R"({"written":["a.txt"],"deleted":[],"refused":[],"kept_mine":[],"waiting":[]})");
  EXPECT_EQ(read(p.folder / "a.txt"), "alpha 2");
}

TEST(CopyBring, ABringCutOffBeforeItsSettlementResumes) {
  Placed p(Placed::Files{{"a.txt", "alpha"}, {"b.txt", "beta"}});
  write(p.copy / "a.txt", "alpha 2");
  p.fail_next("copy_settle");
  EXPECT_EQ(p.bring(), "box is not answering");
  // Applied here, not settled there.
  EXPECT_EQ(read(p.folder / "a.txt"), "alpha 2");
  write(p.copy / "b.txt", "beta 2");
  p.calls();
  // The next call settles what was applied and plans nothing new.
  EXPECT_EQ(p.bring(),
            R"({"written":["a.txt"],"deleted":[],"refused":[],"kept_mine":[],"waiting":[]})");
  EXPECT_EQ(p.calls(), std::vector<std::string>{"copy_settle"});
  EXPECT_EQ(read(p.folder / "b.txt"), "beta");
  EXPECT_EQ(p.bring(),
            R"({"written":["b.txt"],"deleted":[],"refused":[],"kept_mine":[],"waiting":[]})");

  // A resumed settlement that fails again keeps it pending.
  write(p.copy / "a.txt", "alpha 3");
  p.fail_next("copy_settle");
  EXPECT_EQ(p.bring(), "box is not answering");
  p.fail_next("copy_settle");
  EXPECT_EQ(p.bring(),
            "the interrupted transfer remains pending until its remote settlement is "
            "acknowledged: box is not answering");
  // A file changed here after the apply: nothing is settled, and the next bring plans anew.
  write(p.folder / "a.txt", "alpha, edited here");
  EXPECT_EQ(p.bring(), "files changed here after the transfer was applied; retry Bring to choose");
  EXPECT_EQ(p.bring(),
            R"({"written":[],"deleted":[],"refused":[],"kept_mine":[],"waiting":["a.txt"]})");
}

TEST(CopyBring, APackAppliedButNeverRecordedStartsOver) {
  Placed p(Placed::Files{{"a.txt", "alpha"}});
  write(p.copy / "a.txt", "alpha 2");
  // The place's pack was made and its pending record kept, but this side stopped before the
  // download: the record alone is dropped and a fresh bring follows in the same call.
  p.fail_next("copy_part");
  EXPECT_EQ(p.bring(), "box is not answering");
  EXPECT_EQ(read(p.folder / "a.txt"), "alpha");
  EXPECT_EQ(p.bring(),
            R"({"written":["a.txt"],"deleted":[],"refused":[],"kept_mine":[],"waiting":[]})");
  EXPECT_EQ(read(p.folder / "a.txt"), "alpha 2");
}

// The place's settlement answers, fresh and resumed: "ok" is read first when a bring resumes
// and "stale" first when it is new; a stale resume goes on as a fresh bring in the same call,
// a stale fresh one ends there, and a reply that is neither keeps both records for the next
// call.
TEST(CopyBring, ASettlementIsReadOkFirstWhenResumedAndStaleFirstWhenNew) {
  struct Case {
    std::string name;
    Json reply;
    bool resumed;
    std::string answer;
    std::vector<std::string> calls;
    std::size_t records;  // the pending record and the receipt left behind
  };
  const std::string brought =
      R"({"written":["a.txt"],"deleted":[],"refused":[],"kept_mine":[],"waiting":[]})";
  // A stale settlement applied the file here and recorded nothing: it is a change on both sides.
  const std::string waits =
      R"({"written":[],"deleted":[],"refused":[],"kept_mine":[],"waiting":["a.txt"]})";
  const std::string stale = "the remote replica changed before settlement; retry Bring";
  const std::vector<std::string> fresh{"copy_state", "copy_pack", "copy_part", "copy_settle"};
  const std::vector<std::string> resumed{"copy_settle"};
  for (const Case& c : std::vector<Case>{
           {"stale", Json{{"ok", false}, {"stale", true}}, false, stale, fresh, 0},
           {"both", Json{{"ok", true}, {"stale", true}}, false, stale, fresh, 0},
           {"neither", Json{{"ok", false}}, false, "invalid settlement response", fresh, 2},
           {"stale",
            Json{{"ok", false}, {"stale", true}},
            true,
            waits,
            {"copy_settle", "copy_state"},
            0},
           {"both", Json{{"ok", true}, {"stale", true}}, true, brought, resumed, 0},
           {"neither", Json::object(), true, "invalid settlement response", resumed, 2}}) {
    SCOPED_TRACE(c.name + (c.resumed ? ", resumed" : ", fresh"));
    Placed p(Placed::Files{{"a.txt", "alpha"}});
    write(p.copy / "a.txt", "alpha 2");
    if (c.resumed) {
      p.fail_next("copy_settle");
      ASSERT_EQ(p.bring(), "box is not answering");
    }
    {
      std::lock_guard lock(p.link->mutex_);
      p.link->hook = [reply = c.reply, done = false](
                         std::string_view m,
                         Json&) mutable -> std::optional<vok_interact::Result<Json>> {
        if (done || m != "copy_settle") return std::nullopt;
        done = true;
        return reply;
      };
    }
    p.calls();
    EXPECT_EQ(p.bring(), c.answer);
    EXPECT_EQ(p.calls(), c.calls);
    const auto& records = p.here.x().engine->store()->records();
    auto pending = records.list("copy_bring_pending", std::nullopt);
    auto receipts = records.list("copy_receipt", std::nullopt);
    ASSERT_TRUE(pending && receipts);
    EXPECT_EQ(pending->size() + receipts->size(), c.records);
    // Kept records are settled by the next call.
    if (c.records > 0) {
      EXPECT_EQ(p.bring(), brought);
    }
  }
}

// The records a bring leaves when the place's pack or its own record cannot be used: an epoch
// that is no whole number stores nothing, a stream name that cannot be a file leaves the pending
// record for the next call to drop, a pending record whose epoch does not read is an obsolete
// plan, and a pack whose receipt is here already is settled without downloading it again.
TEST(CopyBring, APackOrAPendingRecordThatCannotBeUsedLeavesTheRecordsItSays) {
  Placed p(Placed::Files{{"a.txt", "alpha"}});
  write(p.copy / "a.txt", "alpha 2");
  const auto& records = p.here.x().engine->store()->records();
  const auto count = [&records](std::string_view kind) {
    auto listed = records.list(kind, std::nullopt);
    return listed ? listed->size() : std::size_t{99};
  };
  const auto pack_answers = [&p](Json answer) {
    std::lock_guard lock(p.link->mutex_);
    p.link->hook = [answer](std::string_view m,
                            Json&) -> std::optional<vok_interact::Result<Json>> {
      if (m != "copy_pack") return std::nullopt;
      return answer;
    };
  };
  for (const Json& epoch : {Json(-1), Json(1.5), Json("1"), Json()}) {
    pack_answers(Json{{"stream", "abcdefgh"}, {"epoch", epoch}, {"manifest", Json::object()}});
    EXPECT_EQ(p.bring(), "the remote transfer plan has no replica epoch") << epoch.dump();
    EXPECT_EQ(count("copy_bring_pending"), 0U) << epoch.dump();
  }
  for (const std::string& stream :
       std::vector<std::string>{"abcdefg", std::string(65, 'a'), "../../abcdefgh"}) {
    pack_answers(Json{{"stream", stream}, {"epoch", 1}, {"manifest", Json::object()}});
    EXPECT_EQ(p.bring(), "a stream id is 8 to 64 letters, digits or `-`") << stream;
    EXPECT_EQ(count("copy_bring_pending"), 1U) << stream;
  }
  {
    std::lock_guard lock(p.link->mutex_);
    p.link->hook = nullptr;
  }
  EXPECT_EQ(read(p.folder / "a.txt"), "alpha");
  // Applied here, not settled there; then its pending record's epoch no longer reads.
  p.fail_next("copy_settle");
  EXPECT_EQ(p.bring(), "box is not answering");
  const std::string key = *copy::copy_key(p.here.x().followed_links(), "box", p.project.id.str());
  auto pending = records.get("copy_bring_pending", key);
  ASSERT_TRUE(pending && *pending);
  Json obsolete = **pending;
  obsolete["epoch"] = -1;
  ASSERT_TRUE(records.put("copy_bring_pending", key, key, obsolete));
  EXPECT_EQ(p.bring(), "the interrupted transfer used an obsolete plan; retry Bring");
  EXPECT_EQ(count("copy_bring_pending") + count("copy_receipt"), 0U);

  // A pack applied, its receipt kept and its pending record gone: asked again for the same
  // paths (the applied one now changed on both sides, taken as theirs), the place names the
  // same stream, whose receipt is here, so it is settled without a download.
  write(p.copy / "b.txt", "beta");
  p.fail_next("copy_settle");
  EXPECT_EQ(p.bring(), "box is not answering");
  ASSERT_TRUE(records.remove("copy_bring_pending", key));
  ASSERT_EQ(count("copy_receipt"), 1U);
  p.calls();
  EXPECT_EQ(
      p.bring({{"b.txt", "theirs"}}),
      R"({"written":["b.txt"],"deleted":[],"refused":[],"kept_mine":[],"waiting":["a.txt"]})");
  EXPECT_EQ(p.calls(), (std::vector<std::string>{"copy_state", "copy_pack", "copy_settle"}));
  EXPECT_EQ(count("copy_bring_pending") + count("copy_receipt"), 0U);
}

// The open files of this process that are `target`.
std::size_t opened(const fs::path& target) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link;
    if (fs::read_symlink(e.path(), link) == target) ++n;
  }
  return n;
}

// A download whose stream file cannot be synced to disk (here a device that cannot be) fails
// with its reason, the pending record kept, and lets its file go.
TEST(CopyBring, ADownloadThatCannotBeSyncedFailsAndClosesItsFile) {
  Placed p(Placed::Files{{"a.txt", "alpha"}});
  write(p.copy / "a.txt", "alpha 2");
  const std::string stream = "abcdefgh12345678";
  {
    std::lock_guard lock(p.link->mutex_);
    p.link->hook = [stream](std::string_view m,
                            Json&) -> std::optional<vok_interact::Result<Json>> {
      if (m == "copy_pack")
        return Json{{"stream", stream}, {"epoch", 1}, {"manifest", Json::object()}};
      if (m == "copy_part") return Json{{"data", "YWxwaGEgMg=="}, {"done", true}};
      return std::nullopt;
    };
  }
  const fs::path uploads = p.here.x().engine->store()->root() / "uploads";
  fs::create_directories(uploads);
  const fs::path file = uploads / ("copy-" + stream + ".tar");
  fs::create_symlink("/dev/zero", file);
  const std::size_t before = opened("/dev/zero");
  EXPECT_EQ(p.bring(), "cannot write " + file.string() + ": Invalid argument");
  EXPECT_EQ(opened("/dev/zero"), before);
  auto pending = p.here.x().engine->store()->records().list("copy_bring_pending", std::nullopt);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 1U);
}

TEST(CopyBring, AFileDeletedOnBothSidesIsForgottenOnBoth) {
  Placed p(Placed::Files{{"a.txt", "alpha"}, {"gone.txt", "soon gone"}});
  fs::remove(p.copy / "gone.txt");
  fs::remove(p.folder / "gone.txt");
  EXPECT_EQ(p.preview(), R"({"count":1,"changes":{"changed":[],"added":[],"deleted":["gone.txt"],)"
                         R"("modes":[],"bytes":0},"both":[],"too_big":false,"epoch":1})");
  // Nothing here to delete: the deletion is agreed, not a change that stays.
  EXPECT_EQ(p.bring(), R"({"written":[],"deleted":[],"refused":[],"kept_mine":[],"waiting":[]})");
  EXPECT_EQ(p.preview(), R"({"count":0,"changes":{"changed":[],"added":[],"deleted":[],)"
                         R"("modes":[],"bytes":0},"both":[],"too_big":false,"epoch":2})");
  CancelToken cancel;
  auto sent = copying::copy_send(p.here.x(), "box", p.project, false, cancel);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, (Json{{"sent", 0}, {"kept_back", Json::array()}}));
}

TEST(CopyBring, TheHeldChatsMethodsReachThePreviewAndTheBring) {
  Placed p(Placed::Files{{"a.txt", "alpha"}, {"both.txt", "one"}});
  ASSERT_TRUE(vok_interact::held::keep(*p.here.x().engine, p.held));
  write(p.copy / "a.txt", "alpha 2");
  write(p.copy / "both.txt", "one, there");
  write(p.folder / "both.txt", "one, here");
  // The chat's summary counted its changes at the end of a turn, before the last file changed.
  p.here.x().held().with_live([](auto& live) { live["s-held"].changes = 1; });
  const auto counted = [&p] { return held::held_summary(p.here.x(), p.held)["changes"]; };
  const Json session{{"session", "s-held"}};
  auto preview = call_host(*p.here.host, "place_changes", session);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ((*preview)["count"], 2);
  EXPECT_EQ((*preview)["both"], (Json{"both.txt"}));
  EXPECT_EQ(counted(), 2);
  // Choices read as a map of texts; anything else is no choice.
  EXPECT_EQ(answer_of(*p.here.host, "place_bring",
                      Json{{"session", "s-held"}, {"choices", {{"both.txt", 1}}}}),
            R"({"written":["a.txt"],"deleted":[],"refused":[],"kept_mine":[],)"
            R"("waiting":["both.txt"]})");
  EXPECT_EQ(counted(), 1);
  // A choice other than "theirs" and "mine" leaves the path out of every list, the count of
  // what waits for a choice among them: the bring counts what it answers, and asks nothing more.
  EXPECT_EQ(answer_of(*p.here.host, "place_bring",
                      Json{{"session", "s-held"}, {"choices", {{"both.txt", "later"}}}}),
            R"({"written":[],"deleted":[],"refused":[],"kept_mine":[],"waiting":[]})");
  EXPECT_EQ(counted(), 0);
  EXPECT_EQ(read(p.folder / "both.txt"), "one, here");
  EXPECT_EQ(answer_of(*p.here.host, "place_bring",
                      Json{{"session", "s-held"}, {"choices", {{"both.txt", "theirs"}}}}),
            R"({"written":["both.txt"],"deleted":[],"refused":[],"kept_mine":[],"waiting":[]})");
  EXPECT_EQ(read(p.folder / "both.txt"), "one, there");
  // Everything came back: the summary offers nothing more.
  EXPECT_EQ(counted(), 0);
  // No held chat of that session: the route declines and nothing here answers it.
  EXPECT_EQ(answer_of(*p.here.host, "place_changes", Json{{"session", "s-other"}}),
            "unknown method `place_changes`");
  EXPECT_EQ(answer_of(*p.here.host, "place_bring", Json::object()), "unknown method `place_bring`");
}

TEST(CopyBring, APlaceThatCannotBeUsedIsNamedWithItsReason) {
  struct Case {
    std::optional<links::State> state;
    std::string reason;
  };
  for (const Case& c :
       std::vector<Case>{{links::State::Refused, "box signed this computer out: set it up again"},
                         {links::State::TooOld, "box runs an older version that cannot hold chats"},
                         {links::State::Starting, "box is not answering"},
                         {links::State::Down, "box is not answering"},
                         {std::nullopt, "box is not set up here"},
                         {links::State::Ok, ""}}) {
    vok_interact::held::HeldChat chat;
    chat.place = "box";
    class Stated final : public links::Link {
     public:
      explicit Stated(links::State s) : state_(s) {}
      std::string id() const override { return "box"; }
      links::State state() const override { return state_; }
      vok_interact::Result<std::vector<vok_interact::attention::Item>> items() const override {
        return std::vector<vok_interact::attention::Item>{};
      }
      vok_interact::Result<Json> call(std::string_view, Json) const override { return Json(); }

     private:
      links::State state_;
    };
    std::vector<std::shared_ptr<const links::Link>> set;
    if (c.state) set.push_back(std::make_shared<Stated>(*c.state));
    const links::Links followed(std::move(set));
    EXPECT_EQ(held::unreachable(followed, chat).value_or(""), c.reason);
  }
}

}  // namespace
}  // namespace vok_host::testing::copy_bring_e2e
