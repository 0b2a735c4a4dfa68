// The feed events' records: every kind's members in order, and the one emitter that writes
// invalid UTF-8 as U+FFFD instead of dropping the member that held it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "../src/event_shapes.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/written.hpp"
#include "vok_host/events.hpp"

namespace vok_host {
namespace {

using Json = nlohmann::ordered_json;

TEST(Events, EveryKindIsDeclaredOnceWithItsMembersInOrder) {
  std::set<std::string_view> kinds;
  for (const auto& k : events::kinds()) EXPECT_TRUE(kinds.insert(k.kind).second) << k.kind;
  EXPECT_EQ(kinds.size(), 20U);
  const auto members = [](std::string_view kind) {
    for (const auto& k : events::kinds())
      if (k.kind == kind) return std::vector<std::string>(k.members.begin(), k.members.end());
    return std::vector<std::string>{"(no such kind)"};
  };
  EXPECT_EQ(members("turn_finished"),
            (std::vector<std::string>{"session", "ok", "cancelled", "error", "answer", "steps",
                                      "undelivered", "summary"}));
  EXPECT_EQ(members("approval"),
            (std::vector<std::string>{"id", "request", "line", "title", "choices", "session",
                                      "chat", "project"}));
  EXPECT_EQ(members("attention"), std::vector<std::string>{});
  EXPECT_EQ(members("ext"), (std::vector<std::string>{"name", "payload"}));
  EXPECT_EQ(members("proc"), (std::vector<std::string>{"session", "ref", "event", "here"}));
  // Output, its end and the end of routes write what they carry of the rest.
  EXPECT_EQ(members("term"), (std::vector<std::string>{"session", "ref"}));
  EXPECT_EQ(members("orch"), (std::vector<std::string>{"event", "line", "tone", "activity"}));
  EXPECT_EQ(members("post"), (std::vector<std::string>{"session", "post"}));
  EXPECT_EQ(members("orch_text"), (std::vector<std::string>{"project", "task", "agent", "text"}));
  EXPECT_EQ(members("tool_output"), (std::vector<std::string>{"session", "call", "text"}));
  for (const auto& k : events::kinds())
    EXPECT_EQ(k.numbered, k.kind != "tool_output" && k.kind != "orch_text") << k.kind;
  EXPECT_EQ(members("orch_lagged"), std::vector<std::string>{"missed"});
  // Written only when it names a conversation.
  EXPECT_EQ(members("sessions"), std::vector<std::string>{});
  EXPECT_EQ(events::event_of(events::SessionsChanged{.session = "agent:p:ana"}),
            (Json{{"kind", "sessions"}, {"session", "agent:p:ana"}}));
  // The members written only when they hold something are declared too, apart from the others.
  const auto optional = [](std::string_view kind) {
    for (const auto& k : events::kinds())
      if (k.kind == kind) return std::vector<std::string>(k.optional.begin(), k.optional.end());
    return std::vector<std::string>{"(no such kind)"};
  };
  EXPECT_EQ(optional("sessions"), std::vector<std::string>{"session"});
  EXPECT_EQ(optional("orch"), (std::vector<std::string>{"session", "ref"}));
  // A turn whose thread failed has no credit notice, footer, index, result or time.
  EXPECT_EQ(optional("turn_finished"),
            (std::vector<std::string>{"out_of_credit", "footer", "index", "result", "elapsed_ms"}));
  events::Orch watched;
  watched.session = "s-1";
  watched.ref = vok_core::resource::ResourceRef{};
  const Json event = events::event_of(watched);
  std::vector<std::string> written;
  for (const auto& [key, _] : event.items()) written.push_back(key);
  EXPECT_EQ(written, (std::vector<std::string>{"kind", "event", "line", "tone", "activity",
                                               "session", "ref"}));
}

// Each kind's record as the page reads it: named, every member typed in table order, a value
// written as null when absent typed with null, one left out when empty optional, and a JSON
// member typed as the page reads it (only a handler's payload stays unknown).
TEST(Events, EveryKindDeclaresItsRecordWithTypedMembers) {
  const auto typed = [](std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& k : events::event_shapes())
      if (k.kind == kind)
        for (const auto& m : k.members)
          out.push_back(std::string(m.name) + (m.optional ? "?: " : ": ") + std::string(m.type));
    return out;
  };
  EXPECT_EQ(typed("turn_finished"),
            (std::vector<std::string>{
                "session: string", "ok: boolean", "cancelled: boolean", "error: string | null",
                "out_of_credit?: OutOfCredit | null", "answer: string", "steps: number",
                "footer?: string[]", "index?: number | null", "result?: boolean",
                "elapsed_ms?: number", "undelivered: string[]", "summary: Summary | null"}));
  EXPECT_EQ(typed("term"),
            (std::vector<std::string>{"session: string", "ref: ResourceRef", "generation?: string",
                                      "cursor?: number", "data?: string", "exit?: boolean",
                                      "_client_owner?: string | null"}));
  EXPECT_EQ(typed("approval_closed"), std::vector<std::string>{"id: number | string"});
  std::set<std::string_view> records;
  ASSERT_EQ(events::event_shapes().size(), events::kinds().size());
  for (std::size_t i = 0; i < events::kinds().size(); ++i) {
    const auto& k = events::kinds()[i];
    const auto& shape = events::event_shapes()[i];
    EXPECT_EQ(shape.kind, k.kind);
    EXPECT_TRUE(shape.record.ends_with("Event") && records.insert(shape.record).second) << k.kind;
    std::vector<std::string_view> names;
    for (const auto& m : shape.members) {
      names.push_back(m.name);
      EXPECT_EQ(m.optional, std::ranges::find(k.optional, m.name) != k.optional.end()) << m.name;
      if (k.kind != "ext") {
        EXPECT_EQ(m.type.find("unknown"), std::string_view::npos) << m.name;
      }
    }
    // The members always written in their order, and every one written only at times.
    std::vector<std::string_view> always;
    for (const auto name : names)
      if (std::ranges::find(k.optional, name) == k.optional.end()) always.push_back(name);
    EXPECT_EQ(always, std::vector<std::string_view>(k.members.begin(), k.members.end())) << k.kind;
    EXPECT_EQ(names.size(), k.members.size() + k.optional.size()) << k.kind;
  }
}

TEST(Events, TheEmitterWritesTheKindFirstAndEveryMemberEvenWhenEmpty) {
  EXPECT_EQ(events::event_of(events::TurnStarted{.input = "hi", .session = "s"}).dump(),
            R"({"kind":"turn_started","input":"hi","session":"s"})");
  EXPECT_EQ(events::event_of(events::ApprovalClosed{.id = "q1"}).dump(),
            R"({"kind":"approval_closed","id":"q1"})");
  EXPECT_EQ(events::event_of(events::AttentionChanged{}).dump(), R"({"kind":"attention"})");
  events::TurnFinished crashed;
  crashed.session = "s";
  crashed.error = "The turn stopped unexpectedly: x";
  EXPECT_EQ(events::event_of(crashed).dump(),
            R"({"kind":"turn_finished","session":"s","ok":false,"cancelled":false,)"
            R"("error":"The turn stopped unexpectedly: x","out_of_credit":null,"answer":"",)"
            R"("steps":0,"footer":[],"index":null,"result":false,"elapsed_ms":0,)"
            R"("undelivered":[],"summary":null})");
}

// A member that holds a byte which is no UTF-8 keeps its place, the byte replaced.
TEST(Events, InvalidUtf8IsReplacedAndNoMemberIsDropped) {
  const std::string bad =
      "a\xff"
      "b";
  const std::string replaced =
      "a\xef\xbf\xbd"
      "b";
  struct Case {
    Json event;
    std::string member;
    Json expected;
  };
  const Case cases[] = {
      {events::event_of(events::TurnStarted{.input = bad, .session = "s"}), "input",
       Json(replaced)},
      {events::event_of(
           events::FilesChanged{.project = "p", .paths = {bad}, .session = "s", .ref = Json()}),
       "paths", Json::array({replaced})},
      {events::event_of(events::SummaryChanged{.summary = Json{{"title", bad}}}), "summary",
       Json{{"title", replaced}}},
      {events::event_of(events::Ext{.name = "n", .payload = Json::array({bad})}), "payload",
       Json::array({replaced})},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.event.contains(c.member))
        << c.event.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(c.event[c.member], c.expected) << c.member;
  }
}

