// The host's JSON views: the manifest from the page description, the bounded artifact view,
// the files-changed events, the held-working row, the orchestrator event row and the listing
// orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "../../src/params.hpp"
#include "host_fixture.hpp"
#include "vok_host/views.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_store/store.hpp"

namespace vok_host::testing {
namespace {

using vok_os::sync::CancelToken;

// The manifest is compared as a whole for a default host, then member by member for a host with
// its own accent, theme and logo. Without a logo the icon list is empty rather than absent.
TEST(HostViews, TheManifestTakesTheAccentAndLogoOfThePage) {
  {
    // The inner scope destroys the default host before the customised one below is built.
    HostFixture f({step("Noted.")});
    EXPECT_EQ(f.host->manifest("Vok"),
              Json::parse(R"({"name":"Vok","short_name":"Vok","start_url":"/","scope":"/",
                "display":"standalone","theme_color":"#ffffff","background_color":"#ffffff",
                "icons":[]})"));
  }
  HostSetup setup;
  setup.ui.accent = "#c0ffee";
  setup.ui.theme = Theme::dark;
  setup.ui.logo = "ext/logo.svg";
  HostFixture f({step("Noted.")}, std::move(setup));
  const Json m = f.host->manifest("Studio");
  EXPECT_EQ(m["theme_color"], "#c0ffee");
  // Only the accent carries over: the background stays white although the setup asks for the dark
  // theme.
  EXPECT_EQ(m["background_color"], "#ffffff");
  EXPECT_EQ(m["icons"], Json::parse(R"([{"src":"ext/logo.svg","sizes":"any"}])"));
  // A title that is not UTF-8 is repaired, so the manifest can still be written.
  const Json odd = f.host->manifest(
      "St\xE9"
      "dio");
  // Serialising is the step where invalid UTF-8 would throw, so the dump itself is asserted before
  // the text is compared.
  std::string written;
  ASSERT_NO_THROW(written = odd.dump());
  // The stray byte E9 becomes U+FFFD, written EF BF BD in UTF-8. The literals are split because
  // "d" is a hex digit: joined, the escape would swallow it and no longer fit in a char.
  EXPECT_EQ(odd["name"],
            "St\xEF\xBF\xBD"
            "dio");
  EXPECT_EQ(odd["short_name"], odd["name"]);
}

// Each test gets a fresh host, so artifacts put by one test are not seen by the next. put() fills
// the project that view() then reads from.
class ArtifactView : public ::testing::Test {
 protected:
  // The bytes go into the blob store first, because the artifact record is created from the blob
  // id that comes back. The record is then filed under the project, which lets a lookup by name
  // find it. The returned id is the full one, so a test can also cut a prefix from it.
  std::string put(std::string_view name, const std::string& bytes) {
    const auto& store = *f.x().engine->store();
    auto id = store.blobs().put(bytes);
    EXPECT_TRUE(id);
    auto artifact = vok_core::Artifact::create(*id, vok_core::artifact::ArtifactKind::Fixed::Text,
                                               std::string(name), bytes.size(),
                                               vok_core::artifact::Ingested{std::string(name)});
    EXPECT_TRUE(store.projects().put_artifact(project(), artifact));
    return id->str();
  }
  std::string project() { return f.x().picture().project()->id.str(); }
  // Folds success and failure into one string, so a table case can expect either JSON or an error
  // chain. The "artifact" member is dropped because it describes the record, not the slice.
  // Comparing dumped text also pins the order of the members.
  std::string view(std::string_view reference, Json params) {
    auto r = f.views().artifact_in(project(), reference, params::read(kArtifactSliceInput, params));
    if (!r) return r.error().chain();
    Json out = *r;
    out.erase("artifact");
    return out.dump();
  }

