// The attention methods on an opened host over its store: the list with its items' JSON,
// opening and clearing an item of this runtime (a question stays until it is answered), the
// saved text whole only to the window's own page, marking a chat's items seen, the calls that
// name a runtime this one does not follow, and the feed's "attention" after each change.
#include <gtest/gtest.h>

#include <algorithm>

#include "host_fixture.hpp"
#include "vok_host/rows.hpp"
#include "vok_interact/attention/attention.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_runtime/session/post.hpp"
#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"

namespace vok_host::testing {
namespace {

namespace record = vok_orchestrate::record;

const vok_server::HostCaller kAttentionPhone{.via = vok_server::HostCaller::Via::server,
                                             .scope = vok_server::CallerScope::device,
                                             .owner = "web:phone",
                                             .device = "Desk \u203a Phone",
                                             .origin = {}};
constexpr std::string_view kSecretInText = "sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789";

struct Waiting {
  HostFixture f{{}};
  std::string project = f.x().picture().project()->id.str();
  std::string chat = shown_session(*f.host);
  std::string question;
  std::string done_id;
  std::string failed_id;

  Waiting() {
    const std::uint64_t now = vok_interact::attention::now_ms();
    record::TaskRecord asking = task("t-ask", "Write the notes");
    asking.state = record::TaskState::Waiting;
    vok_runtime::approval::ApprovalRequest request;
    request.action = "files.write";
    request.summary = "write a file";
    request.input = Json{{"path", "notes.txt"}};
    asking.question = record::Question::ask(request, now - 10);
    question = asking.question->id;
    save(asking);
    finished("t-done", record::TaskState::Done, now - 3000,
             "The notes hold " + std::string(kSecretInText));
    finished("t-fail", record::TaskState::Failed, now - 2000, "disk full");
    done_id = "finished/t-done/" + std::to_string(now - 3000);
    failed_id = "failed/t-fail/" + std::to_string(now - 2000);
  }

