// Listings with a damaged row: every listing a person or an agent reads leaves the row that
// does not decode out, names it in a log line, and lists the rest.
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vok_os/log.hpp"
#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_store;
using namespace vok_test;

// Used as a scope only: no project record with this id is stored. The "projects" case makes its
// own projects.
constexpr std::string_view kProject = "p";

// A call must have produced something to appear in `list_with_work_prefix`, so an artifact id is
// made from the bytes of the work name. Without it the prefix listing would be empty before any
// damage.
vok_core::Invocation call(std::string_view work) {
  auto inv = vok_core::Invocation::create("t.read", vok_core::RiskTier::Read, Value::object());
  inv.work = std::string(work);
  inv.produced.push_back(vok_core::ArtifactId::of_bytes(work));
  return inv;
}

// The given id becomes the card's invocation id, which the damaging SQL selects on and the log
// line must name.
vok_core::research::EvidenceCard card(std::string id) {
  return vok_core::research::EvidenceCard::create(vok_core::InvocationId(std::move(id)), "t.read",
                                                  true, "read");
}

// One kind of listing under test. `fill` only returns its SQL; the loop at the end runs it, so
// storing the rows and damaging one stay separate steps. `count` runs after the damage.
struct Case {
  std::string name;
  // Stores three rows and gives the SQL that damages the second.
  std::function<std::string(const Store&)> fill;
  // The number of rows the listing gives.
  std::function<std::size_t(const Store&)> count;
  std::string logged;  // what the log line names
};

