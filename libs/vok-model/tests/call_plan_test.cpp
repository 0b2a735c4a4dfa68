// The session policy from the environment, digests, token estimates, the call plan and the
// open update of a session lane.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vok_core/json/value.hpp"
#include "vok_model/session/call_plan.hpp"
#include "vok_os/env.hpp"

namespace vok_model::session {
namespace {

// With no description and an empty object as schema, two such tools differ by name alone.
ToolDef tool(std::string name) {
  return ToolDef{std::move(name), "", vok_core::json::Value::object()};
}

Message msg(Role role, std::string text) {
  Message m;
  m.role = role;
  m.content = std::move(text);
  return m;
}

TEST(SessionPolicy, FromEnv) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    SessionPolicy expected;
  };
  // Also the expected result for values that cannot be read: they leave the default in place
  // instead of turning into zero or false.
  const SessionPolicy d;
  auto with = [&](auto f) {
    SessionPolicy p = d;
    f(p);
    return p;
  };
  // Values are trimmed first. Each flag reacts to one spelling: "0" turns reuse off and "1" turns
  // keep_files on, so "00" or "true" change nothing. Numbers may carry a plus sign, and zero is
  // kept as zero. A number too large for its field is dropped, not clamped: 4294967296 is one past
  // the 32-bit maximum and leaves the default.
  const Case cases[] = {
      {"VOK_SESSION_REUSE", "0", with([](auto& p) { p.reuse = false; })},
      {"VOK_SESSION_REUSE", " 0\t", with([](auto& p) { p.reuse = false; })},
      {"VOK_SESSION_REUSE", "00", d},
      {"VOK_SESSION_REUSE", "false", d},
      {"VOK_SESSION_REUSE", "", d},
      {"VOK_SESSION_KEEP_FILES", "1", with([](auto& p) { p.keep_files = true; })},
      {"VOK_SESSION_KEEP_FILES", " 1", with([](auto& p) { p.keep_files = true; })},
      {"VOK_SESSION_KEEP_FILES", "true", d},
      {"VOK_SESSION_KEEP_FILES", "yes", d},
      {"VOK_SESSION_MAX_CONTEXT", "+70000", with([](auto& p) { p.max_context = 70000; })},
      {"VOK_SESSION_MAX_CONTEXT", " 70000 ", with([](auto& p) { p.max_context = 70000; })},
      {"VOK_SESSION_MAX_CONTEXT", "70 000", d},
      {"VOK_SESSION_MAX_CONTEXT", "70,000", d},
      {"VOK_SESSION_MAX_CONTEXT", "-1", d},
      {"VOK_SESSION_MAX_CONTEXT", "4294967296", d},
      {"VOK_SESSION_MAX_CONTEXT", "+", d},
      {"VOK_SESSION_MAX_CONTEXT", "", d},
      {"VOK_SESSION_MAX_CONTEXT", "0", with([](auto& p) { p.max_context = 0; })},
      {"VOK_SESSION_MAX_TURNS", "0", with([](auto& p) { p.max_turns = 0; })},
      {"VOK_SESSION_MAX_TURNS", "4294967295", with([](auto& p) { p.max_turns = 4294967295u; })},
      {"VOK_SESSION_IDLE_S", "18446744073709551615",
       with([](auto& p) { p.idle_s = 18446744073709551615ull; })},
      {"VOK_SESSION_IDLE_S", "18446744073709551616", d},
      {"VOK_SESSION_IDLE_S", "\xff", d},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value.value_or("<unset>"));
    // The variables are passed in as a map, so a row does not depend on the environment of the
    // test process.
    vok_os::env::Vars::Map vars;
    if (c.value) vars.emplace(c.name, *c.value);
    const auto p = SessionPolicy::from(vok_os::env::Vars::of(std::move(vars)));
    EXPECT_EQ(p.reuse, c.expected.reuse);
    EXPECT_EQ(p.max_context, c.expected.max_context);
    EXPECT_EQ(p.max_turns, c.expected.max_turns);
    EXPECT_EQ(p.idle_s, c.expected.idle_s);
    EXPECT_EQ(p.keep_files, c.expected.keep_files);
  }
  // The rows above compare against d itself and would not notice a changed default, so the numeric
  // defaults are pinned here.
  EXPECT_EQ(d.max_context, 64000u);
  EXPECT_EQ(d.max_turns, 100u);
  EXPECT_EQ(d.idle_s, 1800u);
}

