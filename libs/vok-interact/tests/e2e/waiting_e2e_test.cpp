// "Waiting for you" over a real store and a real orchestrator: a question a task's turn asks
// through the orchestrator's approver, results and failures posted into chats across two
// projects, the 7-day window and the 14-day marks under an injected clock, a record that does
// not read, the join with linked runtimes (fake links), and /waiting typed into the window:
// the list, opening, answering by number, stale numbers and clearing.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "../../../vok-orchestrate/tests/automation_fixture.hpp"
#include "../../../vok-sdk/tests/sdk_fixtures.hpp"
#include "core_orchestrator.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/project.hpp"
#include "vok_interact/attention/attention.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_orchestrate/automation/start.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/on_behalf.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/runs/driver.hpp"
#include "vok_orchestrate/runs/manual.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/approval/preview.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/post.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/approval/channel.hpp"
#include "vok_turn/labels/labels.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::interaction {
namespace {

namespace json = vok_core::json;
namespace orch = vok_orchestrate;
namespace attention = vok_interact::attention;
using attention::Item;
using attention::Kind;
using orch::record::TaskRecord;
using orch::record::TaskState;
using vok_runtime::approval::ApprovalDecision;
using vok_runtime::approval::ApprovalRequest;
using vok_turn::report::Tone;

constexpr std::uint64_t kDay = 86'400'000;
constexpr std::string_view kToken = "sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789";

// The blocks of a report as lines: "title …", "(tone) text", "field label: value", and a
// table's rows as their cells "text/tone" joined by " | " with the row's command.
std::vector<std::string> waiting_lines(const vok_turn::report::Report& report) {
  const auto tone = [](Tone t) {
    auto v = json::to_value(t);
    return v && v->is_string() ? v->get<std::string>() : std::string("?");
  };
  std::vector<std::string> out;
  if (report.title) out.push_back("title " + *report.title);
  for (const auto& block : report.blocks) {
    if (const auto* t = std::get_if<vok_turn::report::blocks::Text>(&block.kind)) {
      out.push_back("(" + tone(t->tone) + ") " + t->text);
    } else if (const auto* f = std::get_if<vok_turn::report::blocks::Fields>(&block.kind)) {
      for (const auto& field : f->fields)
        out.push_back("field " + field.label + ": " + field.value);
    } else if (const auto* tb = std::get_if<vok_turn::report::blocks::TableBlock>(&block.kind)) {
      for (const auto& row : tb->table.rows) {
        std::string line = "row";
        for (const auto& cell : row.cells) line += " | " + cell.text + "/" + tone(cell.tone);
        line += " -> " + row.command.value_or("(none)");
        out.push_back(line);
      }
    }
  }
  return out;
}

ApprovalRequest write_request(std::string preview) {
  ApprovalRequest r;
  r.action = "files.write";
  r.grant_class = "files:write";
  r.risk = vok_core::RiskTier::Mutate;
  r.summary = "write a file";
  r.preview = std::move(preview);
  r.input = json::Value{{"path", "notes.txt"}};
  return r;
}

// A window over a store of its own, with the orchestrator of each project made over a real
// core, and a second project "garden".
struct WaitingWindow {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  std::shared_ptr<CoreGeneralWorkFactory> factory = std::make_shared<CoreGeneralWorkFactory>();
  std::optional<App::Opened> opened;
  orch::core::Handle core;
  std::string project;
  std::string garden;
  std::string chat;

  WaitingWindow() {
    std::ofstream(root.path() / "script.json") << "[]";
    clean.mock_script(root.path() / "script.json");
    App app("VOK");
    app.builder = vok_sdk::Vok::builder().store_root(root.path()).critic(false);
    opened.emplace(VOK_MUST(App::open(std::move(app).with_orchestrate(factory), Start{},
                                      vok_turn::approval::ChannelApprover::channel().first)));
    core = factory->last();
    project = ix().project().id.str();
    chat = ix().session().record.id.str();
    const Project current = ix().project();
    garden = VOK_MUST(ix().projects().add_project("garden", std::nullopt)).id.str();
    // Adding may move the window; it stays on its first project.
    if (ix().project().id != current.id) {
      EXPECT_TRUE(ix().projects().set_project(current));
    }
  }
  ~WaitingWindow() {
    if (core) core->waits().wait_drivers();
  }
  Interaction& ix() { return opened->interaction; }
  const attention::Engine& engine() { return *ix().vok().engine(); }
  const vok_store::Store& store() { return *ix().vok().engine()->store(); }
  std::vector<std::string> run(std::string_view line) {
    return waiting_lines(ix().execute(line).report);
  }