  HostFixture f{{step("Noted.")}};
};

TEST_F(ArtifactView, AnswersTheSliceAskedForWithinItsBounds) {
  const std::string id = put("notes.txt", "hello world");
  // The explicit length is needed because the data holds a zero byte; built from the literal
  // alone, the string would end after the first byte.
  put("bytes.bin", std::string("\xff\x00\x41", 3));
  struct Case {
    std::string reference;
    Json params;
    std::string answer;
  };
  // A reference may be a name, a full id or the start of an id. An offset past the end is pulled
  // back to the total, so 50 of 11 answers offset 11 and length 0. A negative offset gives 0, and
  // a length that is not a number counts as not given, hence all 11 bytes for "2". An explicit
  // length of 0 is honoured and yields empty strings, not null. Bytes that are not UTF-8 have null
  // text and come with hex even when it was not asked for.
  for (
      const auto& [reference, params, answer] : std::vector<Case>{
          {"notes.txt", Json::object(),
           R"({"offset":0,"length":11,"total":11,"text":"hello world","hex":null})"},
          {id.substr(0, 10),
           {{"offset", 6}, {"length", 3}},
           R"({"offset":6,"length":3,"total":11,"text":"wor","hex":null})"},
          {id, {{"offset", 50}}, R"({"offset":11,"length":0,"total":11,"text":"","hex":null})"},
          {"notes.txt",
           {{"offset", -4}, {"length", "2"}, {"hex", true}},
           R"({"offset":0,"length":11,"total":11,"text":"hello world","hex":"68656c6c6f20776f726c64"})"},
          {"notes.txt",
           {{"length", 0}, {"hex", true}},
           R"({"offset":0,"length":0,"total":11,"text":"","hex":""})"},
          {"bytes.bin", Json::object(),
           R"({"offset":0,"length":3,"total":3,"text":null,"hex":"ff0041"})"},
          {"missing.txt", Json::object(), "artifact not found"},
      })
    EXPECT_EQ(view(reference, params), answer) << reference << " " << params.dump();
  // Read directly rather than through view(), which strips the member checked here. Looking up by
  // name must lead back to the id put() returned.
  auto whole = f.views().artifact_in(project(), "notes.txt",
                                     params::read(kArtifactSliceInput, Json::object()));
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)["artifact"]["id"], id);
  EXPECT_EQ((*whole)["artifact"]["name"], "notes.txt");
}

TEST_F(ArtifactView, ReadsAtMostOneMebibyteAndAQuarterByDefault) {
  // The size lies above both limits, so each cut is visible while the total still reports all
  // 1,200,000 bytes.
  put("big.txt", std::string(1'200'000, 'a'));
  auto most = f.views().artifact_in(project(), "big.txt",
                                    params::read(kArtifactSliceInput, Json{{"length", 5'000'000}}));
  ASSERT_TRUE(most);
  EXPECT_EQ((*most)["length"], 1'048'576U);
  EXPECT_EQ((*most)["total"], 1'200'000U);
  auto plain = f.views().artifact_in(project(), "big.txt",
                                     params::read(kArtifactSliceInput, Json::object()));
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["length"], 262'144U);
  // Only 10 bytes remain after offset 1,199,990, so the slice ends with the data, well short of
  // the default length.
  auto tail = f.views().artifact_in(project(), "big.txt",
                                    params::read(kArtifactSliceInput, Json{{"offset", 1'199'990}}));
  ASSERT_TRUE(tail);
  EXPECT_EQ((*tail)["text"], std::string(10, 'a'));
}

// A chat without a hold is a normal outcome, answered with an empty optional.
TEST(HostViews, AChatNoLongerHeldHasNoWorkingRow) {
  HostFixture f({step("Noted.")});
  EXPECT_FALSE(f.views().held_working_row("not-held", "hi"));
}

TEST(HostViews, AHeldChatsWorkingRowKeepsEveryMemberWithItsTextRepaired) {
  HostFixture f({step("Noted.")});
  // The row takes its title, project and place from this hold, while the input comes from the call
  // below.
  VOK_MUST(vok_interact::held::keep(*f.x().engine, vok_interact::held::HeldChat{.session = "held-1",
                                                                                .place = "desk",
                                                                                .runtime = "r1",
                                                                                .project = "p1",
                                                                                .title = "Plans"}));
  const auto row = f.views().held_working_row("held-1", "caf\xE9 now");
  ASSERT_TRUE(row);
  std::string written;
  ASSERT_NO_THROW(written = row->dump());
  // The runtime is part of the hold but not of the row. Comparing the text fixes the member order
  // too.
  EXPECT_EQ(written,
            "{\"session\":\"held-1\",\"title\":\"Plans\",\"project\":\"p1\","
            "\"input\":\"caf\xEF\xBF\xBD now\",\"place\":\"desk\"}");
}

