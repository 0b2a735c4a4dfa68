// What the General work tests stand on: a core of project "p" on a test folder, and the
// records admission and the conversation layer would leave, written directly: boards and work
// items, conversations bound to an item, admitted submissions with their slots, and
// conversation turns (finished or still open).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/admit/records.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/board/board.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/event/orch_event.hpp"
#include "vok_orchestrate/record/general_work.hpp"
#include "vok_orchestrate/record/work_failure.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_runtime/session/turn.hpp"
#include "vok_store/sessions.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_test/raw_sql.hpp"

namespace vok_orchestrate::testing {

struct GeneralFixture {
  AgentsCore c;
  int admitted = 0;

  vok_store::Store& store() { return *c.folder.store; }

  void put(std::string_view kind, std::string_view id, const vok_core::json::Value& value) {
    auto done = store().records().put(kind, id, "p", value);
    ASSERT_TRUE(done) << done.error().message();
  }
  template <class T>
  void put_record(std::string_view kind, std::string_view id, const T& record) {
    put(kind, id, *vok_core::json::to_value(record));
  }
  template <class T>
  std::optional<T> get(std::string_view kind, std::string_view id) {
    auto got = store().records().get(kind, id);
    EXPECT_TRUE(got) << got.error().message();
    if (!got || !*got) return std::nullopt;
    auto read = vok_core::json::from_value<T>(**got);
    EXPECT_TRUE(read) << read.error().message();
    return read ? std::optional<T>(*read) : std::nullopt;
  }
  // Stores the automation run `id` in `phase`, with the steps `steps` and the conversation
  // `conversation`, and answers it.
  automation::Run put_run(const std::string& id, automation::RunPhase phase,
                          std::vector<automation::StepExecution> steps = {},
                          std::string conversation = "c-run") {
    automation::Run run;
    run.id = id;
    run.project = "p";
    run.automation = "a-1";
    run.phase = phase;
    run.work = "w-run";
    run.conversation = std::move(conversation);
    run.steps = std::move(steps);
    put_record(automation::kRunKind, id, run);
    return run;
  }
  bool has(std::string_view kind, std::string_view id) {
    auto got = store().records().get(kind, id);
    EXPECT_TRUE(got) << got.error().message();
    return got && got->has_value();
  }

  board::Board board(std::string goal = "Ship it") {
    board::Board b = board::Board::make("p", "user", goal, std::nullopt);
    put_record(board::kBoardKind, b.id, b);
    return b;
  }
  board::WorkItem item(const board::Board& on, std::string title = "Write the notes") {
    board::WorkItem w = board::WorkItem::make("p", on.id, "user", title);
    put_record(board::kWorkKind, w.id, w);
    return w;
  }

  // A conversation of "p" bound to `work` (none: unbound).
  std::string chat(std::optional<std::string> work) {
    auto r = vok_runtime::session::SessionRecord::empty(
        vok_core::SessionId::create(), vok_core::ProjectId("p"),
        vok_runtime::session::CarryPolicy{}, std::nullopt);
    r.work_item = std::move(work);
    auto made = store().sessions().create(r.id.str(), "p", *vok_core::json::to_value(r));
    EXPECT_TRUE(made) << made.error().message();
    return r.id.str();
  }
  vok_core::json::Value conversation(const std::string& id) {
    auto got = store().sessions().get(id);
    EXPECT_TRUE(got && *got);
    return got && *got ? **got : vok_core::json::Value();
  }
  void set_turn_count(const std::string& id, std::uint32_t count) {
    vok_core::json::Value v = conversation(id);
    v["turn_count"] = count;
    auto done = store().sessions().put(id, "p", v);
    ASSERT_TRUE(done) << done.error().message();
  }
  std::uint32_t turn_count(const std::string& id) {
    return conversation(id)["turn_count"].get<std::uint32_t>();
  }

  // Admits `objective` as General work for the conversation's next turn: the submission and
  // its slot without owner, as admission writes them. Answers the receipt.
  admission::WorkReceipt admit(const std::string& conversation, const std::string& work,
                               std::string objective = "summarise the week",
                               std::optional<general::WorkRunRef> parent = std::nullopt) {
    admission::Submission s;
    s.receipt.id = "wr-" + std::to_string(++admitted);
    s.receipt.project = "p";
    s.receipt.origin = "manual";
    s.receipt.request = s.receipt.id;
    s.receipt.digest = "v1:d";
    s.receipt.conversation = conversation;
    s.receipt.work = work;
    s.receipt.turn = turn_count(conversation);
    s.receipt.model = "m";
    s.receipt.created_ms = static_cast<std::uint64_t>(admitted);
    s.receipt.sequence = static_cast<std::uint64_t>(admitted);
    s.receipt.parent = std::move(parent);
    s.target = admission::WorkTarget::general();
    s.spec = spec::TaskSpec(std::move(objective));
    put_record(admission::kSubmissionKind, s.receipt.id, s);
    put_record(general::kSlotKind, general::slot_id(conversation, *s.receipt.turn),
               general::GeneralSlot{s.receipt.id, std::nullopt});
    return s.receipt;
  }
  // The same work given to an agent: no turn and no slot.
  admission::WorkReceipt admit_agent(const std::string& conversation, const std::string& work) {
    admission::Submission s;
    s.receipt.id = "wr-" + std::to_string(++admitted);
    s.receipt.project = "p";
    s.receipt.conversation = conversation;
    s.receipt.work = work;
    s.receipt.task = "t-" + std::to_string(admitted);
    s.receipt.sequence = static_cast<std::uint64_t>(admitted);
    s.target = admission::WorkTarget::agent("writer");
    s.spec = spec::TaskSpec("write it");
    put_record(admission::kSubmissionKind, s.receipt.id, s);
    return s.receipt;
  }

  // Writes turn `index` of the conversation; a recorded turn also moves the turn count past
  // it, an open one (`open`) carries this process as its writer.
  vok_core::json::Value turn(const std::string& conversation, std::uint32_t index,
                             std::string answer, std::optional<std::string> error = std::nullopt,
                             bool open = false) {
    vok_runtime::session::Turn t = vok_runtime::session::Turn::placeholder(index, "in");
    if (!open) {
      t.incomplete = false;
      t.pid.reset();
      t.pid_start.reset();
      t.answer = std::move(answer);
      t.error = std::move(error);
    }
    vok_core::json::Value v = *vok_core::json::to_value(t);
    put_turn(conversation, index, v);
    if (!open) set_turn_count(conversation, index + 1);
    return v;
  }
  // Deletes the conversation and its turns, as removing it from the list does.
  void drop_chat(const std::string& id) {
    ASSERT_EQ(vok_test::run_sql(c.folder.dir / "meta.db",
                                "DELETE FROM session_turns WHERE session_id='" + id +
                                    "'; DELETE FROM sessions WHERE id='" + id + "';"),
              "");
  }
  // The events published since the last call, as (type, item id or board id, by).
  std::vector<event::EventKind> drain(core::Feed::Receiver& feed) {
    std::vector<event::EventKind> out;
    while (auto got = feed.try_recv())
      if (const auto* e = std::get_if<event::OrchEvent>(&*got)) out.push_back(e->kind);
    return out;
  }
  void put_turn(const std::string& conversation, std::uint32_t index,
                const vok_core::json::Value& v) {
    auto done = store().sessions().put_turn(conversation, index, v);
    ASSERT_TRUE(done) << done.error().message();
  }
};

}  // namespace vok_orchestrate::testing