  static TaskRecord task(std::string id, std::string project, std::string objective) {
    TaskRecord t;
    t.id = std::move(id);
    t.project = std::move(project);
    t.owner = "writer";
    t.objective = std::move(objective);
    t.created_ms = 1;
    return t;
  }
  void save(const TaskRecord& t) { ASSERT_TRUE(orch::record::save_task(store(), t)); }
  // A finished task whose result (or failure) was posted into the window's chat.
  void finished(std::string id, std::string project, TaskState state, std::uint64_t at,
                std::optional<std::string> result, bool posted = true) {
    TaskRecord t = task(id, std::move(project), "Tidy the " + id);
    t.state = state;
    t.finished_ms = at;
    t.report_to = chat;
    t.reply = true;
    if (state == TaskState::Failed)
      t.error = std::move(result);
    else
      t.result = std::move(result);
    save(t);
    if (posted) {
      vok_runtime::session::Post post;
      post.from = "writer";
      post.title = t.objective;
      post.text = t.result.value_or("");
      post.ok = state == TaskState::Done;
      post.work = id;
      ASSERT_TRUE(vok_runtime::session::post(engine(), chat, std::move(post)));
    }
  }
};

// A linked runtime as its follower keeps it: state, items, and calls that answer or fail.
class FakeLink final : public links::Link {
 public:
  FakeLink(std::string id, links::State state, std::vector<Item> items)
      : id_(std::move(id)), state_(state), items_(std::move(items)) {}
  std::string id() const override { return id_; }
  links::State state() const override { return state_; }
  Result<std::vector<Item>> items() const override {
    if (broken_items) return std::unexpected(InteractError("timed out"));
    return items_;
  }
  Result<json::Value> call(std::string_view method, json::Value params) const override {
    std::lock_guard held(mutex_);
    calls_.push_back(std::string(method) + " " + json::dump(params));
    if (failing) return std::unexpected(InteractError(id_ + ": connection refused"));
    if (method == "attention_open") return json::Value{{"text", "the whole saved answer"}};
    return json::Value::object();
  }
  std::vector<std::string> calls() const {
    std::lock_guard held(mutex_);
    return calls_;
  }
  bool failing = false;
  bool broken_items = false;

 private:
  std::string id_;
  links::State state_;
  std::vector<Item> items_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

Item linked(std::string id, Kind kind, std::uint64_t at, std::string line) {
  Item item;
  item.id = std::move(id);
  item.kind = kind;
  item.project = "p-far";
  item.title = line;
  item.place = "Far project";
  item.line = std::move(line);
  item.at_ms = at;
  return item;
}

// (kind, id, line, place) of every item, in list order.
std::vector<std::string> rows_of(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& item : items)
    out.push_back(json::to_value(item.kind)->get<std::string>() + " " + item.id + " | " +
                  item.line + " | " + item.place);
  return out;
}

TEST(WaitingE2E, ListsARealQuestionAndThePostedResultsAcrossProjects) {
  WaitingWindow w;
  const std::uint64_t now = attention::now_ms();
  AskingTurn asking(w.core, WaitingWindow::task("t-ask", w.project, "Write the notes"),
                    write_request("write notes.txt"));
  w.finished("t-done", w.project, TaskState::Done, now - 3000,
             std::string("  The notes are tidy.  "));
  w.finished("t-fail", w.garden, TaskState::Failed, now - 2000, std::string("disk full"));
  w.finished("t-quiet", w.project, TaskState::Done, now - 1000, std::string("unposted"), false);
  w.finished("t-cancel", w.project, TaskState::Cancelled, now - 500, std::string("x"));
  TaskRecord delegated = WaitingWindow::task("t-child", w.garden, "A delegated part");
  delegated.state = TaskState::Failed;
  delegated.finished_ms = now - 100;
  delegated.origin = orch::record::Origin::by_agent("lead", "t-ask");
  w.save(delegated);
  TaskRecord own = WaitingWindow::task("t-own", w.garden, "Water the plants");
  own.state = TaskState::Failed;
  own.finished_ms = now - 4000;
  w.save(own);

  const auto items = attention::list_at(w.engine(), vok_turn::labels::Labels(), now);
  ASSERT_EQ(items.size(), 4U);
  const Item& q = items[0];
  EXPECT_EQ(q.kind, Kind::Question);
  EXPECT_EQ(q.id, asking.question);
  EXPECT_EQ(q.task, "t-ask");
  EXPECT_EQ(q.agent, "writer");
  EXPECT_EQ(q.place, "vok \u00b7 writer");
  EXPECT_FALSE(q.choices.empty());
  EXPECT_TRUE(q.line.ends_with(" " + q.title)) << q.line;
  const auto rows = rows_of(items);
  EXPECT_EQ(std::vector<std::string>(rows.begin() + 1, rows.end()),
            (std::vector<std::string>{
                "failed failed/t-fail/" + std::to_string(now - 2000) +
                    " | disk full | garden \u00b7 Untitled",
                "finished finished/t-done/" + std::to_string(now - 3000) +
                    " | The notes are tidy. | vok \u00b7 Untitled",
                "failed failed/t-own/" + std::to_string(now - 4000) +
                    " | Did not finish: Water the plants | garden \u00b7 writer",
            }));

  // The item's JSON, keys in order, reads back as the same item.
  const std::string at = std::to_string(now - 2000);
  const json::Value written = VOK_MUST(json::to_value(items[1]));
  EXPECT_EQ(json::dump(written),
            R"({"id":"failed/t-fail/)" + at + R"(","kind":"failed","project":")" + w.garden +
                R"(","chat":")" + w.chat +
                R"(","task":"t-fail","agent":"writer","title":"Tidy the t-fail",)"
                R"("place":"garden · Untitled","line":"disk full","at_ms":)" +
                at + "}");
  EXPECT_EQ(VOK_MUST(json::from_value<Item>(written)), items[1]);
}

