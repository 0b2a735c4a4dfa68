// The work board's kinds: "board", the snapshot of a project's boards, work items, the tasks
// behind the items and its live agents; and the edits, each handed to the orchestration
// control as the person's change: "board_add" and "board_change" (answer the item),
// "board_remove" and "board_give" (answer the task given, else {}), "board_rename" and
// "board_delete" (answer the board, else {}).
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "control.hpp"
#include "feature_rows.hpp"
#include "resource/call.hpp"
#include "resource/kind_params.hpp"
#include "resource/orchestrated.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_host/answers.hpp"
#include "vok_orchestrate/board/board_records.hpp"
#include "vok_orchestrate/orchestrator.hpp"
#include "vok_orchestrate/record/agent_state.hpp"

namespace vok_host::resource {

namespace {

namespace control = vok_interact::orchestration;
namespace board = vok_orchestrate::board;
using vok_orchestrate::record::AgentRecord;
using vok_orchestrate::record::TaskRecord;

// One task behind an item, as the board shows it; `question` is the one it waits on.
struct BoardTask {
  std::string owner;
  vok_orchestrate::record::TaskState state{};
  std::string objective;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::vector<vok_orchestrate::record::ArtifactRef> outputs;
  std::optional<std::uint64_t> finished_ms;
  std::optional<vok_orchestrate::record::Question> question;
};
constexpr auto kBoardTask =
    answers::record<BoardTask>(vok_core::json::field("owner", &BoardTask::owner),
                               vok_core::json::field("state", &BoardTask::state),
                               vok_core::json::field("objective", &BoardTask::objective),
                               vok_core::json::field("result", &BoardTask::result),
                               vok_core::json::field("error", &BoardTask::error),
                               vok_core::json::field("outputs", &BoardTask::outputs),
                               vok_core::json::field("finished_ms", &BoardTask::finished_ms),
                               vok_core::json::field("question", &BoardTask::question));

struct BoardAgent {
  std::string name;
  std::string role;
  vok_orchestrate::record::AgentState state{};
};
constexpr auto kBoardAgent =
    answers::record<BoardAgent>(vok_core::json::field("name", &BoardAgent::name),
                                vok_core::json::field("role", &BoardAgent::role),
                                vok_core::json::field("state", &BoardAgent::state));

// What "board" answers: the boards (latest first), every item, the tasks the items name (by
// id, each written by `kBoardTask`) and the live agents (each written by `kBoardAgent`).
struct BoardSnapshot {
  std::vector<board::Board> boards;
  std::vector<board::WorkItem> items;
  Value tasks = Value::object();
  Value agents = Value::array();
};
constexpr auto kBoardSnapshot =
    answers::record<BoardSnapshot>(vok_core::json::field("boards", &BoardSnapshot::boards),
                                   vok_core::json::field("items", &BoardSnapshot::items),
                                   vok_core::json::field("tasks", &BoardSnapshot::tasks),
                                   vok_core::json::field("agents", &BoardSnapshot::agents));
constexpr auto kBoardSnapshotTypes = std::to_array<answers::PageType>({
    {.member = "boards", .type = "BoardRecord[]"},
    {.member = "items", .type = "WorkItem[]"},
    {.member = "tasks", .type = "Record<string, BoardTask>"},
    {.member = "agents", .type = "BoardAgent[]"},
});

// The members the page reads as records or words of their own.
constexpr auto kWorkItemTypes = std::to_array<answers::PageType>({
    {.member = "state", .type = "ColumnState"},
    {.member = "log", .type = "WorkStep[]"},
});
constexpr auto kBoardTaskTypes = std::to_array<answers::PageType>({
    {.member = "state", .type = "string"},
    {.member = "outputs", .type = "ArtifactRef[]"},
    {.member = "question", .type = "TaskQuestion | null"},
});
constexpr auto kBoardAgentTypes = std::to_array<answers::PageType>({
    {.member = "state", .type = "string"},
});

BoardTask board_task(const TaskRecord& t) {
  std::optional<vok_orchestrate::record::Question> asking;
  if (t.question && !t.question->answer) asking = t.question;
  return BoardTask{.owner = t.owner,
                   .state = t.state,
                   .objective = t.objective,
                   .result = t.result,
                   .error = t.error,
                   .outputs = t.outputs,
                   .finished_ms = t.finished_ms,
                   .question = std::move(asking)};
}

// The snapshot, read part by part (items, their tasks, the agents, the boards): an edit
// between two reads may show an item whose newest task is not in the map yet.
Result<Value> board_kind(const Context& x, const Call& call, const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  watch_orchestration(x, call);
  BoardSnapshot snapshot;
  snapshot.items = o->work().board();
  for (const board::WorkItem& item : snapshot.items)
    for (const std::string& id : item.tasks)
      if (!snapshot.tasks.contains(id))
        if (const std::optional<TaskRecord> task = o->team().task(id))
          snapshot.tasks[id] = answers::of(kBoardTask, board_task(*task));
  for (const AgentRecord& a : o->team().agents())
    if (a.state != vok_orchestrate::record::AgentState::Terminated)
      snapshot.agents.push_back(answers::of(
          kBoardAgent, BoardAgent{.name = a.name, .role = a.spec.role, .state = a.state}));
  snapshot.boards = o->work().boards();
  return answers::of(kBoardSnapshot, snapshot);
}

Result<board::WorkChange> work_change(const Value& value) {
  auto read = vok_core::json::from_value<board::WorkChange>(value);
  if (!read) return fail(read.error().message());
  return std::move(*read);
}

// "board_add": the input is the item's change with its title, each member as given, decoded by
// the change's own record (whose words refuse it); the control answers the item.
struct ItemAddInput {
  std::optional<Value> title;
  std::optional<Value> note;
  std::optional<Value> state;
  std::optional<Value> owner;
  std::optional<Value> blocked;
  std::optional<Value> before;
  std::optional<Value> board;
};
constexpr auto kItemAddInput = params::record<ItemAddInput>(
    params::field("title", &ItemAddInput::title), params::field("note", &ItemAddInput::note),
    params::field("state", &ItemAddInput::state), params::field("owner", &ItemAddInput::owner),
    params::field("blocked", &ItemAddInput::blocked),
    params::field("before", &ItemAddInput::before), params::field("board", &ItemAddInput::board));

Result<Value> item_add_kind(const Context& x, const Call& call, const ItemAddInput& input,
                            const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  const Value change = inputs::given_members({{"title", &input.title},
                                              {"note", &input.note},
                                              {"state", &input.state},
                                              {"owner", &input.owner},
                                              {"blocked", &input.blocked},
                                              {"before", &input.before},
                                              {"board", &input.board}});
  std::string title;
  if (input.title && input.title->is_string()) title = input.title->get<std::string>();
  control::Control request =
      control::request::AddItem{.title = std::move(title), .change = VOK_TRY(work_change(change))};
  const control::ControlOutcome done = VOK_TRY(control_on(*o, std::move(request)));
  if (const auto* item = std::get_if<control::ControlOutcome::Item>(&done.kind))
    return answers::json_of(item->item);
  return Value::object();
}

// "board_change": an item and its change; the control answers the item.
struct ItemChangeInput {
  std::string item;
  Value change;
};
constexpr auto kItemChangeInput =
    params::record<ItemChangeInput>(params::field("item", &ItemChangeInput::item),
                                    params::field("change", &ItemChangeInput::change));

Result<Value> item_change_kind(const Context& x, const Call& call, const ItemChangeInput& input,
                               const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  control::Control request = control::request::ChangeItem{
      .item = input.item, .change = VOK_TRY(work_change(input.change))};
  const control::ControlOutcome done = VOK_TRY(control_on(*o, std::move(request)));
  if (const auto* item = std::get_if<control::ControlOutcome::Item>(&done.kind))
    return answers::json_of(item->item);
  return Value::object();
}

// "board_remove" and "board_give": an item, and the agent it is given to; giving answers the
// task it submitted.
struct ItemHandInput {
  std::string item;
  std::string agent;
};
constexpr auto kItemHandInput = params::record<ItemHandInput>(
    params::field("item", &ItemHandInput::item), params::field("agent", &ItemHandInput::agent));

Result<Value> item_hand_kind(const Context& x, const Call& call, const ItemHandInput& input,
                             const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  control::Control request = control::request::RemoveItem{.item = input.item};
  if (call.kind == OperationKind::BoardGive)
    request = control::request::GiveItem{.item = input.item, .agent = input.agent};
  return started_answer(VOK_TRY(control_on(*o, std::move(request))));
}

// "board_rename" and "board_delete": a board, and its new goal; renaming answers the board.
struct BoardEditInput {
  std::string board;
  std::string goal;
};
constexpr auto kBoardEditInput = params::record<BoardEditInput>(
    params::field("board", &BoardEditInput::board), params::field("goal", &BoardEditInput::goal));

Result<Value> board_edit_kind(const Context& x, const Call& call, const BoardEditInput& input,
                              const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  control::Control request = control::request::RemoveBoard{.board = input.board};
  if (call.kind == OperationKind::BoardRename)
    request = control::request::ChangeBoard{.board = input.board, .goal = input.goal};
  const control::ControlOutcome done = VOK_TRY(control_on(*o, std::move(request)));
  if (const auto* changed = std::get_if<control::ControlOutcome::Board>(&done.kind))
    return answers::json_of(changed->board);
  return Value::object();
}

}  // namespace

std::span<const KindRow> board_rows() {
  // The board is the page's and a paired device's alike: both see and move the work.
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::Board)
          .device()
          .by(inputs::none<&board_kind>)
          .returns(answers::typed_shape<kBoardSnapshot, kBoardSnapshotTypes>),
      // The item as changed, or {} when the control answered none.
      kind_row(OperationKind::BoardAdd)
          .device()
          .by(inputs::reads<kItemAddInput, &item_add_kind>)
          .returns_page("WorkItem | Record<string, never>"),
      kind_row(OperationKind::BoardChange)
          .device()
          .by(inputs::reads<kItemChangeInput, &item_change_kind>)
          .returns_page("WorkItem | Record<string, never>"),
      // What the change started, as "submit_task" answers it ({} when it started nothing).
      kind_row(OperationKind::BoardRemove)
          .device()
          .by(inputs::reads<kItemHandInput, &item_hand_kind>)
          .returns_page("TaskStarted"),
      kind_row(OperationKind::BoardGive)
          .device()
          .by(inputs::reads<kItemHandInput, &item_hand_kind>)
          .returns_page("TaskStarted"),
      // The board as renamed, or {} (a deletion answers no board).
      kind_row(OperationKind::BoardRename)
          .device()
          .by(inputs::reads<kBoardEditInput, &board_edit_kind>)
          .returns_page("BoardRecord | Record<string, never>"),
      kind_row(OperationKind::BoardDelete)
          .device()
          .by(inputs::reads<kBoardEditInput, &board_edit_kind>)
          .returns_page("BoardRecord | Record<string, never>"),
  });
  return kRows;
}

}  // namespace vok_host::resource

namespace vok_host {

std::span<const rows::PageRecord> board_records() {
  namespace records = vok_orchestrate::board::records;
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"BoardRecord", answers::record_shape<records::kBoard>},
      {"WorkItem", answers::typed_record_shape<records::kWorkItem, resource::kWorkItemTypes>},
      {"WorkStep", answers::record_shape<records::kWorkStep>},
      {"BoardTask", answers::typed_record_shape<resource::kBoardTask, resource::kBoardTaskTypes>},
      {"BoardAgent",
       answers::typed_record_shape<resource::kBoardAgent, resource::kBoardAgentTypes>},
  });
  return kRecords;
}

}  // namespace vok_host