// The location always says project p1 and the kind always says File, whatever the subscription
// made with it is for.
vok_core::resource::ResourceRef file_ref(std::string session, std::string id) {
  return {.location = {.runtime = "here", .project = "p1", .session = std::move(session)},
          .kind = vok_core::resource::ResourceKind::File,
          .id = std::move(id),
          .authority = {}};
}

TEST(HostViews, ChangedFilesReachEachWatchingChatOnceWithItsClosestSubscription) {
  using vok_core::resource::ResourceKind;
  HostFixture f({step("Noted.")});
  Host& host = *f.host;
  auto& subscribers = resources(host).subscribers();
  // Only "all" and "both" should hear of a.txt and b.txt in p1. "both" matches twice, by wildcard
  // and by exact path, and must get one event carrying the exact reference. The last two
  // references still say p1 and File, so those chats stay silent only if matching goes by the
  // arguments given to subscribe().
  subscribers.subscribe(ResourceKind::File, "p1", "*", file_ref("all", "*"));
  subscribers.subscribe(ResourceKind::File, "p1", "*", file_ref("both", "*"));
  subscribers.subscribe(ResourceKind::File, "p1", "b.txt", file_ref("both", "b.txt"));
  subscribers.subscribe(ResourceKind::File, "p1", "c.txt", file_ref("other-path", "c.txt"));
  subscribers.subscribe(ResourceKind::File, "p2", "*", file_ref("other-project", "*"));
  subscribers.subscribe(ResourceKind::Terminal, "p1", "*", file_ref("terminal", "*"));

  Subscriber s(host);
  const std::vector<std::string> paths{"a.txt", "b.txt"};
  resources(host).files_changed("p1", paths);
  const auto events = s.wait_for_kind("files_changed", 2);
  std::map<std::string, Json> by_session;
  // Other kinds of event may be mixed in, so they are filtered out. A second event for the same
  // session would merely overwrite the first here; the count at the end of the test is what
  // exposes duplicates.
  for (const auto& e : events)
    if (e["kind"] == "files_changed") by_session[e["session"]] = e;
  ASSERT_EQ(by_session.size(), 2U);
  EXPECT_EQ(by_session["all"]["paths"], Json::array({"a.txt", "b.txt"}));
  EXPECT_EQ(by_session["all"]["project"], "p1");
  EXPECT_EQ(by_session["all"]["ref"]["id"], "*");
  EXPECT_EQ(by_session["both"]["ref"]["id"], "b.txt");
  EXPECT_EQ(by_session["both"]["ref"]["location"]["session"], "both");

  // A chat that went watches nothing any more; a change nobody watches sends nothing.
  subscribers.remove_session("all");
  subscribers.remove_session("both");
  resources(host).files_changed("p1", paths);
  resources(host).files_changed("p3", paths);
  // Silence cannot be waited for, so a new watcher makes a third change produce an event that ends
  // the wait. Anything wrongly sent for the two changes before it would then show up in the count.
  subscribers.subscribe(ResourceKind::File, "p1", "a.txt", file_ref("last", "a.txt"));
  resources(host).files_changed("p1", paths);
  const auto after = s.wait([](const std::vector<Json>& seen) {
    return std::ranges::any_of(seen, [](const Json& e) { return e["session"] == "last"; });
  });
  // The three are "all" and "both" from the first change and "last" from the third.
  EXPECT_EQ(
      std::ranges::count_if(after, [](const Json& e) { return e["kind"] == "files_changed"; }), 3);
}