// A task that failed without a reply is named by its title alone, whatever its error says:
// the error is the task's to show.
TEST(WaitingE2E, AFailedTaskWithoutAReplyIsNamedByItsTitle) {
  WaitingWindow w;
  const std::uint64_t now = 100 * kDay;
  const std::vector<std::optional<std::string>> errors = {
      std::nullopt,
      std::string("  \n\t\n"),
      std::string("The model provider refused the request.\nstatus 429\n  at turn 3"),
      std::string("key ") + std::string(kToken) + " was refused",
      std::string(900, 'x'),
  };
  for (std::size_t i = 0; i < errors.size(); ++i) {
    TaskRecord own =
        WaitingWindow::task("t-own-" + std::to_string(i), w.garden, "Water the plants");
    own.state = TaskState::Failed;
    own.finished_ms = now - 1000 - i;
    own.error = errors[i];
    w.save(own);
  }
  const auto items = attention::list_at(w.engine(), vok_turn::labels::Labels(), now);
  ASSERT_EQ(items.size(), errors.size());
  for (std::size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(items[i].task, "t-own-" + std::to_string(i));
    EXPECT_EQ(items[i].line, "Did not finish: Water the plants") << i;
  }
}

TEST(WaitingE2E, ResultsStaySevenDaysAndMarksFourteen) {
  WaitingWindow w;
  const std::uint64_t now = 100 * kDay;
  w.finished("t-edge", w.project, TaskState::Failed, now - 7 * kDay, std::string("edge"));
  w.finished("t-old", w.project, TaskState::Failed, now - 7 * kDay - 1, std::string("old"));
  const vok_turn::labels::Labels labels;
  auto items = attention::list_at(w.engine(), labels, now);
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0].task, "t-edge");

  // Cleared: hidden while its mark lives, and the mark is kept exactly 14 days.
  ASSERT_TRUE(attention::clear_at(w.engine(), items[0], now - 7 * kDay));
  const auto cleared =
      json::dump(*VOK_MUST(w.store().records().get(attention::kClearedKind, items[0].id)));
  EXPECT_EQ(cleared, R"({"id":")" + items[0].id + R"(","at_ms":)" + std::to_string(now - 7 * kDay) +
                         R"(,"by":null})");
  EXPECT_TRUE(attention::list_at(w.engine(), labels, now).empty());
  // A mark past 14 days is deleted on the next gathering, and the item would show again.
  ASSERT_TRUE(attention::clear_at(w.engine(), items[0], now - 14 * kDay - 1));
  EXPECT_EQ(attention::list_at(w.engine(), labels, now).size(), 1U);
  EXPECT_FALSE(VOK_MUST(w.store().records().get(attention::kClearedKind, items[0].id)));
  // A mark without a usable time goes the same way.
  ASSERT_TRUE(w.store().records().put(attention::kClearedKind, items[0].id, w.project,
                                      json::Value{{"id", items[0].id}, {"at_ms", -5}}));
  EXPECT_EQ(attention::list_at(w.engine(), labels, now).size(), 1U);
  EXPECT_FALSE(VOK_MUST(w.store().records().get(attention::kClearedKind, items[0].id)));

  // A question is never cleared.
  Item question = items[0];
  question.kind = Kind::Question;
  EXPECT_EQ(attention::clear_at(w.engine(), question, now).error().message(),
            "a question leaves when it is answered");

  // Notification marks: exactly 14 days old is live, 1 ms more is pruned.
  ASSERT_TRUE(attention::mark_notified_at(w.engine(), "a", now - 14 * kDay));
  ASSERT_TRUE(attention::mark_notified_at(w.engine(), "b", now - 14 * kDay - 1));
  EXPECT_EQ(attention::notified_at(w.engine(), now), (std::set<std::string, std::less<>>{"a"}));
  EXPECT_FALSE(VOK_MUST(w.store().records().get(attention::kNotifiedKind, "b")));
  EXPECT_EQ(json::dump(*VOK_MUST(w.store().records().get(attention::kNotifiedKind, "a"))),
            R"({"id":"a","at_ms":)" + std::to_string(now - 14 * kDay) + "}");

  // Looking at the chat clears its results and failures.
  w.finished("t-two", w.project, TaskState::Done, now - kDay, std::string("two"));
  EXPECT_EQ(attention::seen_chat_at(w.engine(), w.chat, now), 2U);
  EXPECT_TRUE(attention::list_at(w.engine(), labels, now).empty());
  EXPECT_EQ(attention::seen_chat_at(w.engine(), w.chat, now), 0U);
}

