// The items of the client views and their value helpers, from tables of sources: each field's
// fallback, the key order, the times.
#include <gtest/gtest.h>

#include "../src/client/items.hpp"

namespace vok_host::client {
namespace {

Value parse(const char* text) {
  return Value::parse(text);
}

TEST(ClientItems, TimesAndIdsAsTexts) {
  // The argument is milliseconds since 1970 in UTC. The fraction is written only when there is
  // one, without its closing zeros: 1230 is 1 s and 230 ms, so `.23`, while 1001 keeps its leading
  // zeros as `.001`.
  EXPECT_EQ(rfc3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339(1500), "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(rfc3339(1230), "1970-01-01T00:00:01.23Z");
  EXPECT_EQ(rfc3339(1001), "1970-01-01T00:00:01.001Z");
  EXPECT_EQ(rfc3339(253402300799999), "9999-12-31T23:59:59.999Z");
  // One millisecond past the end of year 9999 would need a five-digit year, so the epoch is given
  // instead.
  EXPECT_EQ(rfc3339(253402300800000), "1970-01-01T00:00:00Z");
  EXPECT_EQ(decimal(0), "0");
  // The largest unsigned 64-bit number: passing through a signed type would change it.
  EXPECT_EQ(decimal(18446744073709551615u), "18446744073709551615");
  EXPECT_EQ(text_id(Value("abc")), "abc");
  EXPECT_EQ(text_id(Value(7)), "7");
  // A text passes through without quotes and a number becomes its digits, but a missing id becomes
  // the word `null`, not an empty text.
  EXPECT_EQ(text_id(Value()), "null");
}

TEST(ClientItems, ChatItemsTakeTheirFallbacks) {
  struct Case {
    const char* session;
    const char* item;
  };
  // An empty title counts as missing, yet a single space is kept. The id may stand at the top or
  // under `session`, the project in `project_name` or in `project.name`. Participants that are not
  // a list become null.
  const Case cases[] = {
      {R"({"id":"s1","title":"","project_name":"Home","updated_at":"2025-01-01T00:00:00Z",)"
       R"("participants":["a"]})",
       R"({"id":"s1","title":"New chat","project":"Home","computer":"This computer",)"
       R"("updatedAt":"2025-01-01T00:00:00Z","preview":"","participants":["a"],"unread":false})"},
      {R"({"session":{"id":"s2"},"title":" ","project":{"name":"P"},"participants":"x"})",
       R"({"id":"s2","title":" ","project":"P","computer":"This computer",)"
       R"("updatedAt":"1970-01-01T00:00:00Z","preview":"","participants":null,"unread":false})"},
      {R"({})",
       R"({"id":"","title":"New chat","project":"VOK","computer":"This computer",)"
       R"("updatedAt":"1970-01-01T00:00:00Z","preview":"","participants":null,"unread":false})"},
  };
  // The dumped text is compared, so the order of the keys is held as well as their values.
  for (const auto& c : cases) EXPECT_EQ(chat_item(parse(c.session)).dump(), c.item) << c.session;
}

TEST(ClientItems, QuestionsResultsAndRunningChats) {
  // The numeric id 4 comes out as the text "4". The empty second choice becomes a destructive
  // `deny`, so a choice that names no decision cannot turn into a permission.
  EXPECT_EQ(
      attention_item(
          parse(R"({"id":4,"title":"Write x","request":"r","agent":"ana",)"
                R"("project":"p","choices":[{"decision":"allow_once","label":"Allow"},{}]})"))
          .dump(),
      R"({"id":"4","kind":"approval","title":"Write x","detail":"r","teammate":"ana","project":"p",)"
      R"("computer":"This computer","choices":[{"id":"allow_once","label":"Allow","systemImage":null,)"
      R"("destructive":false},{"id":"deny","label":"Choose","systemImage":null,"destructive":true}]})");
  // A `line` that is there wins over `request` even when empty, unlike the chat title, where empty
  // means missing.
  EXPECT_EQ(attention_item(parse(R"({"line":"","request":"r"})"))["detail"], "");
  EXPECT_EQ(attention_item(parse(R"({})")).dump(),
            R"({"id":"null","kind":"approval","title":"VOK needs your answer",)"
            R"("detail":"Review this request.","teammate":"VOK","project":"VOK",)"
            R"("computer":"This computer","choices":[]})");
  EXPECT_EQ(
      result_item(parse(R"({"id":"finished/t/9","at_ms":1500,"line":"done","place":"P"})")).dump(),
      R"({"id":"finished/t/9","title":"Result","project":"P","createdAt":)"
      R"("1970-01-01T00:00:01.5Z","kind":"text","byteCount":null,"previewText":"done",)"
      R"("downloadPath":null})");
  // A time that is negative or not a whole number gives the epoch, not an error.
  for (const char* bad : {R"({"at_ms":-5})", R"({"at_ms":1.5})"})
    EXPECT_EQ(result_item(parse(bad))["createdAt"], "1970-01-01T00:00:00Z") << bad;
  // Without a session the id is the bare prefix and `chatId` is empty; the empty title falls back
  // to `Working`.
  EXPECT_EQ(working_item(parse(R"({"title":""})")).dump(),
            R"({"id":"working-","title":"Working","step":"Working","teammate":"VOK",)"
            R"("computer":"This computer","elapsedSeconds":0,"phase":"working","chatId":""})");
  EXPECT_EQ(working_item(parse(R"({"session":"s","title":"T","input":"hi"})"))["chatId"], "s");
}

TEST(ClientItems, AgentsTheirThreadsAndTheirTaskSteps) {
  ClientAgent agent;
  agent.record.name = "ana";
  agent.record.spec.role = "writer";
  // The creation is set later than the update on purpose: the item must show 2000 ms, not the
  // earlier 1000.
  agent.record.created_ms = 2000;
  agent.record.updated_ms = 1000;
  agent.project.id = vok_core::ProjectId(std::string("p1"));
  agent.project.name = "Home";
  EXPECT_EQ(agent_item(agent).dump(),
            R"({"id":"agent:p1:ana","title":"ana","project":"Home","computer":"This computer",)"
            R"("updatedAt":"1970-01-01T00:00:02Z","preview":"writer","participants":["ana"],)"
            R"("unread":false,"agent":{"name":"ana","role":"writer"}})");
  vok_orchestrate::threads::AgentThread thread;
  thread.id = "t1";
  thread.title = "Plans";
  // Second 3 at an offset of one hour is written in local time, 01:00:03+01:00, which is still the
  // same instant.
  thread.updated_at =
      vok_core::time::DateTime{.unix_seconds = 3, .nanos = 0, .offset_seconds = 3600};
  const auto item = thread_item(agent, thread);
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["id"], "t1");
  EXPECT_EQ((*item)["updatedAt"], "1970-01-01T01:00:03+01:00");
  EXPECT_EQ((*item)["preview"], "Plans");
  // An offset of a whole day has no RFC 3339 form, so the thread gives no item at all.
  thread.updated_at.offset_seconds = 86400;
  EXPECT_FALSE(thread_item(agent, thread));

  using vok_orchestrate::record::TaskState;
  vok_orchestrate::record::TaskRecord task;
  struct Case {
    TaskState state;
    std::optional<std::string> result;
    std::optional<std::string> error;
    const char* step;
  };
  // The type is spelt out because nested braces alone give the loop no element type. A result that
  // is there but empty is shown as it is; only an absent one gives `Done`.
  for (const Case& c : std::initializer_list<Case>{
           {TaskState::Pending, {}, {}, "Waiting to start"},
           {TaskState::Queued, {}, {}, "Waiting to start"},
           {TaskState::Running, {}, {}, "Working"},
           {TaskState::Waiting, {}, {}, "Waiting"},
           {TaskState::Suspended, {}, {}, "Paused"},
           {TaskState::Done, {}, {}, "Done"},
           {TaskState::Done, "", {}, ""},
           {TaskState::Done, "42", {}, "42"},
           {TaskState::Failed, {}, {}, "Could not finish"},
           {TaskState::Failed, {}, "boom", "boom"},
           {TaskState::Cancelled, {}, {}, "Stopped"},
       }) {
    // The one record serves all the cases, so state, result and error are each set anew and
    // nothing carries over from the case before.
    task.state = c.state;
    task.result = c.result;
    task.error = c.error;
    EXPECT_EQ(task_step(task), c.step);
  }
}

}  // namespace
}  // namespace vok_host::client