// The event type decides which member names the agent. A message takes "from" even when "agent" is
// present, and a type without such a member, or an event with no type, gives null instead of
// falling back to "agent".
TEST(HostViews, AnOrchestratorEventRowNamesTheAgentItsKindNames) {
  const views::EventLine said{.line = "said something", .tone = "muted"};
  struct Case {
    Json event;
    Json agent;
  };
  const std::vector<Case> cases{
      {{{"type", "agent_spawned"}, {"agent", "scout"}, {"seq", 4}, {"at_ms", 10}}, "scout"},
      {{{"type", "message"}, {"from", "lead"}, {"agent", "x"}}, "lead"},
      {{{"type", "delegated"}, {"from_agent", "lead"}}, "lead"},
      {{{"type", "task_created"}, {"owner", "planner"}}, "planner"},
      {{{"type", "unscheduled"}, {"agent", "scout"}}, nullptr},
      {{{"type", "scheduled"}}, nullptr},
      {{{"agent", "scout"}}, nullptr},
  };
  for (const auto& c : cases) {
    const auto row = views::orchestrator_event_row(c.event, said);
    ASSERT_TRUE(row) << c.event.dump();
    EXPECT_EQ((*row)["agent"], c.agent) << c.event.dump();
    // The event is embedded unchanged, so nothing is lost when the agent is null.
    EXPECT_EQ((*row)["event"], c.event);
  }
  const auto row = views::orchestrator_event_row(cases[0].event, said);
  EXPECT_EQ(row->dump(),
            R"({"seq":4,"at_ms":10,"agent":"scout","line":"said something","tone":"muted",)"
            R"("event":{"type":"agent_spawned","agent":"scout","seq":4,"at_ms":10}})");
  // Without wording there is no row at all, even for an event whose agent is known.
  EXPECT_FALSE(views::orchestrator_event_row(cases[0].event, std::nullopt));

  // Wording whose text is not UTF-8 is repaired, so the row can still be written.
  const auto repaired = views::orchestrator_event_row(
      cases[0].event, views::EventLine{.line = "caf\xE9 said", .tone = "muted"});
  ASSERT_TRUE(repaired);
  std::string written;
  ASSERT_NO_THROW(written = repaired->dump());
  EXPECT_EQ((*repaired)["line"], "caf\xEF\xBF\xBD said");
}

// Both orders must be stable: entries with equal or unusable times keep the order they came in.
TEST(HostViews, ListingsPutTheNewestFirstAndKeepTiesInOrder) {
  std::vector<Json> groups{{{"n", 1}, {"updated_ms", 5}}, {{"n", 2}},
                           {{"n", 3}, {"updated_ms", 9}}, {{"n", 4}, {"updated_ms", -1}},
                           {{"n", 5}, {"updated_ms", 5}}, {{"n", 6}, {"updated_ms", "9"}}};
  views::newest_by_updated_ms(groups);
  std::vector<int> order;
  for (const auto& g : groups) order.push_back(g["n"]);
  // The 9 leads, then the two 5s as 1, 5. A missing time, -1 and the string "9" all rank equal at
  // the end, so they stay as 2, 4, 6; were -1 ranked below a missing time, 4 would come last.
  EXPECT_EQ(order, (std::vector<int>{3, 1, 5, 2, 4, 6}));

  // These times are text in one fixed UTC format, for which alphabetical order is also time order.
  // The number 7 is not text and ranks with the missing time, after all dated chats.
  std::vector<Json> chats{{{"n", 1}, {"updated_at", "2026-01-02T00:00:00Z"}},
                          {{"n", 2}, {"updated_at", 7}},
                          {{"n", 3}, {"updated_at", "2026-03-01T00:00:00Z"}},
                          {{"n", 4}},
                          {{"n", 5}, {"updated_at", "2026-01-02T00:00:00Z"}}};
  views::newest_by_updated_at(chats);
  // The vector is reused, so the group numbers must go before the chat numbers are collected.
  order.clear();
  for (const auto& c : chats) order.push_back(c["n"]);
  EXPECT_EQ(order, (std::vector<int>{3, 1, 5, 2, 4}));
}

}  // namespace
}  // namespace vok_host::testing