// Opening a project shows its newest chat, and resuming a chat shows it: either way the
// results waiting in that chat have been seen.
TEST(WaitingE2E, OpeningAProjectOrResumingAChatMarksItsChatSeen) {
  WaitingWindow w;
  const vok_turn::labels::Labels labels;
  const Project home = w.ix().project();
  w.finished("t-one", w.project, TaskState::Done, attention::now_ms() - 1000, std::string("one"));
  ASSERT_EQ(attention::list(w.engine(), labels).size(), 1U);
  w.run("/project garden");
  ASSERT_EQ(w.ix().project().id.str(), w.garden);
  ASSERT_TRUE(w.ix().projects().open_project(w.project));
  ASSERT_EQ(w.ix().session().record.id.str(), w.chat);
  EXPECT_TRUE(attention::list(w.engine(), labels).empty());

  w.finished("t-two", w.project, TaskState::Failed, attention::now_ms() - 1000, std::string("two"));
  w.run("/project garden");
  ASSERT_EQ(attention::list(w.engine(), labels).size(), 1U);
  w.run("/resume " + w.chat);
  ASSERT_EQ(w.ix().session().record.id.str(), w.chat);
  EXPECT_EQ(w.ix().project().id, home.id);
  EXPECT_TRUE(attention::list(w.engine(), labels).empty());
}

TEST(WaitingE2E, ARecordThatDoesNotReadLeavesTheRestOfTheList) {
  WaitingWindow w;
  const std::uint64_t now = attention::now_ms();
  w.finished("t-done", w.project, TaskState::Done, now - 1000, std::string("kept"));
  // A task record with a question that is no task record at all.
  ASSERT_TRUE(w.store().records().put(orch::record::kTaskKind, "t-bad", w.garden,
                                      json::Value{{"id", "t-bad"}, {"question", "broken"}}));
  const auto items = attention::list_at(w.engine(), vok_turn::labels::Labels(), now);
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0].task, "t-done");

  // An item whose task stops reading after the list was made has no text, and says why.
  ASSERT_TRUE(w.store().records().put(orch::record::kTaskKind, "t-done", w.project,
                                      json::Value{{"id", "t-done"}, {"state", 7}}));
  vok_os::log::Capture log;
  EXPECT_EQ(attention::text(w.engine(), items[0], attention::Reader::Owner), std::nullopt);
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, vok_os::log::Level::error);
  EXPECT_EQ(events[0].message, "could not read retained tasks");
}

TEST(WaitingE2E, NoticesAndSharedTextsAreScrubbedAndTheOwnerReadsItWhole) {
  WaitingWindow w;
  const std::string secret = "export KEY=" + std::string(kToken) + " && " + std::string(300, 'x');
  AskingTurn asking(w.core, WaitingWindow::task("t-ask", w.project, "Write the notes"),
                    write_request(secret));
  const std::uint64_t now = attention::now_ms();
  w.finished("t-done", w.project, TaskState::Done, now - 1000,
             "the key is " + std::string(kToken) + " " + std::string(2000, 'y'));
  const auto items = attention::list_at(w.engine(), vok_turn::labels::Labels(), now);
  ASSERT_EQ(items.size(), 2U);
  for (const Item& item : items) {
    const auto n = attention::notice(item);
    EXPECT_EQ(n.line.find(kToken), std::string::npos) << n.line;
    EXPECT_LE(std::ranges::count_if(n.line, [](char c) { return (c & 0xC0) != 0x80; }), 140)
        << n.line;
  }
  // A line that was not stored here (a linked runtime's, say) is scrubbed and clipped too,
  // and its whole text is the owner's alone.
  Item far = linked("far", Kind::Question, now, secret);
  const auto far_notice = attention::notice(far);
  EXPECT_EQ(far_notice.line.find(kToken), std::string::npos) << far_notice.line;
  EXPECT_TRUE(far_notice.line.ends_with("…")) << far_notice.line;
  EXPECT_EQ(attention::text(w.engine(), far, attention::Reader::Owner), secret);
  const auto far_shared = attention::text(w.engine(), far, attention::Reader::Other);
  ASSERT_TRUE(far_shared);
  EXPECT_EQ(far_shared->find(kToken), std::string::npos);
  EXPECT_NE(far_shared->find(std::string(300, 'x')), std::string::npos);

  const auto q = attention::notice(items[0]);
  EXPECT_TRUE(q.question);
  EXPECT_EQ(q.tag, "question/" + asking.question);
  const auto r = attention::notice(items[1]);
  EXPECT_FALSE(r.question);
  EXPECT_EQ(r.tag, "work/" + w.project);

  // The owner reads the saved result whole, where the line is clipped.
  const auto saved = VOK_MUST(orch::record::get_task(w.store(), "t-done"))->result;
  ASSERT_TRUE(saved);
  EXPECT_GT(saved->size(), 2000U);
  EXPECT_LE(items[1].line.size(), 500U + 2);
  EXPECT_EQ(attention::text(w.engine(), items[1], attention::Reader::Owner), *saved);
  const auto shared = attention::text(w.engine(), items[1], attention::Reader::Other);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->find(kToken), std::string::npos) << *shared;
  EXPECT_EQ(attention::text(w.engine(), items[0], attention::Reader::Owner), std::nullopt);
}

