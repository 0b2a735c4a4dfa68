// The operation kinds on a project's agents: the list (or every project's), creating one from
// an `AgentSpec` plainly or once per client request, submitting a task plainly or once per
// client request, suspending, resuming, ending and messaging one, its conversations, a new
// conversation, and the folder it works in. The work is the orchestrator's, reached directly
// or through the orchestration control the slash commands use; the kinds read their inputs,
// check the bounds they own, and key the once-per-request ones by the reference's location and
// the client's request id (and for a task its conversation: `vok_core::resource`'s
// `chat_create_key` and `chat_turn_key`), so one request on one location always names the
// same key.
#include <algorithm>
#include <array>
#include <variant>

#include "agents.hpp"
#include "context.hpp"
#include "control.hpp"
#include "resource/call.hpp"
#include "resource/kind_params.hpp"
#include "resource/orchestrated.hpp"
#include "roles.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/resource.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/state.hpp"
#include "vok_orchestrate/spec/agent_spec.hpp"
#include "vok_orchestrate/spec/task_spec.hpp"
#include "vok_orchestrate/threads/threads.hpp"
#include "window_views.hpp"

namespace vok_host::resource {

namespace {

namespace json = vok_core::json;
namespace request = vok_interact::orchestration::request;
using vok_interact::orchestration::ControlOutcome;
using vok_orchestrate::spec::AgentSpec;
using vok_orchestrate::spec::TaskSpec;

// A client's request id and a conversation id are 1 to 128 bytes; a message's context at most
// 8 KiB; an agent's name at most 64 bytes and its role 500 characters.
constexpr std::size_t kMostRequestBytes = 128;
constexpr std::size_t kMostContextBytes = 8192;
constexpr std::size_t kMostNameBytes = 64;
constexpr std::size_t kMostRoleChars = 500;

bool bounded_id(const Value& v) {
  if (!v.is_string()) return false;
  const auto& text = v.get_ref<const std::string&>();
  return !text.empty() && text.size() <= kMostRequestBytes;
}

template <class T>
Result<T> read_as(const Value& v) {
  auto read = json::from_value<T>(v);
  if (!read) return fail(read.error().message());
  return std::move(*read);
}

// "agents": the project's agents, or with "all" every project's.
struct AgentsInput {
  bool all = false;
};
constexpr auto kAgentsInput = params::record<AgentsInput>(params::field("all", &AgentsInput::all));

Result<Value> agents_kind(const Context& x, const Call& call, const AgentsInput& input,
                          const CancelToken& cancel) {
  if (input.all) return all_agents(x, call.by_owner);
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  return answers::json_of(o->team().agents());
}

// "spawn_agent": an agent made from its spec.
struct SpawnAgentInput {
  Value spec;
};
constexpr auto kSpawnAgentInput =
    params::record<SpawnAgentInput>(params::field("spec", &SpawnAgentInput::spec));

Result<Value> spawn_agent_kind(const Context& x, const Call& call, const SpawnAgentInput& input,
                               const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  // Only the owner makes (or brings up to a spec) an agent that acts without asking.
  AgentSpec spec = o->team().limited_for(VOK_TRY(read_as<AgentSpec>(input.spec)), call.by_owner);
  const ControlOutcome outcome =
      VOK_TRY(control_on(*o, request::NewAgent{.spec = std::move(spec)}));
  if (const auto* made = std::get_if<ControlOutcome::Agent>(&outcome.kind))
    return answers::json_of(made->agent);
  return Value::object();
}

// "create_agent": an agent made once per client request.
struct CreateAgentInput {
  std::string request_id;
  Value spec;
};
constexpr auto kCreateAgentInput =
    params::record<CreateAgentInput>(params::field("request_id", &CreateAgentInput::request_id),
                                     params::field("spec", &CreateAgentInput::spec));

Result<Value> create_agent_kind(const Context& x, const Call& call, const CreateAgentInput& input,
                                const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  const std::string& request_id = input.request_id;
  if (request_id.empty() || request_id.size() > kMostRequestBytes)
    return fail("a creation request is required");
  AgentSpec spec = VOK_TRY(read_as<AgentSpec>(input.spec));
  if (spec.name.size() > kMostNameBytes || vok_core::text::scalar_count(spec.role) > kMostRoleChars)
    return fail("name or role is too long");
  const std::string key = vok_core::resource::chat_create_key(call.ref.location, request_id);
  auto made = o->team().create_chat_agent(std::move(spec), key, call.by_owner);
  if (!made) return fail(made.error().message());
  return answers::json_of(*made);
}

// The keys a once-per-request task may carry.
constexpr std::array<std::string_view, 4> kOnceTaskKeys{"objective", "context", "thread", "images"};

// "submit_task": a task for an agent, plainly or (with "request_id") once per client request.
struct SubmitTaskInput {
  Value task;
  std::string agent;
  std::optional<Value> request_id;
};
constexpr auto kSubmitTaskInput = params::record<SubmitTaskInput>(
    params::field("task", &SubmitTaskInput::task), params::field("agent", &SubmitTaskInput::agent),
    params::field("request_id", &SubmitTaskInput::request_id));

Result<Value> submit_task_kind(const Context& x, const Call& call, const SubmitTaskInput& input,
                               const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  const Value& task = input.task;
  if (!input.request_id) {
    TaskSpec spec = VOK_TRY(read_as<TaskSpec>(task));
    const ControlOutcome outcome =
        VOK_TRY(control_on(*o, request::Task{.spec = std::move(spec), .agent = input.agent}));
    return started_answer(outcome);
  }
  const Value& request_id = *input.request_id;
  if (!bounded_id(request_id)) return fail("a bounded message request is required");
  if (!task.is_object()) return fail("a chat turn needs an objective");
  for (const auto& [key, _] : task.items())
    if (std::ranges::find(kOnceTaskKeys, key) == kOnceTaskKeys.end())
      return fail("idempotent chat turns accept only objective, context, thread and images");
  TaskSpec spec = VOK_TRY(read_as<TaskSpec>(task));
  if (vok_core::text::trim_white_space(spec.objective).empty())
    return fail("a task needs an objective");
  // A chat turn is a message the person sends: its pictures go with it.
  spec.person = true;
  const std::string key = vok_core::resource::chat_turn_key(
      call.ref.location, request_id.get_ref<const std::string&>(), spec.thread);
  auto submitted = o->team().submit_once(input.agent, std::move(spec), key);
  if (!submitted) return fail(submitted.error().message());
  return task_started(std::move(*submitted));
}

// "suspend_agent", "resume_agent", "terminate_agent" and "message_agent": the agent, and a
// message's text, context and conversation.
struct SteerAgentInput {
  std::string agent;
  std::string text;
  std::optional<Value> context;
  Value thread;
};
constexpr auto kSteerAgentInput = params::record<SteerAgentInput>(
    params::field("agent", &SteerAgentInput::agent), params::field("text", &SteerAgentInput::text),
    params::field("context", &SteerAgentInput::context),
    params::field("thread", &SteerAgentInput::thread));

// A message's conversation: none when absent or null, else an id of 1 to 128 bytes.
Result<std::optional<std::string>> conversation_of(const Value& thread) {
  if (thread.is_null()) return std::optional<std::string>();
  if (!bounded_id(thread)) return fail("a conversation is named by its id");
  return std::optional<std::string>(thread.get<std::string>());
}

// The control request of a kind that steers one agent.
Result<vok_interact::orchestration::Control> steering_of(const Call& call,
                                                         const SteerAgentInput& input) {
  std::string agent = input.agent;
  switch (call.kind) {
    case OperationKind::SuspendAgent:
      return request::Pause{.agent = std::move(agent)};
    case OperationKind::ResumeAgent:
      return request::Resume{.agent = std::move(agent)};
    case OperationKind::TerminateAgent:
      return request::End{.agent = std::move(agent)};
    default:
      break;
  }
  if (input.context) {
    const Value& context = *input.context;
    if (!context.is_string()) return fail("message context must be text");
    if (context.get_ref<const std::string&>().size() > kMostContextBytes)
      return fail("message context exceeds its size limit");
    std::string text = input.text;
    auto thread = VOK_TRY(conversation_of(input.thread));
    return request::ContextMessage{.agent = std::move(agent),
                                   .text = std::move(text),
                                   .context = context.get<std::string>(),
                                   .thread = std::move(thread)};
  }
  std::string text = input.text;
  auto thread = VOK_TRY(conversation_of(input.thread));
  return request::Message{.agent = std::move(agent), .text = std::move(text), .thread = thread};
}

// What "message_agent" answers: whether the message went into the agent's running turn.
struct MessageDelivered {
  bool delivered = false;
};
constexpr auto kMessageDelivered =
    answers::record<MessageDelivered>(json::field("delivered", &MessageDelivered::delivered));

Result<Value> steer_agent_kind(const Context& x, const Call& call, const SteerAgentInput& input,
                               const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  auto control = VOK_TRY(steering_of(call, input));
  const ControlOutcome outcome = VOK_TRY(control_on(*o, std::move(control)));
  if (const auto* sent = std::get_if<ControlOutcome::Message>(&outcome.kind))
    return answers::of(kMessageDelivered, MessageDelivered{.delivered = sent->live});
  return answers::done();
}

// "agent_conversations": an agent's conversations, read from the store for a project named.
struct AgentConversationsInput {
  std::string project;
  std::string agent;
};
constexpr auto kAgentConversationsInput = params::record<AgentConversationsInput>(
    params::field("project", &AgentConversationsInput::project),
    params::field("agent", &AgentConversationsInput::agent));

Result<Value> agent_conversations_kind(const Context& x, const Call& call,
                                       const AgentConversationsInput& input,
                                       const CancelToken& cancel) {
  const std::string& project = input.project;
  const std::string& agent = input.agent;
  if (!project.empty()) {
    // Read from the store: a project of this runtime needs no orchestrator open for it.
    VOK_TRY(top_project(x.engine, project));
    auto threads = vok_orchestrate::threads::agent_threads(*x.engine, project, agent);
    if (!threads) return fail(threads.error().message());
    auto listed = vok_orchestrate::threads::to_json(*threads);
    if (!listed) return fail(listed.error().message());
    return std::move(*listed);
  }
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  auto threads = o->threads().list(agent);
  if (!threads) return fail(threads.error().message());
  auto listed = vok_orchestrate::threads::to_json(*threads);
  if (!listed) return fail(listed.error().message());
  return std::move(*listed);
}

// "agent_conversation_start" and "agent_folder": the agent, and the folder's new path
// (missing: no change; null: the project's folder).
struct AgentInput {
  std::string agent;
  std::optional<Value> path;
};
constexpr auto kAgentInput = params::record<AgentInput>(params::field("agent", &AgentInput::agent),
                                                        params::field("path", &AgentInput::path));

// What "agent_conversation_start" answers: the new conversation's id.
struct ConversationStarted {
  std::string conversation;
};
constexpr auto kConversationStarted = answers::record<ConversationStarted>(
    json::field("conversation", &ConversationStarted::conversation));

Result<Value> agent_conversation_start_kind(const Context& x, const Call& call,
                                            const AgentInput& input, const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  auto started = o->threads().start(input.agent);
  if (!started) return fail(started.error().message());
  return answers::of(kConversationStarted, ConversationStarted{.conversation = *started});
}

Result<Value> agent_folder_kind(const Context& x, const Call& call, const AgentInput& input,
                                const CancelToken& cancel) {
  // A missing "path" changes nothing; null goes back to the project's folder. A change is the
  // owner's: a device would have the agent work in, and so read and write, any folder of this
  // computer.
  if (input.path && !call.by_owner) return fail(std::string(kDeviceMayNotRun));
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  const FolderChange change = VOK_TRY(folder_change(input.path, false));
  return agent_folder_on(x, *o, input.agent, change);
}

}  // namespace

std::span<const KindRow> agent_kind_rows() {
  constexpr KindReading kSteer = inputs::reads<kSteerAgentInput, &steer_agent_kind>;
  // A paired device drives the team as the page does and reads an agent's folder; changing
  // that folder is the owner's (refused in the kind).
  static constexpr auto kRows = std::to_array<KindRow>({
      // The project's agents as the orchestrator keeps them; with "all" every project's rows.
      kind_row(OperationKind::Agents)
          .device()
          .by(inputs::reads<kAgentsInput, &agents_kind>)
          .returns_page("AgentRecord[] | AgentRow[]"),
      // The agent made, or {} when the control made none.
      kind_row(OperationKind::SpawnAgent)
          .device()
          .by(inputs::reads<kSpawnAgentInput, &spawn_agent_kind>)
          .returns_page("AgentRecord | Record<string, never>"),
      kind_row(OperationKind::CreateAgent)
          .device()
          .by(inputs::reads<kCreateAgentInput, &create_agent_kind>)
          .returns_page("AgentRecord"),
      kind_row(OperationKind::SubmitTask)
          .device()
          .by(inputs::reads<kSubmitTaskInput, &submit_task_kind>)
          .returns_page("TaskStarted"),
      kind_row(OperationKind::SuspendAgent)
          .device()
          .by(kSteer)
          .returns(answers::shape<answers::kDone>),
      kind_row(OperationKind::ResumeAgent)
          .device()
          .by(kSteer)
          .returns(answers::shape<answers::kDone>),
      kind_row(OperationKind::TerminateAgent)
          .device()
          .by(kSteer)
          .returns(answers::shape<answers::kDone>),
      kind_row(OperationKind::MessageAgent)
          .device()
          .by(kSteer)
          .returns(answers::shape<kMessageDelivered>),
      kind_row(OperationKind::AgentConversations)
          .device()
          .by(inputs::reads<kAgentConversationsInput, &agent_conversations_kind>)
          .returns_page("AgentThread[]"),
      kind_row(OperationKind::AgentConversationStart)
          .device()
          .by(inputs::reads<kAgentInput, &agent_conversation_start_kind>)
          .returns(answers::shape<kConversationStarted>),
      kind_row(OperationKind::AgentFolder)
          .device()
          .by(inputs::reads<kAgentInput, &agent_folder_kind>)
          .returns(&agent_folder_members),
  });
  return kRows;
}

}  // namespace vok_host::resource