  const vok_runtime::engine::Engine& engine() { return *f.x().engine; }
  record::TaskRecord task(std::string id, std::string objective) {
    record::TaskRecord t;
    t.id = std::move(id);
    t.project = project;
    t.owner = "writer";
    t.objective = std::move(objective);
    t.created_ms = 1;
    return t;
  }
  void save(const record::TaskRecord& t) { ASSERT_TRUE(record::save_task(*engine().store(), t)); }
  // A finished task whose result (or failure) was posted into the window's chat.
  void finished(std::string id, record::TaskState state, std::uint64_t at, std::string said) {
    record::TaskRecord t = task(id, "Tidy the " + id);
    t.state = state;
    t.finished_ms = at;
    t.report_to = chat;
    t.reply = true;
    if (state == record::TaskState::Failed) {
      t.error = said;
    } else {
      t.result = said;
    }
    save(t);
    vok_runtime::session::Post post;
    post.from = "writer";
    post.title = t.objective;
    post.text = said;
    post.ok = state == record::TaskState::Done;
    post.work = id;
    ASSERT_TRUE(vok_runtime::session::post(engine(), chat, std::move(post)));
  }
  std::vector<std::string> ids() {
    auto listed = call_host(*f.host, "attention");
    EXPECT_TRUE(listed) << listed.error().message();
    std::vector<std::string> out;
    if (listed)
      for (const auto& item : *listed) out.push_back(item["id"].get<std::string>());
    return out;
  }
  std::size_t attention_events() {
    auto kept = f.host->replay_after(0);
    std::size_t n = 0;
    if (kept)
      for (const auto& e : *kept) n += (*e).value("kind", "") == "attention" ? 1 : 0;
    return n;
  }
};

TEST(HostAttention, ListsTheItemsOfThisRuntime) {
  Waiting w;
  EXPECT_EQ(w.ids(), (std::vector<std::string>{w.question, w.failed_id, w.done_id}));
  auto listed = call_host(*w.f.host, "attention", Json::object(), kAttentionPhone);
  ASSERT_TRUE(listed) << listed.error().message();
  const Json& q = (*listed)[0];
  EXPECT_EQ(keys_of(q), (std::vector<std::string>{"id", "kind", "project", "task", "title", "place",
                                                  "line", "at_ms", "choices"}));
  EXPECT_EQ(q["kind"], "question");
  EXPECT_EQ(q["task"], "t-ask");
  EXPECT_EQ((*listed)[1]["kind"], "failed");
  EXPECT_EQ((*listed)[1]["chat"], w.chat);

  auto all = call_host(*w.f.host, "attention_all", Json::object(), kAttentionPhone);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(keys_of(*all), (std::vector<std::string>{"items", "notes", "away"}));
  EXPECT_EQ((*all)["items"], *listed);
  EXPECT_EQ((*all)["notes"], Json::array());
  EXPECT_EQ((*all)["away"], Json::array());
}

TEST(HostAttention, OpensAndClearsItemsAndAQuestionStays) {
  Waiting w;
  // A question is opened, never cleared.
  auto opened = call_host(*w.f.host, "attention_open", Json{{"id", w.question}});
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ((*opened)["id"], w.question);
  EXPECT_EQ((*opened)["text"], nullptr);
  EXPECT_EQ(answer_of(*w.f.host, "attention_clear", Json{{"id", w.question}}),
            "a question leaves when it is answered");
  EXPECT_EQ(w.attention_events(), 0U);

  // Opening a failure clears it, as clearing does; both answer the item with its text.
  auto failed = call_host(*w.f.host, "attention_open", Json{{"id", w.failed_id}}, kAttentionPhone);
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ((*failed)["kind"], "failed");
  EXPECT_EQ((*failed)["text"], "disk full");
  EXPECT_EQ(keys_of(*failed).back(), "text");
  // Each member is one of the declared record's, in its order, and none it always has is missing.
  const auto& records = vok_host::rows::page_records();
  const auto record = std::ranges::find(records, "OpenedItem", &vok_host::rows::PageRecord::name);
  ASSERT_NE(record, records.end());
  std::vector<std::string> declared;
  for (const auto& m : record->shape())
    if (!m.optional || failed->contains(m.name)) declared.push_back(std::string(m.name));
  EXPECT_EQ(keys_of(*failed), declared);
  EXPECT_EQ(w.attention_events(), 1U);
  EXPECT_EQ(w.ids(), (std::vector<std::string>{w.question, w.done_id}));

  // The window's own page reads the saved text as it was saved.
  auto cleared = call_host(*w.f.host, "attention_clear", Json{{"id", w.done_id}}, kWindow);
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_EQ((*cleared)["text"], *record::get_task(*w.engine().store(), "t-done").value()->result);
  EXPECT_EQ(w.attention_events(), 2U);
  EXPECT_EQ(w.ids(), (std::vector<std::string>{w.question}));

  for (const char* method : {"attention_open", "attention_clear"})
    for (const Json& params : {Json{{"id", w.done_id}}, Json::object(), Json{{"id", 7}}})
      EXPECT_EQ(answer_of(*w.f.host, method, params), "that is no longer waiting")
          << method << params;
  EXPECT_EQ(w.attention_events(), 2U);
}

// A store whose pending work cannot be read tells the phones so: the list's one item for it is
// a notice, a failure of this computer worded with the store's error.
TEST(HostAttention, PendingWorkThatCannotBeReadIsANotice) {
  HostFixture f{{}};
  const auto db = f.root.path() / "meta.db";
  ASSERT_EQ(vok_test::run_sql(db, "ALTER TABLE records RENAME TO records_away"), "");
  const std::vector<Notice> notices = f.notices().list();
  ASSERT_EQ(vok_test::run_sql(db, "ALTER TABLE records_away RENAME TO records"), "");
  const auto it =
      std::ranges::find(notices, std::string(vok_interact::attention::kUnavailableId), &Notice::id);
  ASSERT_NE(it, notices.end());
  EXPECT_EQ(it->title, "This computer");
  EXPECT_NE(it->body.find("records"), std::string::npos) << it->body;
  EXPECT_EQ(it->tag, "work/");
  EXPECT_GT(it->at_ms, 0U);
  EXPECT_FALSE(it->question);
  // Once the store reads again the notice is gone.
  EXPECT_EQ(std::ranges::count(f.notices().list(),
                               std::string(vok_interact::attention::kUnavailableId), &Notice::id),
            0);
}

TEST(HostAttention, ASavedTextLeavesTheOwnersPageScrubbed) {
  Waiting w;
  auto shared = call_host(*w.f.host, "attention_open", Json{{"id", w.done_id}}, kAttentionPhone);
  ASSERT_TRUE(shared) << shared.error().message();
  const std::string text = (*shared)["text"].get<std::string>();
  EXPECT_EQ(text.find(kSecretInText), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("The notes hold ")) << text;
}

TEST(HostAttention, SeenClearsAChatsFinishedWorkOnce) {
  Waiting w;
  EXPECT_EQ(answer_of(*w.f.host, "attention_seen", Json{{"session", "someone-else"}}), "0");
  EXPECT_EQ(w.attention_events(), 0U);
  EXPECT_EQ(answer_of(*w.f.host, "attention_seen", Json{{"session", w.chat}}, kAttentionPhone),
            "2");
  EXPECT_EQ(w.attention_events(), 1U);
  EXPECT_EQ(w.ids(), (std::vector<std::string>{w.question}));
  EXPECT_EQ(answer_of(*w.f.host, "attention_seen", Json{{"session", w.chat}}), "0");
  EXPECT_EQ(w.attention_events(), 1U);
}

// Opening a chat, or the project of the chat the window opens, marks it seen: its results and
// failures leave "Waiting for you", its questions stay; a call that fails marks nothing.
TEST(HostAttention, OpeningAChatOrItsProjectMarksItSeen) {
  struct Case {
    std::string method;
    bool opens;  // whether the call succeeds and shows the chat with the items
  };
  const std::vector<Case> cases{
      {"open_session", true}, {"open_project", true}, {"open_session_missing", false}};
  for (const auto& c : cases) {
    Waiting w;
    ASSERT_TRUE(call_host(*w.f.host, "new_session"));
    EXPECT_EQ(w.ids(), (std::vector<std::string>{w.question, w.failed_id, w.done_id}));
    const std::size_t before = w.attention_events();
    Result<Value> opened = fail("unset");
    if (c.method == "open_session")
      opened = call_host(*w.f.host, "open_session", Json{{"id", w.chat}});
    if (c.method == "open_session_missing")
      opened = call_host(*w.f.host, "open_session", Json{{"id", "no-such-chat"}});
    if (c.method == "open_project") {
      ASSERT_TRUE(call_host(*w.f.host, "open_session", Json{{"id", w.chat}}));
      w.finished("t-late", record::TaskState::Failed, vok_interact::attention::now_ms(), "late");
      ASSERT_EQ(w.ids().size(), 2U);
      opened = call_host(*w.f.host, "open_project", Json{{"id", w.project}});
    }
    EXPECT_EQ(opened.has_value(), c.opens) << c.method;
    if (!c.opens) {
      EXPECT_EQ(w.ids(), (std::vector<std::string>{w.question, w.failed_id, w.done_id}));
      EXPECT_EQ(w.attention_events(), before) << c.method;
      continue;
    }
    EXPECT_EQ(shown_session(*w.f.host), w.chat) << c.method;
    EXPECT_EQ(w.ids(), (std::vector<std::string>{w.question})) << c.method;
    EXPECT_GT(w.attention_events(), before) << c.method;
  }
}

TEST(HostAttention, ARuntimeNotFollowedIsNotLinkedHere) {
  Waiting w;
  const Json allow = "allow_once";
  struct Case {
    std::string method;
    Json params;
    std::string error;
  } cases[] = {
      {"attention_open", Json{{"id", w.done_id}, {"runtime", "desk"}}, "desk is not linked here"},
      {"attention_clear", Json{{"id", w.done_id}, {"runtime", "desk"}}, "desk is not linked here"},
      {"attention_answer", Json{{"id", "q-1"}, {"runtime", "desk"}, {"decision", allow}},
       "desk is not linked here"},
      {"attention_answer", Json{{"id", "q-1"}, {"runtime", ""}, {"decision", allow}},
       " is not linked here"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(answer_of(*w.f.host, c.method, c.params), c.error) << c.method << c.params;
  // A decision that does not read fails first, naming what it read.
  for (const Json& params : {Json{{"id", "q-1"}, {"runtime", "desk"}},
                             Json{{"id", "q-1"}, {"runtime", "desk"}, {"decision", "maybe"}}}) {
    auto r = call_host(*w.f.host, "attention_answer", params);
    ASSERT_FALSE(r) << params;
    EXPECT_NE(r.error().message(), "desk is not linked here") << params;
  }
  // Nothing of this runtime changed.
  EXPECT_EQ(w.ids(), (std::vector<std::string>{w.question, w.failed_id, w.done_id}));
}

// A runtime this one follows: its items, and what it was asked.
class DeskLink final : public vok_interact::links::Link {
 public:
  std::string id() const override { return "desk"; }
  vok_interact::links::State state() const override { return vok_interact::links::State::Ok; }
  vok_interact::Result<std::vector<vok_interact::attention::Item>> items() const override {
    vok_interact::attention::Item item;
    item.id = "q-desk";
    item.project = "p-desk";
    item.title = "Deploy";
    item.place = "site";
    item.line = "may it deploy?";
    item.at_ms = 1;
    return std::vector<vok_interact::attention::Item>{item};
  }
  vok_interact::Result<Json> call(std::string_view method, Json params) const override {
    std::lock_guard held(mutex_);
    calls_.push_back(std::string(method) + " " + params.dump());
    if (method == "attention_open") return Json{{"id", "q-desk"}, {"text", "there"}};
    return Json{{"ignored", true}};
  }
  std::vector<std::string> calls() const {
    std::lock_guard held(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

TEST(HostAttention, ItemsOfAFollowedRuntimeAreReachedThroughItsLink) {
  auto desk = std::make_shared<DeskLink>();
  HostFixture f({}, {}, {}, true, [&](vok_interact::interaction::Interaction& ix) {
    ix.window().links = std::make_shared<const vok_interact::links::Links>(
        std::vector<std::shared_ptr<const vok_interact::links::Link>>{desk});
  });
  auto all = call_host(*f.host, "attention_all");
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ((*all)["items"].size(), 1U) << all->dump();
  EXPECT_EQ((*all)["items"][0]["runtime"], "desk");
  EXPECT_EQ((*all)["items"][0]["place"], "desk \u00b7 site");
  // The local list holds this runtime's items only.
  EXPECT_EQ(answer_of(*f.host, "attention"), "[]");

  // Opening answers the runtime's own answer; clearing answers {}; an answer goes to its
  // "approve" with the decision as given.
  EXPECT_EQ(answer_of(*f.host, "attention_open", Json{{"id", "q-desk"}, {"runtime", "desk"}}),
            R"({"id":"q-desk","text":"there"})");
  EXPECT_EQ(answer_of(*f.host, "attention_clear", Json{{"id", "q-desk"}, {"runtime", "desk"}}),
            "{}");
  EXPECT_EQ(answer_of(*f.host, "attention_answer",
                      Json{{"id", "q-desk"}, {"runtime", "desk"}, {"decision", "allow_once"}}),
            R"({"ok":true})");
  // A decision that does not read never reaches the runtime.
  EXPECT_FALSE(call_host(*f.host, "attention_answer",
                         Json{{"id", "q-desk"}, {"runtime", "desk"}, {"decision", "maybe"}}));
  EXPECT_EQ(desk->calls(), (std::vector<std::string>{
                               R"(attention_open {"id":"q-desk"})",
                               R"(attention_clear {"id":"q-desk"})",
                               R"(approve {"id":"q-desk","decision":"allow_once"})",
                           }));
}

}  // namespace
}  // namespace vok_host::testing