// A call whose key sits past the preview's clip: the listed line and the phones' notice are
// worded from the call with the key taken out first, so no clipped piece of it is left.
TEST(WaitingE2E, AQuestionsLineHoldsNoPieceOfAKeyTheClipCutShort) {
  WaitingWindow w;
  const std::string key = "ghp_" + std::string("Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4zAb7d");
  ASSERT_EQ(key.size(), 40U);
  ApprovalRequest request;
  request.action = "web.fetch";
  request.grant_class = "web:fetch";
  request.risk = vok_core::RiskTier::Mutate;
  request.summary = "fetch a page";
  request.input = json::Value{{"url", "https://git.example/clone?auth=" + key}};
  request.preview = vok_runtime::approval::preview_call(request.action, *request.input);
  ASSERT_NE(request.preview.find("ghp_"), std::string::npos) << request.preview;
  AskingTurn asking(w.core, WaitingWindow::task("t-key", w.project, "Fetch the page"), request);
  const auto items =
      attention::list_at(w.engine(), vok_turn::labels::Labels(), attention::now_ms());
  ASSERT_EQ(items.size(), 1U);
  const auto n = attention::notice(items[0]);
  for (const std::string& text : {items[0].line, items[0].title, n.line}) {
    EXPECT_EQ(text.find("ghp_"), std::string::npos) << text;
    EXPECT_EQ(text.find(key.substr(4, 8)), std::string::npos) << text;
  }
  for (const auto& choice : items[0].choices)
    EXPECT_EQ(choice.hint.value_or("").find("ghp_"), std::string::npos);
}

TEST(WaitingE2E, LinkedItemsJoinAndAFailingLinkLeavesTheLocalList) {
  WaitingWindow w;
  const std::uint64_t now = attention::now_ms();
  w.finished("t-done", w.project, TaskState::Done, now - 1000, std::string("here"));
  auto far = std::make_shared<FakeLink>(
      "desk", links::State::Ok,
      std::vector<Item>{linked("far-r", Kind::Finished, now, "Done far"),
                        linked("far-q", Kind::Question, now - 5 * kDay, "Allow far?")});
  auto broken = std::make_shared<FakeLink>("attic", links::State::Down,
                                           std::vector<Item>{linked("x", Kind::Failed, now, "x")});
  broken->broken_items = true;
  auto old = std::make_shared<FakeLink>("boat", links::State::TooOld, std::vector<Item>{});
  auto out = std::make_shared<FakeLink>("cellar", links::State::Refused, std::vector<Item>{});
  auto down = std::make_shared<FakeLink>(
      "den", links::State::Down, std::vector<Item>{linked("d", Kind::Failed, now - 10, "d")});
  const links::Links set({far, broken, old, out, down});

  const auto items = attention::everywhere_at(w.engine(), vok_turn::labels::Labels(), set, now);
  EXPECT_EQ(rows_of(items), (std::vector<std::string>{
                                "question far-q | Allow far? | desk \u00b7 Far project",
                                "finished far-r | Done far | desk \u00b7 Far project",
                                "failed d | d | den \u00b7 Far project",
                                "finished finished/t-done/" + std::to_string(now - 1000) +
                                    " | here | vok \u00b7 Untitled",
                            }));
  EXPECT_EQ(items[0].runtime, "desk");
  EXPECT_EQ(items[3].runtime, std::nullopt);

  EXPECT_EQ(attention::away(set), (std::vector<std::string>{"den"}));
  EXPECT_EQ(attention::link_notes(set, true),
            (std::vector<std::string>{
                "boat runs an older version: what waits there is not shown here.",
                "cellar signed this computer out: pair again.",
                "den is not answering; its items may be out of date.",
            }));
  EXPECT_EQ(attention::link_notes(set, false).size(), 2U);

  // With no links the joined list is this computer's list.
  EXPECT_EQ(attention::everywhere_at(w.engine(), vok_turn::labels::Labels(), links::Links(), now),
            attention::list_at(w.engine(), vok_turn::labels::Labels(), now));
  EXPECT_EQ(set.get("nowhere").error().message(), "nowhere is not linked here");
}

