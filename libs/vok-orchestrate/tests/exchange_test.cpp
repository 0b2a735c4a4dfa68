// The exchange between agents read back from the store: requests and their answers or
// failures, messages sent from tasks, in time order, with credentials replaced.
#include "vok_orchestrate/exchange/exchange.hpp"
#include "vok_orchestrate/core/chats.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agents_fixture.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_test/raw_sql.hpp"

namespace vok_orchestrate::exchange {
namespace {

using record::TaskRecord;
using record::TaskState;
using testing::AgentsCore;

TaskRecord exchange_task(std::string id, std::string owner, record::Origin origin, TaskState state,
                         std::uint64_t at, std::optional<std::string> result) {
  TaskRecord t = testing::core_task(std::move(id));
  t.owner = std::move(owner);
  t.origin = std::move(origin);
  t.objective = "ask " + t.id;
  t.state = state;
  t.created_ms = at;
  t.finished_ms = at + 5;
  t.result = std::move(result);
  return t;
}

TEST(Exchange, RequestsAnswersFailuresAndMessagesInTimeOrder) {
  AgentsCore c;
  c.spawn("Ada");
  c.spawn("Bo");
  const auto from_ada = record::Origin::by_agent("Ada", "t-a");
  c.folder.save(exchange_task("t-a", "Ada", record::Origin::external(), TaskState::Running, 1, {}));
  c.folder.save(
      exchange_task("t-1", "Bo", from_ada, TaskState::Done, 10, "  done: sk-ant-api03-abcdefgh "));
  c.folder.save(exchange_task("t-2", "Bo", from_ada, TaskState::Failed, 20, {}));
  c.folder.save(exchange_task("t-3", "Bo", from_ada, TaskState::Cancelled, 30, {}));
  c.folder.save(exchange_task("t-4", "Bo", from_ada, TaskState::Queued, 40, {}));
  c.folder.save(exchange_task("t-self", "Ada", from_ada, TaskState::Done, 50, "mine"));
  ASSERT_TRUE(c.core->chats().send_with_context(core::Letter{"Ada", "Bo", "a note", "t-a"}));
  ASSERT_TRUE(c.core->chats().send_with_context(core::Letter{"person", "Bo", "from outside"}));
  ASSERT_TRUE(c.folder.store->records().put("orch_message", "0-damaged", "p",
                                            vok_core::json::Value::parse(R"({"to":"Bo"})")));

  const auto lines = said(*c.folder.store, "p");
  ASSERT_TRUE(lines) << lines.error().message();
  std::vector<std::string> shown;
  for (const Said& l : *lines)
    shown.push_back(l.author + ">" + l.to + ":" + l.text + (l.failed ? " failed" : "") +
                    (l.pending ? " pending" : "") + " " + l.work.value_or("-"));
  EXPECT_EQ(shown, (std::vector<std::string>{"Ada>Bo:ask t-1 t-1", "Bo>Bo:done: [redacted] t-1",
                                             "Ada>Bo:ask t-2 t-2", "Bo>Bo: failed t-2",
                                             "Ada>Bo:ask t-3 t-3", "Ada>Bo:ask t-4 pending t-4",
                                             "Ada>Bo:a note -"}));
  EXPECT_EQ((*lines)[0].task, "t-a");
  EXPECT_EQ((*lines)[0].at_ms, 10u);
  EXPECT_EQ((*lines)[1].at_ms, 15u);

  const auto agents = known(*c.folder.store, "p");
  ASSERT_TRUE(agents);
  EXPECT_EQ(agents->size(), 2u);
  EXPECT_TRUE(agents->contains("Ada"));
}

// A stored message whose text gives a key twice does not read: it is left out of the exchange,
// whichever of its keys it repeats, and the others are listed.
TEST(Exchange, AStoredMessageThatGivesAKeyTwiceIsLeftOut) {
  for (const char* key : {"text", "from", "to", "task"}) {
    SCOPED_TRACE(key);
    AgentsCore c;
    c.spawn("Ada");
    c.spawn("Bo");
    c.folder.save(
        exchange_task("t-a", "Ada", record::Origin::external(), TaskState::Running, 1, {}));
    ASSERT_TRUE(c.core->chats().send_with_context(core::Letter{"Ada", "Bo", "a note", "t-a"}));
    ASSERT_TRUE(c.core->chats().send_with_context(core::Letter{"Bo", "Ada", "an answer", "t-a"}));
    // The first note's stored text repeats one of its keys with the value it holds.
    const auto rows = vok_test::query(
        c.folder.dir / "meta.db",
        "SELECT id, json_extract(json, '$." + std::string(key) +
            "') FROM records WHERE kind='orch_message' AND json_extract(json, '$.text')='a note'");
    ASSERT_EQ(rows.size(), 2u);
    const std::string member = fmt::format(R"("{}":"{}",)", key, rows[1]);
    ASSERT_EQ(vok_test::run_sql(c.folder.dir / "meta.db", "UPDATE records SET json='{" + member +
                                                              "'||substr(json,2) "
                                                              "WHERE kind='orch_message' AND id='" +
                                                              rows[0] + "'"),
              "");

    const auto lines = said(*c.folder.store, "p");
    ASSERT_TRUE(lines) << lines.error().message();
    std::vector<std::string> shown;
    for (const Said& l : *lines) shown.push_back(l.author + ">" + l.to + ":" + l.text);
    EXPECT_EQ(shown, std::vector<std::string>{"Bo>Ada:an answer"});
  }
}

}  // namespace
}  // namespace vok_orchestrate::exchange