// An "orch" event's text, as a long listing writes it, is the text of the emitter's value:
// the same members in the same order, invalid UTF-8 replaced, the members held only when set,
// an event already written copied in as it is; appended after what the text already holds.
TEST(Events, AnOrchEventWrittenAsTextIsTheTextOfItsValue) {
  const std::string bad =
      "a\xff"
      "b";
  events::Orch plain;
  plain.event = Json{{"type", "message"}, {"text", "hi"}};
  plain.line = "message ana → bo: hi";
  plain.tone = "normal";
  events::Orch odd;
  odd.event = Json{{"text", bad}};
  odd.line = bad;
  odd.activity = Json{{"text", bad}};
  events::Orch watched;
  watched.session = "s-1";
  watched.ref = vok_core::resource::ResourceRef{};
  events::Orch logged;
  logged.event = vok_core::json::written(R"({"seq":7,"at_ms":1, "text":"as logged"})");
  logged.line = "as logged";
  for (const events::Orch* e : {&plain, &odd, &watched, &logged}) {
    std::string text = "[";
    events::append_event_text(text, *e);
    EXPECT_EQ(text, "[" + vok_core::json::dump(events::event_of(*e)));
  }
  EXPECT_NE(vok_core::json::dump(events::event_of(logged)).find(R"( "text":"as logged")"),
            std::string::npos);
}

}  // namespace
}  // namespace vok_host