TEST(WaitingE2E, TheCommandListsOpensAnswersAndClears) {
  WaitingWindow w;
  Interaction& ix = w.ix();
  EXPECT_EQ(w.run("/waiting"), (std::vector<std::string>{"(muted) Nothing is waiting for you."}));
  EXPECT_EQ(w.run("/waiting 1"),
            (std::vector<std::string>{"(warning) Numbers follow the list. /waiting shows it."}));

  AskingTurn asking(w.core, WaitingWindow::task("t-ask", w.project, "Write the notes"),
                    write_request("write notes.txt"));
  const std::uint64_t now = attention::now_ms();
  w.finished("t-done", w.project, TaskState::Done, now - 2000, std::string("The notes are tidy."));
  w.finished("t-fail", w.garden, TaskState::Failed, now - 3000, std::string("disk full"));
  const auto items = attention::list(w.engine(), ix.views().wording());
  ASSERT_EQ(items.size(), 3U);
  const std::string question_line = items[0].line;

  EXPECT_EQ(
      w.run("/waiting"),
      (std::vector<std::string>{
          "title Waiting for you",
          "row | 1/muted | " + question_line + "/warning | vok \u00b7 writer/muted -> /waiting 1",
          "row | 2/muted | The notes are tidy./success | vok \u00b7 Untitled/muted -> /waiting 2",
          "row | 3/muted | disk full/error | garden \u00b7 Untitled/muted -> /waiting 3",
          "(muted) Answer a question: /waiting <n> once|session|always|deny",
          "(muted) Open one: /waiting <n>. Clear what is done or failed: /waiting clear",
      }));
  const auto listed = ix.execute("/waiting");
  const auto* table =
      std::get_if<vok_turn::report::blocks::TableBlock>(&listed.report.blocks[0].kind);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->table.columns[0].align, vok_turn::report::Align::Right);

  // Wrong numbers and words.
  for (const std::string arg : {"4", "x", "-2", "0", "99999999999999999999999"})
    EXPECT_EQ(
        w.run("/waiting " + arg),
        (std::vector<std::string>{"(warning) No item " + arg + ". /waiting lists what waits now."}))
        << arg;
  EXPECT_EQ(w.run("/waiting 2 once"),
            (std::vector<std::string>{"(warning) Item 2 is not a question. /waiting 2 opens it."}));
  EXPECT_EQ(w.run("/waiting 1 maybe"),
            (std::vector<std::string>{"(warning) `maybe`: answer once, session, always or deny"}));

  // Opening the question says how to answer it and leaves it there.
  const auto opened = w.run("/waiting +1");
  ASSERT_EQ(opened.size(), 3U);
  EXPECT_EQ(opened[0], "title " + question_line);
  EXPECT_EQ(opened[1], "field Where: vok \u00b7 writer");
  EXPECT_TRUE(opened[2].ends_with(". Answer: /waiting 1 once|session|always|deny")) << opened[2];

  // Answering reaches the waiting turn through the orchestrator.
  EXPECT_EQ(w.run("/waiting 1 once"),
            (std::vector<std::string>{"(success) Answered: " + items[0].title}));
  EXPECT_EQ(asking.join(), ApprovalDecision::AllowOnce);
  // Answered: no longer waiting, whatever is typed after it.
  EXPECT_EQ(w.run("/waiting 1 deny"),
            (std::vector<std::string>{
                "(muted) Item 1 is no longer waiting. /waiting lists what waits now."}));

  // Opening a result shows its whole text and its chat, and clears it.
  EXPECT_EQ(w.run("/waiting 2"), (std::vector<std::string>{
                                     "title The notes are tidy.",
                                     "field Where: vok \u00b7 Untitled",
                                     "(normal) The notes are tidy.",
                                     "(muted) Its chat: /resume " + w.chat.substr(0, 8),
                                 }));
  EXPECT_EQ(w.run("/waiting 2"),
            (std::vector<std::string>{
                "(muted) Item 2 is no longer waiting. /waiting lists what waits now."}));

  // Clear: the failure goes, and numbers need a new listing.
  EXPECT_EQ(
      w.run("/waiting clear"),
      (std::vector<std::string>{"(success) 1 item",
                                "(muted) Cleared. The work stays in its chat and in /agents."}));
  EXPECT_EQ(w.run("/waiting 3"),
            (std::vector<std::string>{"(warning) Numbers follow the list. /waiting shows it."}));
  EXPECT_EQ(
      w.run("/waiting clear"),
      (std::vector<std::string>{"(success) 0 items",
                                "(muted) Cleared. The work stays in its chat and in /agents."}));
  EXPECT_EQ(w.run("/waiting"), (std::vector<std::string>{"(muted) Nothing is waiting for you."}));
}

// An automation run of the window's project started by hand: its approval step shows "the
// digest", then its result step takes the approved text.
struct WaitingRun {
  WaitingWindow& w;
  std::string automation = "a-digest";
  std::string id;

  explicit WaitingRun(WaitingWindow& window) : w(window) {
    namespace automation_ns = orch::automation;
    automation_ns::Draft d;
    d.name = "Digest";
    d.trigger = automation_ns::trigger::Manual{};
    d.steps = {
        automation_ns::Step{.id = "review",
                            .name = "Review",
                            .action =
                                automation_ns::action::Approval{
                                    .title = "Post it?",
                                    .inputs = {automation_ns::binding::Literal{"the digest"}}}},
        automation_ns::Step{
            .id = "post",
            .name = "Post",
            .action = automation_ns::action::Result{
                .inputs = {automation_ns::binding::Step{"review", automation_ns::Port::text}}}}};
    orch::testing::save_automation(w.store(), w.project, automation, 1, std::move(d), false, 1);
    // Started by hand, as the page starts it.
    const automation_ns::ManualStart start{
        .automation = automation, .expected = 1, .request = "r-1"};
    auto admitted = orch::runs::admit_start(*w.core, start, vok_os::sync::CancelToken::never());
    EXPECT_TRUE(admitted) << admitted.error().message();
    if (admitted) id = admitted->id;
  }
  ~WaitingRun() { w.core->run_drivers().stop(); }

  // The stored run once `done` holds for it (every change of it sends an event).
  template <class Done>
  orch::automation::Run wait(orch::core::Feed::Receiver& feed, Done&& done) {
    for (;;) {
      auto run = VOK_MUST(orch::runs::stored_run(*w.core, id));
      if (!run || done(*run)) return run.value_or(orch::automation::Run{});
      auto got = feed.recv(vok_os::sync::CancelToken::never());
      if (!got) return *run;
    }
  }
};