TEST(Listings, ADamagedRowIsLeftOutByNameAndTheRestListed) {
  const auto damage = [](std::string_view table, std::string_view where) {
    // Doubled braces are how fmt writes a single one, so the stored text is {"broken with neither
    // the string nor the object closed. For example, damage("events", "seq=2") gives UPDATE events
    // SET json='{"broken' WHERE seq=2.
    return fmt::format("UPDATE {} SET json='{{\"broken' WHERE {}", table, where);
  };
  const std::vector<Case> cases = {
      {"projects",
       [&](const Store& s) {
         // The project's id comes from `create`, so the id of b has to be noted while the rows are
         // stored.
         std::string middle;
         for (const char* name : {"a", "b", "c"}) {
           auto p = vok_core::Project::create(name, "t");
           if (std::string_view(name) == "b") middle = p.id.str();
           EXPECT_TRUE(s.projects().put(p));
         }
         return damage("projects", fmt::format("id='{}'", middle));
       },
       [](const Store& s) { return s.projects().list().value().size(); }, "the project "},
      {"artifacts",
       [&](const Store& s) {
         for (const char* name : {"a", "b", "c"})
           EXPECT_TRUE(s.projects().put_artifact(
               kProject, vok_core::Artifact::create(vok_core::ArtifactId::of_bytes(name),
                                                    vok_core::ArtifactKind::Fixed::Text, name, 1,
                                                    vok_core::Provenance{})));
         // The artifact's name has its own column, which still finds the row whatever its JSON
         // holds.
         return damage("artifacts", "name='b'");
       },
       [](const Store& s) { return s.projects().list_artifacts(kProject).value().size(); },
       "the artifact "},
      {"invocations",
       [&](const Store& s) {
         // Three different work names let the SQL pick out the middle call by its text, while all
         // of them share the prefix "w/".
         for (const char* work : {"w/a", "w/b", "w/c"})
           EXPECT_TRUE(s.invocations().create(kProject, call(work)));
         // JSON the queries can look into, but not an invocation.
         return std::string(
             "UPDATE invocations SET json='{\"work\":\"w/b\",\"produced\":[\"x\"]}' "
             "WHERE json LIKE '%w/b%'");
       },
       [](const Store& s) {
         // The three listings of calls alike.
         const auto all = s.invocations().list(kProject).value().size();
         // The limit of 10 is above the three rows, so a smaller count can only come from the row
         // that was left out, not from a cut-off.
         EXPECT_EQ(s.invocations().list_with_work_prefix(kProject, "w/", 10).value().size(), all);
         return all;
       },
       "the invocation "},
      {"calls of one work item",
       [&](const Store& s) {
         // These calls share one work name, so no text tells them apart and the row number has to.
         // In a new database the second insert has rowid 2.
         for (int i = 0; i < 3; ++i) EXPECT_TRUE(s.invocations().create(kProject, call("w")));
         // The JSON stays valid and keeps its work name, so a query on that name can still match
         // the row; it is the decoding into an invocation that fails.
         return std::string("UPDATE invocations SET json='{\"work\":\"w\"}' WHERE rowid=2");
       },
       [](const Store& s) { return s.invocations().list_of_work(kProject, "w").value().size(); },
       "the invocation "},
      {"evidence cards",
       [&](const Store& s) {
         for (const char* id : {"i1", "i2", "i3"})
           EXPECT_TRUE(s.research().put_card(kProject, card(id)));
         return damage("evidence_cards", "invocation_id='i2'");
       },
       [](const Store& s) { return s.research().list_cards(kProject).value().size(); },
       "the evidence card of the call i2"},
      {"turns",
       [&](const Store& s) {
         EXPECT_TRUE(s.sessions().create("c", kProject, Value{{"id", "c"}, {"turn_count", 3}}));
         for (std::uint32_t i = 0; i < 3; ++i)
           EXPECT_TRUE(s.sessions().put_turn("c", i, Value{{"index", i}, {"input", "q"}}));
         // Turns are numbered from 0, so idx 1 is the second of three, and the log line names it
         // as turn 1.
         return damage("session_turns", "idx=1");
       },
       [](const Store& s) {
         // Three ways of listing turns must all leave out the same one. Two are checked here and
         // the third is returned for the common check.
         EXPECT_EQ(s.sessions().list_turn_texts("c", 10).value().size(), 2u);
         EXPECT_EQ(s.sessions().list_turns_before("c", std::nullopt, 10).value().size(), 2u);
         return s.sessions().list_turns("c", std::nullopt).value().size();
       },
       "the turn 1 of the conversation c"},
      {"typed records",
       [&](const Store& s) {
         for (const char* id : {"r1", "r2", "r3"})
           EXPECT_TRUE(s.records().put("note", id, kProject, Value{{"state", "open"}}));
         return damage("records", "id='r2'");
       },
       [](const Store& s) {
         // Listing over all scopes and listing one project must both pass over the damaged record.
         EXPECT_EQ(s.records().list("note", std::nullopt).value().size(), 2u);
         return s.records().list("note", kProject).value().size();
       },
       "the note record r2"},
      {"events",
       [&](const Store& s) {
         for (int i = 0; i < 3; ++i) EXPECT_TRUE(s.records().append_event("feed", Value{{"n", i}}));
         // Events, unlike turns, are numbered from 1 in a new store, so the second has seq 2.
         return damage("events", "seq=2");
       },
       [](const Store& s) { return s.records().list_events("feed", 0, 10).value().size(); },
       "the event 2 of the stream feed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case keeps the fixed numbers in the SQL true: rowid 2 and seq 2 are the
    // second row only in tables nobody has written to before.
    TempDir dir;
    const Store s = open_store(dir.path());
    const std::string sql = c.fill(s);
    // `run_sql` gives back an empty text when the statement succeeded, so an SQL mistake stops the
    // test here instead of looking like a listing fault.
    ASSERT_EQ(run_sql(dir.path() / "meta.db", sql), "");
    // The capture begins after storing and damaging, so a matching line comes from the listing
    // itself.
    vok_os::log::Capture capture;
    EXPECT_EQ(c.count(s), 2u);
    // One event has to satisfy all three conditions together: level warn, the row's name, and the
    // words that say it was left out. Some cases list more than once and may log the row
    // repeatedly; one match is enough.
    bool named = false;
    for (const auto& e : capture.events())
      named = named || (e.level == vok_os::log::Level::warn &&
                        e.message.find(c.logged) != std::string::npos &&
                        e.message.find("does not read and was left out") != std::string::npos);
    EXPECT_TRUE(named) << c.logged;
  }
}

}  // namespace
