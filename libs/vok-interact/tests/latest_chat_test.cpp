// The chat a start or a change of project takes up again (Vok::latest_session with the rule of
// the person's chats, `person_chat`): the newest one the rule keeps, however many conversations
// of automation runs are newer, also in a store written before those conversations were marked.
// Each case checks the answer against the rule asked of every conversation in the listing's
// order, which is what choosing meant before the store passed over the runs' conversations.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../vok-sdk/tests/sdk_fixtures.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_interact/interaction/listings.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_interact::interaction {
namespace {

namespace json = vok_core::json;
namespace board = vok_orchestrate::board;
using vok_runtime::session::SessionRecord;
using vok_store::SessionMark;

// What each written conversation is, as the orchestrator and the window write them.
enum class Chat {
  plain,   // New chat before its first message
  bound,   // New chat bound to the work its first message made (no task, no run)
  tasked,  // a conversation of work that tasks carry out
  run,     // the conversation of an automation run, bound to the run's work item
};

struct Case {
  const char* name;
  std::vector<Chat> written;          // oldest first
  std::optional<std::size_t> chosen;  // the index in `written` of the chat taken up
  bool older = false;                 // written by a version that did not mark the runs' chats
};

std::vector<Chat> runs(std::size_t n) {
  return std::vector<Chat>(n, Chat::run);
}

std::vector<Chat> operator+(std::vector<Chat> a, const std::vector<Chat>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

vok_sdk::Vok open(const std::filesystem::path& root) {
  return VOK_MUST(vok_sdk::testing::builder()
                      .store_root(root)
                      .provider(std::make_shared<vok_sdk::testing::Recorded>("[]"))
                      .critic(false)
                      .build());
}

// Writes one conversation of `kind` (with its work item) and answers its id.
std::string write(const vok_sdk::Vok& vok, const vok_core::ProjectId& project, Chat kind,
                  bool older) {
  if (kind == Chat::plain) return VOK_MUST(vok.start_session(project)).record.id.str();
  const auto& store = *vok.engine()->store();
  auto done = store.records().transact(
      project.str(),
      [&](vok_store::records::RecordTransaction& tx) -> vok_store::StoreResult<std::string> {
        board::WorkItem item = board::WorkItem::make(project.str(), "b-1", "user", "Weekly digest");
        SessionRecord made =
            SessionRecord::empty(vok_core::SessionId::create(), project,
                                 vok_runtime::session::CarryPolicy{}, std::nullopt);
        made.title = item.title;
        made.work_item = item.id;
        const bool marked = kind == Chat::run && !older;
        VOK_TRY(tx.create_session(made.id.str(), VOK_MUST(json::to_value(made)),
                                  marked ? SessionMark::automation_run : SessionMark::none));
        item.conversation = made.id.str();
        if (kind == Chat::tasked) item.tasks.push_back("t-00000001");
        if (kind == Chat::run) item.run = "run-" + made.id.str();
        VOK_TRY(tx.insert_record(board::kWorkKind, item.id, VOK_MUST(json::to_value(item))));
        return made.id.str();
      });
  return VOK_MUST(std::move(done));
}

// The rule asked of every conversation of the project, newest first.
std::optional<std::string> by_listing(const vok_sdk::Vok& vok, const vok_core::ProjectId& project) {
  const auto& engine = *vok.engine();
  for (const auto& r : VOK_MUST(vok_runtime::session::list(engine, project)))
    if (person_chat(*engine.store(), r)) return r.id.str();
  return std::nullopt;
}

TEST(LatestChat, TheNewestOfThePersonsChatsPastEveryNewerRunConversation) {
  const Case cases[] = {
      {"many newer runs",
       std::vector{Chat::plain} + runs(100) + std::vector{Chat::bound} + runs(200), 101},
      {"no runs", {Chat::plain, Chat::bound, Chat::plain, Chat::tasked}, 2},
      {"only runs", runs(60), std::nullopt},
      {"none at all", {}, std::nullopt},
      {"runs between other work",
       std::vector{Chat::plain, Chat::tasked} + runs(30) + std::vector{Chat::tasked} + runs(30), 0},
      {"older store, many newer runs",
       std::vector{Chat::plain, Chat::bound, Chat::tasked} + runs(150), 1, true},
      {"older store, only runs", runs(40), std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vok_test::TempDir root;
    std::vector<std::string> ids;
    std::optional<vok_core::ProjectId> project;
    {
      auto vok = open(root.path());
      project = VOK_MUST(vok.create_project("demo", "a demo project")).id;
      for (Chat kind : c.written) ids.push_back(write(vok, *project, kind, c.older));
    }
    if (c.older) {
      ASSERT_EQ(vok_test::run_sql(root.path() / "meta.db",
                                  "DROP INDEX sessions_chats_by_time; "
                                  "DROP INDEX sessions_chats_by_project; "
                                  "ALTER TABLE sessions DROP COLUMN run_item"),
                "");
    }
    auto vok = open(root.path());  // an older store is brought forward here
    const auto latest = VOK_MUST(vok.latest_session(*project, &person_chat));
    const std::optional<std::string> chosen =
        latest ? std::optional(latest->record.id.str()) : std::nullopt;
    EXPECT_EQ(chosen, by_listing(vok, *project));
    EXPECT_EQ(chosen, c.chosen ? std::optional(ids[*c.chosen]) : std::nullopt);
  }
}

}  // namespace
}  // namespace vok_interact::interaction