TEST(WaitingE2E, AnAutomationRunsQuestionIsListedAnsweredAndItsResultShown) {
  WaitingWindow w;
  using orch::automation::RunPhase;
  WaitingRun run(w);
  ASSERT_FALSE(run.id.empty());
  auto feed = w.core->events().subscribe();
  ASSERT_TRUE(orch::runs::execute_run(*w.core, run.id));
  const auto waiting =
      run.wait(feed, [](const auto& r) { return r.phase == RunPhase::waiting_approval; });
  ASSERT_EQ(waiting.phase, RunPhase::waiting_approval);
  ASSERT_TRUE(waiting.steps[0].question);

  // The question, in the run's chat, with the two answers a run takes.
  auto items = attention::list(w.engine(), w.ix().views().wording());
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0].id, waiting.steps[0].question->id);
  EXPECT_EQ(items[0].kind, Kind::Question);
  EXPECT_EQ(items[0].chat, waiting.conversation);
  EXPECT_EQ(items[0].task, std::nullopt);
  EXPECT_EQ(items[0].title, "Post it?");
  EXPECT_EQ(items[0].line, "the digest");
  EXPECT_EQ(items[0].place, "vok \u00b7 Digest");
  EXPECT_EQ(items[0].at_ms, waiting.updated_ms);
  EXPECT_EQ(items[0].choices,
            (std::vector<vok_turn::approval::Choice>{
                {.label = "Approve", .decision = ApprovalDecision::AllowOnce, .hint = std::nullopt},
                {.label = "Deny", .decision = ApprovalDecision::Deny, .hint = std::nullopt}}));

  // A run takes only a once or a deny; once answered, it goes on to its end.
  EXPECT_EQ(w.run("/waiting"),
            (std::vector<std::string>{
                "title Waiting for you",
                "row | 1/muted | the digest/warning | vok \u00b7 Digest/muted -> /waiting 1",
                "(muted) Answer a question: /waiting <n> once|session|always|deny",
                "(muted) Open one: /waiting <n>. Clear what is done or failed: /waiting clear"}));
  EXPECT_EQ(
      w.run("/waiting 1 always"),
      (std::vector<std::string>{"(error) /waiting: this approval applies only to this question"}));
  EXPECT_EQ(w.run("/waiting 1 once"), (std::vector<std::string>{"(success) Answered: Post it?"}));
  const auto done =
      run.wait(feed, [](const auto& r) { return r.phase == RunPhase::completed && !r.owner; });
  ASSERT_EQ(done.phase, RunPhase::completed);

  // Ended, its result is listed from its chat until it is cleared.
  items = attention::list(w.engine(), w.ix().views().wording());
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0].id, "automation-result/" + run.id + "/" + std::to_string(done.updated_ms));
  EXPECT_EQ(items[0].kind, Kind::Finished);
  EXPECT_EQ(items[0].title, "Digest");
  EXPECT_EQ(items[0].line, "the digest");
  EXPECT_EQ(items[0].chat, done.conversation);

  // Opened, it reads the run: its whole output (the list's line is clipped), only while the
  // run is the one the item was made from; a run that cannot be read is said.
  orch::automation::Run longer = done;
  longer.output.text = std::string(400, 'x');
  ASSERT_TRUE(w.store().records().put(orch::automation::kRunKind, run.id, done.project,
                                      VOK_MUST(json::to_value(longer))));
  const auto opened = [&](std::string id) {
    Item item = items[0];
    item.id = std::move(id);
    return attention::text(w.engine(), item, attention::Reader::Owner);
  };
  const std::string prefix = "automation-result/" + run.id + "/";
  EXPECT_EQ(opened(items[0].id), std::string(400, 'x'));
  EXPECT_EQ(opened(prefix + "+" + std::to_string(done.updated_ms)), std::string(400, 'x'));
  EXPECT_EQ(opened(prefix + std::to_string(done.updated_ms + 1)), std::nullopt);
  EXPECT_EQ(opened(prefix + "-" + std::to_string(done.updated_ms)), std::nullopt);
  EXPECT_EQ(opened("automation-result/no-slash"), std::nullopt);
  EXPECT_EQ(opened("automation-result/ar-gone/" + std::to_string(done.updated_ms)), std::nullopt);
  longer.error = "the post was refused";
  ASSERT_TRUE(w.store().records().put(orch::automation::kRunKind, run.id, done.project,
                                      VOK_MUST(json::to_value(longer))));
  EXPECT_EQ(opened(items[0].id), "the post was refused");
  ASSERT_TRUE(w.store().records().put(orch::automation::kRunKind, run.id, done.project,
                                      json::Value{{"id", 5}}));
  {
    vok_os::log::Capture log;
    EXPECT_EQ(opened(items[0].id), "Could not load the saved result");
    const auto events = log.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].level, vok_os::log::Level::error);
    EXPECT_EQ(events[0].message, "could not read saved work");
  }
  ASSERT_TRUE(w.store().records().put(orch::automation::kRunKind, run.id, done.project,
                                      VOK_MUST(json::to_value(done))));
  ASSERT_TRUE(attention::clear(w.engine(), items[0]));
  EXPECT_TRUE(attention::list(w.engine(), w.ix().views().wording()).empty());
}