// The split is at the first colon and both halves are trimmed, so "ollama:llama3:8b" gives the
// provider "ollama" and the model "llama3:8b" with its own colon intact.
TEST(SplitSpec, Cases) {
  struct Case {
    std::string_view spec;
    std::string_view provider;
    // Empty and absent differ: "codex:" has a model that is the empty string, while "codex"
    // without a colon has none.
    std::optional<std::string_view> model;
  };
  const Case cases[] = {
      {" claude : opus ", "claude", "opus"},
      {"ollama:llama3:8b", "ollama", "llama3:8b"},
      {":opus", "", "opus"},
      {"codex:", "codex", ""},
      {" codex ", "codex", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto s = split_spec(c.spec);
    EXPECT_EQ(s.provider, c.provider) << c.spec;
    EXPECT_EQ(s.model, c.model) << c.spec;
  }
}

TEST(Digest, Fnv1aAndMessages) {
  // Known values of 64-bit FNV-1a; the empty input returns the offset basis. They check the hash
  // on its own, because the expectations below build on it.
  EXPECT_EQ(fnv1a(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a("foobar"), 0x85944171f73967e8ull);

  // The key is the role letter, U+0001, call id, U+0001, name, U+0001, the content.
  EXPECT_EQ(message_digest(msg(Role::User, "hi")), fnv1a("u\x01\x01\x01hi"));
  Message result = msg(Role::Tool, "hi");
  result.tool_call_id = "c1";
  result.name = "files.read";
  // The literal is cut in pieces because a \x escape takes in all hex digits that follow: "\x01c1"
  // would be read as one escape, not as U+0001 and then "c1".
  EXPECT_EQ(message_digest(result), fnv1a("t\x01"
                                          "c1\x01"
                                          "files.read\x01hi"));
  EXPECT_NE(message_digest(msg(Role::User, "hi")), message_digest(msg(Role::Tool, "hi")));

  const auto a = Picture::from_bytes("image/png", "A");
  const auto b = Picture::from_bytes("image/jpeg", "B");
  const Message ab = msg(Role::User, "x").with_pictures({a, b});
  const Message ba = msg(Role::User, "x").with_pictures({b, a});
  EXPECT_NE(message_digest(ab), message_digest(ba));
  // Each picture adds U+0001 and its digest in lower-case hex; the media type takes no part.
  EXPECT_EQ(message_digest(msg(Role::User, "x").with_pictures({a})), fnv1a("u\x01\x01\x01x\x01"
                                                                           "af63fc4c860222ec"));
  EXPECT_EQ(message_digest(msg(Role::User, "x").with_pictures({Picture::from_bytes("a", "A")})),
            message_digest(msg(Role::User, "x").with_pictures({a})));

  // Tool calls take no part.
  Message call = msg(Role::Assistant, "ok");
  call.tool_calls.push_back(ToolCall{"c1", "files.read", {}});
  EXPECT_EQ(message_digest(call), message_digest(msg(Role::Assistant, "ok")));
}

// Each text costs a quarter of its characters, rounded up, and a message adds a fixed 4. For the
// second tool, "files.read" has 10 characters and gives 3, the description has 13 and gives 4, the
// schema text has 17 and gives 5.
TEST(Tokens, Estimates) {
  EXPECT_EQ(tool_tokens(tool("read")), 2u);  // 1 + 0 + 1 ("{}")
  ToolDef t{"files.read", "Reads a file.", vok_core::json::Value::parse(R"({"type":"object"})")};
  EXPECT_EQ(tool_tokens(t), 3u + 4u + 5u);
  EXPECT_EQ(message_tokens(msg(Role::User, "héllo")), 6u);  // characters, not bytes

  Delta d;
  d.messages = {msg(Role::User, "hello")};
  EXPECT_EQ(d.tokens(), 6u);
  // A one-byte picture already costs 1600, which takes the estimate from 6 to 1606.
  d.messages[0].pictures.push_back(Picture::from_bytes("image/png", "P"));
  EXPECT_EQ(d.tokens(), 1606u);

  Delta names;
  names.tool_names = std::vector<std::string>{"read", "write"};  // "read, write": 11 chars
  names.system = "12345";
  // The full tool list of the call costs nothing here. The joined names give 3 and the 5
  // characters of the prompt give 2.
  names.tools = {tool("ignored-in-the-count")};
  EXPECT_EQ(names.tokens(), 3u + 2u);

  const Message ms[] = {msg(Role::User, "abcd"), msg(Role::Assistant, "abcde")};
  const ToolDef ts[] = {tool("read")};
  EXPECT_EQ(prompt_tokens("abcdefghi", ms, ts), 3u + 2u + 5u + 6u);
}

// gtest builds a new fixture for each test, so a test may change its members without affecting the
// next. Inside it the name Plan means this class, which is why the variant is written
// session::Plan.
class Plan : public ::testing::Test {
 protected:
  // A lane whose vendor session holds `held`, told about the tools `tools` with `system`.
  LaneRecord open_lane(std::span<const Message> held, std::string_view system,
                       std::span<const ToolDef> tools) {
    LaneRecord r;
    r.model = "claude:opus";
    r.vendor = "v1";
    // The record holds a digest of the prompt, not its text, so a later call can tell that the
    // prompt changed but not how.
    r.system_digest = fnv1a(system);
    for (const auto& t : tools) {
      r.tools_known.push_back(t.name);
      r.tools_active.push_back(t.name);
    }
    // One digest per held message, in order; plan_call matches the history of a call against them
    // to find what is new.
    for (const auto& m : held) r.seen.push_back(message_digest(m));
    // The base for the limit sums in the tests: one new message of 6 tokens brings it to 106.
    r.context_tokens = 100;
    r.turns = 1;
    return r;
  }

  // EXPECT is used because gtest's ASSERT macros need a function returning void. After a recorded
  // failure First is returned as a filler, since std::get on the wrong alternative would throw.
  static OpenReason open_reason(const session::Plan& p) {
    EXPECT_TRUE(std::holds_alternative<Open>(p));
    return std::holds_alternative<Open>(p) ? std::get<Open>(p).reason : OpenReason::First;
  }

  SessionPolicy policy;
  std::vector<Message> history{msg(Role::User, "one"), msg(Role::Assistant, "two")};
  std::vector<ToolDef> tools{tool("read"), tool("write")};
};

TEST_F(Plan, OpensInTheOrderOfItsChecks) {
  LaneRecord lane = open_lane(history, "sys", tools);
  auto more = history;
  more.push_back(msg(Role::User, "three"));

  SessionPolicy off = policy;
  off.reuse = false;
  EXPECT_EQ(open_reason(plan_call(off, lane, "sys", more, tools)), OpenReason::Disabled);

  LaneRecord closed;
  EXPECT_EQ(open_reason(plan_call(policy, closed, "sys", more, tools)), OpenReason::First);
  closed.reopen = OpenReason::AfterFailure;
  SessionPolicy tight = policy;
  // Both limits are zero, yet the closed lane's own reason wins.
  tight.max_turns = 0;
  tight.max_context = 0;
  EXPECT_EQ(open_reason(plan_call(tight, closed, "sys", more, tools)), OpenReason::AfterFailure);

  // With one turn done and 100 tokens held, both limits are broken; the turn limit is checked
  // before the context.
  EXPECT_EQ(open_reason(plan_call(tight, lane, "sys", more, tools)), OpenReason::TurnLimit);

  // Only an assistant message is new; then the very same call again.
  auto answered = history;
  answered.push_back(msg(Role::Assistant, "three"));
  EXPECT_EQ(open_reason(plan_call(policy, lane, "sys", answered, tools)), OpenReason::NothingNew);
  EXPECT_EQ(open_reason(plan_call(policy, lane, "sys", history, tools)), OpenReason::NothingNew);

  SessionPolicy no_room = policy;
  no_room.max_context = 0;
  EXPECT_EQ(open_reason(plan_call(no_room, lane, "sys", more, tools)), OpenReason::ContextFull);
}

TEST_F(Plan, ResumesWithOnlyWhatTheSessionLacks) {
  const LaneRecord lane = open_lane(history, "sys", tools);
  auto more = history;
  more.push_back(msg(Role::User, "three"));

  const auto same = plan_call(policy, lane, "sys", more, tools);
  // ASSERT ends the test here, because std::get on an Open would throw. The reference d points
  // into same, so same has to outlive it.
  ASSERT_TRUE(std::holds_alternative<Resume>(same));
  const Delta& d = std::get<Resume>(same).delta;
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_EQ(d.messages[0].content, "three");
  EXPECT_TRUE(d.new_tools.empty());
  EXPECT_EQ(d.tools.size(), 2u);
  EXPECT_FALSE(d.system);
  EXPECT_FALSE(d.tool_names);
  EXPECT_EQ(d.tokens(), 6u);

  // Same tools in another order: names but no new tools. A new tool and a new prompt.
  const std::vector<ToolDef> swapped{tool("write"), tool("read")};
  const auto reordered = plan_call(policy, lane, "sys", more, swapped);
  const Delta& r = std::get<Resume>(reordered).delta;
  EXPECT_TRUE(r.new_tools.empty());
  // Order counts: the session knows both tools, but it was given them in another order, so the
  // full list of names goes out again.
  EXPECT_EQ(r.tool_names, (std::vector<std::string>{"write", "read"}));

  const std::vector<ToolDef> grown{tool("read"), tool("write"), tool("shell")};
  const auto changed = plan_call(policy, lane, "", more, grown);
  const Delta& c = std::get<Resume>(changed).delta;
  ASSERT_EQ(c.new_tools.size(), 1u);
  EXPECT_EQ(c.new_tools[0].name, "shell");
  EXPECT_EQ(c.system, "");  // the empty prompt differs from "sys" and is sent whole
  EXPECT_EQ(c.tool_names, (std::vector<std::string>{"read", "write", "shell"}));
}

TEST_F(Plan, ContextLimitIsInclusive) {
  LaneRecord lane = open_lane(history, "sys", tools);
  auto more = history;
  more.push_back(msg(Role::User, "three"));  // 4 + 2 = 6 tokens
  SessionPolicy exact = policy;
  // 100 + 6 = 106 just fits; with 105 the same call opens a new session.
  exact.max_context = 106;
  EXPECT_TRUE(std::holds_alternative<Resume>(plan_call(exact, lane, "sys", more, tools)));
  exact.max_context = 105;
  EXPECT_EQ(open_reason(plan_call(exact, lane, "sys", more, tools)), OpenReason::ContextFull);
  // A context near the 32-bit ceiling does not wrap round into room.
  lane.context_tokens = 4294967295u;
  // The sum stops at the ceiling: 4294967295 + 6 counts as 4294967295, which meets this limit. A
  // wrapped sum would be 5 and would pass the lower limit below too.
  exact.max_context = 4294967295u;
  EXPECT_TRUE(std::holds_alternative<Resume>(plan_call(exact, lane, "sys", more, tools)));
  exact.max_context = 4294967294u;
  EXPECT_EQ(open_reason(plan_call(exact, lane, "sys", more, tools)), OpenReason::ContextFull);
}

// Compares what a session was opened with, the base, to what the call needs, and puts the
// difference in the same kind of Delta as a resume, but without messages.
TEST(OpenUpdate, BringsTheBaseUpToTheCall) {
  const std::vector<ToolDef> base{tool("read"), tool("write")};
  const Delta same = open_update("sys", base, "sys", base);
  EXPECT_TRUE(same.new_tools.empty());
  EXPECT_TRUE(same.messages.empty());
  EXPECT_EQ(same.tools.size(), 2u);
  EXPECT_FALSE(same.system);
  EXPECT_FALSE(same.tool_names);

  const std::vector<ToolDef> call{tool("shell"), tool("read")};
  const Delta moved = open_update("sys", base, "new sys", call);
  ASSERT_EQ(moved.new_tools.size(), 1u);
  EXPECT_EQ(moved.new_tools[0].name, "shell");
  EXPECT_EQ(moved.system, "new sys");
  // "write" is gone from the call; its removal shows in its absence from the full list of names.
  EXPECT_EQ(moved.tool_names, (std::vector<std::string>{"shell", "read"}));
}

}  // namespace
}  // namespace vok_model::session