TEST(WaitingE2E, TheCommandReachesLinkedRuntimes) {
  WaitingWindow w;
  Interaction& ix = w.ix();
  const std::uint64_t now = attention::now_ms();
  auto desk = std::make_shared<FakeLink>(
      "desk", links::State::Ok,
      std::vector<Item>{linked("far-q", Kind::Question, now - 10, "Allow far?"),
                        linked("far-r", Kind::Finished, now - 20, "Done far")});
  auto attic =
      std::make_shared<FakeLink>("attic", links::State::Ok,
                                 std::vector<Item>{linked("a1", Kind::Failed, now - 30, "a1"),
                                                   linked("a2", Kind::Failed, now - 40, "a2")});
  attic->failing = true;
  ix.window().links =
      std::make_shared<links::Links>(std::vector<std::shared_ptr<const links::Link>>{desk, attic});

  EXPECT_EQ(w.run("/waiting"),
            (std::vector<std::string>{
                "title Waiting for you",
                "row | 1/muted | Allow far?/warning | desk \u00b7 Far project/muted -> /waiting 1",
                "row | 2/muted | Done far/success | desk \u00b7 Far project/muted -> /waiting 2",
                "row | 3/muted | a1/error | attic \u00b7 Far project/muted -> /waiting 3",
                "row | 4/muted | a2/error | attic \u00b7 Far project/muted -> /waiting 4",
                "(muted) Answer a question: /waiting <n> once|session|always|deny",
                "(muted) Open one: /waiting <n>. Clear what is done or failed: /waiting clear",
            }));
  EXPECT_EQ(w.run("/waiting 1"), (std::vector<std::string>{
                                     "title Allow far?",
                                     "field where: desk \u00b7 Far project",
                                     "(normal) the whole saved answer",
                                     "(muted) Answer here: /waiting 1 once|session|always|deny",
                                     "(muted) It is on desk.",
                                 }));
  EXPECT_EQ(w.run("/waiting 1 always"),
            (std::vector<std::string>{"(success) Answered: Allow far?"}));
  // Opening a linked result does not clear it.
  EXPECT_EQ(w.run("/waiting 2").back(), "(muted) It is on desk.");
  EXPECT_EQ(desk->calls(), (std::vector<std::string>{
                               R"(attention_open {"id":"far-q"})",
                               R"(approve {"id":"far-q","decision":"allow_always"})",
                               R"(attention_open {"id":"far-r"})",
                           }));
  // A failing open is the command's failure.
  EXPECT_EQ(w.run("/waiting 3"),
            (std::vector<std::string>{"(error) /waiting: attic: connection refused"}));

  // Clear: the runtime that does not answer is tried once and named once.
  EXPECT_EQ(w.run("/waiting clear"),
            (std::vector<std::string>{
                "(success) 1 item", "(muted) Cleared. The work stays in its chat and in /agents.",
                "(warning) attic is not answering: what waits there stays."}));
  EXPECT_EQ(attic->calls(), (std::vector<std::string>{R"(attention_open {"id":"a1"})",
                                                      R"(attention_clear {"id":"a1"})"}));
}

}  // namespace
}  // namespace vok_interact::interaction

namespace vok_interact::interaction {
namespace {

// /sessions lists the chats held on other computers with whether their computer answers: a
// followed runtime whose link is up does; one that is down, or not followed, does not.
TEST(WaitingE2E, SessionsSaysWhichComputersOfHeldChatsAnswer) {
  WaitingWindow w;
  const auto hold = [&](std::string session, std::string place, std::int64_t at) {
    held::HeldChat chat;
    chat.session = std::move(session);
    chat.place = std::move(place);
    chat.project = w.project;
    chat.title = "On the " + chat.place;
    chat.updated_at = vok_core::time::DateTime{at, 0, 0};
    ASSERT_TRUE(held::keep(w.engine(), chat));
  };
  hold("held-up-0001", "attic", 300);
  hold("held-down-0001", "cellar", 200);
  hold("held-lost-0001", "shed", 100);
  w.ix().window().links =
      std::make_shared<links::Links>(std::vector<std::shared_ptr<const links::Link>>{
          std::make_shared<FakeLink>("attic", links::State::Ok, std::vector<Item>{}),
          std::make_shared<FakeLink>("cellar", links::State::Down, std::vector<Item>{})});
  const auto lines = w.run("/sessions");
  std::vector<std::string> held_rows;
  for (const auto& line : lines)
    if (line.find("held-") != std::string::npos) held_rows.push_back(line);
  EXPECT_EQ(
      held_rows,
      (std::vector<std::string>{
          "row | held-up-/accent | On the attic/normal | on attic/muted -> /resume held-up-",
          "row | held-dow/accent | On the cellar/normal | on cellar \u00b7 not answering/muted "
          "-> /resume held-dow",
          "row | held-los/accent | On the shed/normal | on shed \u00b7 not answering/muted -> "
          "/resume held-los"}));
}

}  // namespace
}  // namespace vok_interact::interaction
