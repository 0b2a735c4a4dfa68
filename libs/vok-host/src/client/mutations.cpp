// Client mutations (api.hpp): the records, the counter and idempotency rules, the operations'
// own checks and effects, settlement, the replay of what an earlier run left accepted, and
// the creation of a device's chats.
//
// A mutation is stored "accepted" (with the device's high-water mark and its open mark, in one
// transaction) before its effect runs, and settled afterwards; an effect that fails leaves it
// accepted, and the same request sent again (or the replay) runs the effect again from the
// stored record, which each effect recognises through what it keeps under `effect` or derives
// from the record's id.
//
// What a device's changes cost is bounded by what it may keep, not by how many it sent: a
// change settles in one transaction that drops its input (a repeat is answered from its
// receipt, compared by operation, target and digest), removes its open mark and removes the
// device's change kKeptSettled counters older. At most one change of a device and epoch is
// open at a time (the next counter waits for it), so the replay, which lists the open marks
// alone, reads what is still to run and nothing settled.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "../approvals.hpp"
#include "../context.hpp"
#include "../conversations.hpp"
#include "../roles.hpp"
#include "../window_views.hpp"
#include "api.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_host/events.hpp"
#include "vok_host/model_selection.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/orchestrator.hpp"
#include "vok_orchestrate/record/agent_requests.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/spec/agent_spec.hpp"
#include "vok_os/log.hpp"
#include "vok_protocol/decimal_string.hpp"
#include "vok_runtime/approval/decision.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_server/access/token_file.hpp"
#include "vok_store/store.hpp"

namespace vok_host::client {

namespace json = vok_core::json;
using vok_protocol::MutationReceipt;
using vok_protocol::MutationRequest;

// How a mutation's effect ended.
struct EffectOutcome {
  std::string status;
  std::string display;
  std::optional<std::string> resource;
};

namespace {

// The origin of the work a client's message admits into a chat bound to tracked work.
constexpr std::string_view kWorkOrigin = "manual";

// A send's confirmation reads the chat's last stored turn at most this many times, this far
// apart, before it answers "accepted".
constexpr int kConfirmReads = 100;
constexpr std::chrono::milliseconds kConfirmPause{10};

using Failed = std::unexpected<MutationFailure>;

Failed failed(MutationKind kind, std::string text = {}) {
  return Failed(MutationFailure{kind, HostError(std::move(text))});
}
Failed internal(const HostError& e) {
  return Failed(MutationFailure{MutationKind::internal, e});
}
Failed internal(std::string text) {
  return failed(MutationKind::internal, std::move(text));
}

std::string text_at(const Value& v, std::string_view key) {
  const auto* m = member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}
// White space is Unicode's (a no-break or an ideographic space counts), as the turn that
// takes the message judges it: a body it would find empty never starts a turn.
bool blank(std::string_view s) {
  return vok_core::text::trim_white_space(s).empty();
}

// Code points of a UTF-8 text.
std::size_t chars(std::string_view s) {
  return static_cast<std::size_t>(std::ranges::count_if(
      s, [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}
// A control character: below 32, or from 127 to 159.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 32 || c == 127) return true;
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}
// Not empty after trimming white space, none at either end, no control character.
bool valid_name(std::string_view name) {
  const std::string_view trimmed = vok_core::text::trim_white_space(name);
  return !trimmed.empty() && trimmed.size() == name.size() && !has_control(name);
}
bool optional_text(const Value* v, std::size_t most) {
  if (!v || v->is_null()) return true;
  return v->is_string() && chars(v->get_ref<const std::string&>()) <= most &&
         !has_control(v->get_ref<const std::string&>());
}

std::string now_text() {
  return rfc3339(
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, vok_core::time::now_unix_ms())));
}

EffectOutcome outcome(std::string_view status, std::string_view display,
                      std::optional<std::string> resource = std::nullopt) {
  return EffectOutcome{std::string(status), std::string(display), std::move(resource)};
}

}  // namespace

// A send whose turn started: its answer waits, under both host locks, for the turn's start to
// be stored.
struct Api::Effect {
  std::optional<EffectOutcome> done;
  // The send to confirm: the chat, the turn's index and text, the turn's word that its start
  // is stored (or that it ended before), and the send lock it holds until the confirmation
  // ends (the fresh road's stays in `Mutation::fresh`).
  std::string session;
  std::uint64_t index = 0;
  std::string text;
  vok_os::sync::OneShot<bool>::Receiver begun;
  std::optional<vok_os::sync::Mutex<>::Guard> send;
};

// One mutation from its acceptance to its settlement: the request, its stored record, what its
// own checks prepared for the effect, and how the effect ended.
struct Api::Mutation {
  using Ran = vok_core::Expected<void, MutationFailure>;

  // A new send to a chat of the window's kind, taken under the send lock before it is
  // accepted and held to the end of its confirmation: the effect records the index read here
  // and starts the turn without reading again what was read here.
  struct FreshSend {
    vok_os::sync::Mutex<>::Guard send;
    SharedConv conv;
    std::uint64_t index = 0;
  };

  Api& api;
  std::string_view device;
  const MutationRequest& request;
  const Value& input;
  std::string id;           // "{device}:{epoch}:{counter}"
  std::uint64_t count = 0;  // the counter
  Value record;
  std::optional<PreparedModel> prepared;  // "chat.model": the model its checks made ready
  std::optional<FreshSend> fresh;         // "chat.send": the send its checks took
  Effect effect;

  Conversations& host() const { return api.host_; }
  Ran save() {
    if (auto put = host().engine_->store()->records().put(kMutationKind, id, device, record); !put)
      return internal(put.error().message());
    return {};
  }
  // The effect ended with this outcome.
  Ran end(std::string_view status, std::string_view display,
          std::optional<std::string> resource = std::nullopt) {
    effect.done = outcome(status, display, std::move(resource));
    return {};
  }
  // The effect ended by saving what it did under "effect" and this outcome.
  Ran keep(Value made, std::string_view status, std::string_view display,
           std::optional<std::string> resource = std::nullopt) {
    record["effect"] = std::move(made);
    VOK_TRY(save());
    return end(status, display, std::move(resource));
  }
  const Value* kept(std::string_view key) const {
    const auto* e = member(record, "effect");
    return e ? member(*e, key) : nullptr;
  }
  // The effect's turn did not start. Refused because the program is stopping, the change stays
  // accepted and runs again at the next start, as after a killed process (the device retries it
  // meanwhile); otherwise the chat took another turn first and the change no longer applies.
  Ran not_started(const HostError& why) {
    if (why.message() == Conversations::Turns::kStopping) return internal(why);
    return end("no_longer_applicable", "Nothing changed");
  }

  // Starts the send's turn at `index`, recorded under "effect" before, and leaves it to the
  // confirmation.
  Ran start_turn(const SharedConv& conv, std::uint64_t index, const std::string& text);

  // The steps of `apply` around the effect.
  static Ran accept(Mutation& m);
  static Ran confirm_start(Mutation& m, const CancelToken& cancel);
  static vok_core::Expected<MutationReceipt, MutationFailure> settle(Mutation& m);
  static Ran close(Mutation& m);
};

// The operations' parts, what the rows of `operation` point at: the shape of each request,
// its own checks of a new counter and its effect, each over one mutation.
struct Api::Operations {
  using Ran = Mutation::Ran;

  // ---- the shapes, before anything is locked or read ----
  static bool send_shaped(const MutationRequest& request);
  static bool model_shaped(const MutationRequest& request);
  static bool agent_shaped(const MutationRequest& request);
  static bool project_shaped(const MutationRequest& request);
  static bool answer_shaped(const MutationRequest& request);
  static bool conversation_shaped(const MutationRequest& request);

  // ---- the operations' own checks, for a new counter only ----
  static Ran send_checks(Mutation& m, const CancelToken& cancel);
  static Ran model_checks(Mutation& m, const CancelToken& cancel);
  static Ran agent_checks(Mutation& m, const CancelToken& cancel);

  // ---- the effects ----
  static Ran send(Mutation& m, const CancelToken& cancel);
  static Ran send_to_work(Mutation& m, const ClientWork& work, const std::string& text,
                          const CancelToken& cancel);
  static Ran send_to_agent(Mutation& m, const ClientAgent& agent, const std::string& text);
  static Ran send_to_chat(Mutation& m, const std::string& text, const CancelToken& cancel);
  static Ran change_model(Mutation& m, const CancelToken& cancel);
  static Ran change_agent_model(Mutation& m, const ClientAgent& agent,
                                const vok_protocol::ModelSelection& model);
  static Ran create_project(Mutation& m, const CancelToken& cancel);
  static Ran create_agent(Mutation& m, const CancelToken& cancel);
  static Ran answer(Mutation& m, const CancelToken& cancel);
  static Ran start_conversation(Mutation& m, const CancelToken& cancel);
};

// One client operation: its name, the shape of its request, its own checks of a new counter
// (none: nothing to check before it is accepted), its effect, and whether its shape asks for a
// host that makes orchestrators.
struct Api::Operation {
  std::string_view name;
  bool (*shaped)(const MutationRequest&) = nullptr;
  Mutation::Ran (*checks)(Mutation&, const CancelToken&) = nullptr;
  Mutation::Ran (*effect)(Mutation&, const CancelToken&) = nullptr;
  bool orchestrated = false;
};

const Api::Operation* Api::operation(std::string_view name) {
  using O = Operations;
  static constexpr std::array<Operation, 6> kOperations{{
      {"chat.send", &O::send_shaped, &O::send_checks, &O::send},
      {"chat.model", &O::model_shaped, &O::model_checks, &O::change_model},
      {"project.create", &O::project_shaped, nullptr, &O::create_project},
      {"agent.create", &O::agent_shaped, &O::agent_checks, &O::create_agent},
      {"attention.answer", &O::answer_shaped, nullptr, &O::answer},
      {"agent.conversation.start", &O::conversation_shaped, nullptr, &O::start_conversation, true},
  }};
  const auto found =
      std::ranges::find(kOperations, name, [](const Operation& o) { return o.name; });
  return found == kOperations.end() ? nullptr : &*found;
}

// ---- the shapes ----

bool Api::Operations::send_shaped(const MutationRequest& request) {
  const auto* body = member(*request.input, "body");
  return body && body->is_string() && !blank(body->get_ref<const std::string&>());
}

bool Api::Operations::model_shaped(const MutationRequest& request) {
  return bool(json::from_value<vok_protocol::ChatModelInput>(*request.input));
}

bool Api::Operations::agent_shaped(const MutationRequest& request) {
  const Value& input = *request.input;
  const std::string name = text_at(input, "name");
  if (!valid_name(name)) return false;
  if (name.size() > 40 || !std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_';
      }))
    return false;
  const auto* role = member(input, "role");
  if (!role || !role->is_string() || chars(role->get_ref<const std::string&>()) > 120 ||
      has_control(role->get_ref<const std::string&>()))
    return false;
  if (!optional_text(member(input, "title"), 120) || !optional_text(member(input, "look"), 64))
    return false;
  const std::size_t extra = (input.contains("title") ? 1 : 0) + (input.contains("look") ? 1 : 0);
  return input.is_object() && input.size() == 2 + extra;
}

bool Api::Operations::project_shaped(const MutationRequest& request) {
  const Value& input = *request.input;
  const std::string name = text_at(input, "name");
  return valid_name(name) && chars(name) <= 120 && request.target.empty() && input.is_object() &&
         input.size() == 1;
}

bool Api::Operations::answer_shaped(const MutationRequest& request) {
  const auto* choice = member(*request.input, "choiceId");
  return choice && choice->is_string();
}

bool Api::Operations::conversation_shaped(const MutationRequest& request) {
  return !text_at(*request.input, "project").empty() && !text_at(*request.input, "agent").empty();
}

// ---- the own checks ----

Api::Mutation::Ran Api::Operations::send_checks(Mutation& m, const CancelToken& cancel) {
  auto agent = m.api.agent_of(m.request.target);
  const bool addressed = agent && *agent;
  const bool unavailable = !agent && agent.error().message() == kAgentUnavailable;
  if (!agent && !unavailable) return internal(agent.error());
  if (addressed || unavailable) return {};
  auto send = m.host().send_lock_.lock(cancel);
  if (!send) return internal(std::string(vok_os::sync::to_string(send.error())));
  auto session = m.host().engine_->store()->sessions().get(m.request.target);
  if (!session) return internal(session.error().message());
  if (!*session) return {};
  auto bound = m.api.has_work_binding(m.request.target);
  if (!bound) return internal(bound.error());
  if (*bound) return {};
  auto conv = m.host().chat_conv(m.request.target, std::nullopt, true, cancel);
  if (!conv) return failed(MutationKind::model_unavailable);
  if ((*conv)->is_running()) return {};
  {
    auto ix = (*conv)->lock(cancel);
    if (!ix) return internal(std::string(vok_os::sync::to_string(ix.error())));
    if (!(**ix).views().model_ready()) return failed(MutationKind::model_unavailable);
  }
  const Value* turns = member(**session, "turn_count");
  if (turns && turns->is_number_unsigned())
    m.fresh.emplace(
        Mutation::FreshSend{std::move(*send), std::move(*conv), turns->get<std::uint64_t>()});
  return {};
}

Api::Mutation::Ran Api::Operations::model_checks(Mutation& m, const CancelToken& cancel) {
  const auto chosen = *json::from_value<vok_protocol::ChatModelInput>(m.input);
  auto agent = m.api.agent_of(m.request.target);
  if (!agent) return internal(agent.error());
  if (*agent) {
    if ((*agent)->record.state != vok_orchestrate::record::AgentState::Idle)
      return failed(MutationKind::chat_busy);
  } else {
    auto conv = m.host().chat_conv(m.request.target, std::nullopt, true, cancel);
    if (!conv) return failed(MutationKind::model_unavailable);
    if ((*conv)->is_running()) return failed(MutationKind::chat_busy);
  }
  auto ready = m.api.prepare(chosen.model);
  if (!ready) return failed(MutationKind::model_unavailable);
  m.prepared = std::move(*ready);
  return {};
}

namespace {

// Whether this host makes orchestrators for its projects at all.
bool has_orchestrator(Conversations& host) {
  const auto& siblings = Context(host).agents().siblings();
  return siblings.orchestrators || siblings.orchestrator;
}

}  // namespace

Api::Mutation::Ran Api::Operations::agent_checks(Mutation& m, const CancelToken&) {
  if (!has_orchestrator(m.host())) return failed(MutationKind::unsupported_operation);
  auto project = m.host().engine_->store()->projects().get(m.request.target);
  if (!project) return internal(project.error().message());
  if (!*project || (*project)->parent) return failed(MutationKind::unsupported_operation);
  return {};
}

// ---- the effects ----

Api::Mutation::Ran Api::Operations::answer(Mutation& m, const CancelToken& cancel) {
  Value params = Value::object();
  const std::string& target = m.request.target;
  auto digits_of = vok_protocol::DecimalString::create(target);
  std::optional<std::uint64_t> numeric;
  if (digits_of && digits_of->str() == target)
    if (auto n = digits_of->as_u64()) numeric = *n;
  params["id"] = numeric ? Value(*numeric) : Value(target);
  params["decision"] = m.input.at("choiceId");
  auto answered = m.api.call("approve", params, cancel);
  if (answered) return m.end("completed", "Recorded");
  // Only an approval that no longer waits is "Nothing changed"; any other failure while it
  // still waits leaves the change accepted, and the client's retry answers it. An answer that
  // could never be taken (no answer an approval offers, or one a device may not give) settles
  // as nothing changed too: kept, it would hold every later change of the device.
  if (m.api.approval_waits(params["id"]) &&
      m.api.answer_can_be_taken(params["id"], params["decision"]))
    return internal(fmt::format("the approval still waits: {}", answered.error().chain()));
  vok_os::log::info(kTarget, "approval answer was no longer applicable",
                    {{"error", answered.error().chain()}});
  return m.end("no_longer_applicable", "Nothing changed");
}

Api::Mutation::Ran Api::Operations::create_project(Mutation& m, const CancelToken&) {
  const std::string project_id = "client-" + vok_server::access::hash(m.id);
  const auto& projects = m.host().engine_->store()->projects();
  auto existing = projects.get(project_id);
  if (!existing) return internal(existing.error().message());
  if (!*existing) {
    auto project = vok_core::Project::create(text_at(m.input, "name"), "");
    project.id = vok_core::ProjectId(project_id);
    if (auto put = projects.put(project); !put) {
      if (put.error().is<vok_store::StoreError::ProjectNameConflict>())
        return m.end("refused", "A project with that name already exists");
      return internal(put.error().message());
    }
    m.host().emit(events::event_of(
        events::SummaryChanged{.summary = m.host().views_->summary(m.host().cur())}));
  }
  return m.end("completed", "Project created", project_id);
}

Api::Mutation::Ran Api::Operations::create_agent(Mutation& m, const CancelToken&) {
  const std::string& target = m.request.target;
  auto project = m.host().engine_->store()->projects().get(target);
  if (!project) return internal(project.error().message());
  if (!*project || (*project)->parent)
    return m.end("no_longer_applicable", "That project is no longer available");
  auto orchestrator = Context(m.host()).agents().roles(target);
  if (!orchestrator) return internal(orchestrator.error());
  const std::string name = text_at(m.input, "name");
  const std::string address = fmt::format("agent:{}:{}", target, name);
  Value spec_json = Value::object();
  spec_json["name"] = name;
  spec_json["role"] = m.input.at("role");
  spec_json["tools"] = Value::array({"*"});
  spec_json["title"] = text_at(m.input, "title");
  spec_json["look"] = text_at(m.input, "look");
  spec_json["allow_mutate"] = false;
  spec_json["delegates_to"] = Value::array();
  spec_json["model"] = nullptr;
  auto spec = json::from_value<vok_orchestrate::spec::AgentSpec>(spec_json);
  if (!spec) return failed(MutationKind::unsupported_operation);
  // Made once, keyed by this change, under the orchestrator's creation lock: the look-up of
  // the name and the making are one step, so an agent of that name made meanwhile by another
  // road is never overwritten, and a second run finds the agent the first one made.
  auto made = orchestrator->team().create_chat_agent(std::move(*spec), m.id, false);
  if (!made) {
    if (made.error().is<vok_orchestrate::OrchError::NotAllowed>())
      return m.end("refused", "An agent with that name already exists");
    return internal(made.error().message());
  }
  m.host().emit(Value{{"kind", "sessions"}, {"session", address}});
  return m.end("completed", "Agent created", address);
}

Api::Mutation::Ran Api::Operations::start_conversation(Mutation& m, const CancelToken&) {
  if (const auto* c = m.kept("conversation"); c && c->is_string())
    return m.end("completed", "Started", c->get<std::string>());
  const std::string project = text_at(m.input, "project");
  const std::string name = text_at(m.input, "agent");
  auto listed = m.api.agents();
  if (!listed) return internal(listed.error());
  const auto found = std::ranges::find_if(*listed, [&](const ClientAgent& a) {
    return a.project.id.str() == project && a.record.name == name;
  });
  if (found == listed->end())
    return m.end("no_longer_applicable", "That agent is no longer available");
  auto orchestrator = Context(m.host()).agents().roles(project);
  if (!orchestrator) return internal(orchestrator.error());
  auto started = orchestrator->threads().start(name);
  if (!started) {
    const auto& e = started.error();
    if (e.is<vok_orchestrate::OrchError::UnknownAgent>() ||
        e.is<vok_orchestrate::OrchError::Terminated>())
      return m.end("no_longer_applicable", "That agent is no longer available");
    if (e.is<vok_orchestrate::OrchError::NotAllowed>())
      return m.end("refused", "That agent keeps one conversation");
    return internal(e.message());
  }
  return m.keep(Value{{"conversation", *started}}, "completed", "Started", *started);
}

Api::Mutation::Ran Api::Operations::change_agent_model(Mutation& m, const ClientAgent& agent,
                                                       const vok_protocol::ModelSelection& model) {
  namespace orch = vok_orchestrate;
  // An agent keeps its model in its record: switched there while it is idle.
  const auto canonical = canonical_selection(m.api.providers(), model);
  if (!canonical) return m.end("refused", "That model is no longer available");
  auto orchestrator = Context(m.host()).agents().roles(agent.project.id.str());
  if (!orchestrator) return internal(orchestrator.error());
  auto changed = orchestrator->team().select_idle_model(agent.record.name, *canonical, m.id);
  if (!changed) {
    const auto& e = changed.error();
    if (e.is<orch::OrchError::UnknownAgent>() || e.is<orch::OrchError::Terminated>())
      return m.end("no_longer_applicable", "That agent is no longer available");
    if (e.is<orch::OrchError::NotAllowed>() && e.message() == "the agent is busy")
      return m.end("refused", "Wait for this agent to finish");
    return internal(e.message());
  }
  m.host().emit(Value{{"kind", "sessions"}, {"session", agent.id()}});
  return m.end("completed", "Model changed");
}

Api::Mutation::Ran Api::Operations::change_model(Mutation& m, const CancelToken& cancel) {
  namespace orch = vok_orchestrate;
  const auto chosen = *json::from_value<vok_protocol::ChatModelInput>(m.input);
  const std::string wanted = requested_model_spec(chosen.model);
  const std::string& target = m.request.target;
  // An earlier run of this request changed an agent's model already. The record keeps the
  // canonical form, so the written one alone would call the very same change a conflict.
  auto kept = m.host().engine_->store()->records().get(orch::record::kModelChangeKind, m.id);
  if (!kept) return internal(kept.error().message());
  if (*kept) {
    auto made = json::from_value<orch::record::ModelChange>(**kept);
    if (!made) return internal(made.error().message());
    const bool same_agent = !target.starts_with("agent:") ||
                            target == fmt::format("agent:{}:{}", made->project, made->agent);
    const auto canonical = canonical_selection(m.api.providers(), chosen.model);
    if (!same_agent || (made->model != wanted && made->model != canonical))
      return failed(MutationKind::counter_conflict);
    return m.end("completed", "Model changed");
  }
  auto agent = m.api.agent_of(target);
  if (!agent) return internal(agent.error());
  if (*agent) return change_agent_model(m, **agent, chosen.model);
  auto session = m.host().engine_->store()->sessions().get(target);
  if (!session) return internal(session.error().message());
  if (*session && text_at(**session, "model") == wanted) return m.end("completed", "Model changed");
  if (!m.prepared) {
    auto ready = m.api.prepare(chosen.model);
    if (!ready) return m.end("refused", "That model is no longer available");
    m.prepared = std::move(*ready);
  }
  // Under the lock a switch and a turn's start hold: the chat is found idle and switched before
  // a turn starts in it, or found working once a turn has started.
  auto switching = m.host().send_lock_.lock(cancel);
  if (!switching) return internal(std::string(vok_os::sync::to_string(switching.error())));
  auto conv = m.host().chat_conv(target, std::nullopt, true, cancel);
  if (!conv) return m.end("refused", "That chat is no longer available");
  if ((*conv)->is_running()) return m.end("refused", "Wait for this reply to finish");
  auto ix = (*conv)->lock(cancel);
  if (!ix) return internal(std::string(vok_os::sync::to_string(ix.error())));
  if (!(**ix).conversation().select_model(m.prepared->canonical, m.prepared->router))
    return m.end("refused", "That model could not be changed");
  (*conv)->note(**ix);
  return m.end("completed", "Model changed");
}

// "chat.send": the plain chat road (agents and work receive it through their own roads).
Api::Mutation::Ran Api::Operations::send(Mutation& m, const CancelToken& cancel) {
  const std::string text = text_at(m.input, "body");
  if (m.fresh) {
    // Accepted under the send lock, which is still held, with its turn's index read then.
    if (m.fresh->conv->is_running()) return m.end("accepted", "Accepted");
    m.record["effect"] = Value{{"turnIndex", m.fresh->index}};
    VOK_TRY(m.save());
    return m.start_turn(m.fresh->conv, m.fresh->index, text);
  }
  auto work = m.api.work(m.request.target);
  if (!work) return internal(work.error());
  if (*work) return send_to_work(m, **work, text, cancel);
  auto agent = m.api.agent_of(m.request.target);
  if (!agent) {
    if (agent.error().message() == kAgentUnavailable)
      return m.end("no_longer_applicable", "Nothing changed");
    return internal(agent.error());
  }
  if (*agent) return send_to_agent(m, **agent, text);
  return send_to_chat(m, text, cancel);
}

// The work road: the text admitted once (under "native:" and the record's id) as more work of
// the chat's item, continuing its latest receipt, then started unless it has started.
Api::Mutation::Ran Api::Operations::send_to_work(Mutation& m, const ClientWork& work,
                                                 const std::string& text,
                                                 const CancelToken& cancel) {
  using vok_orchestrate::OrchError;
  namespace record = vok_orchestrate::record;
  auto& admission = work.orchestrator->admission();
  const std::string key = "native:" + m.id;
  auto found = admission.receipt(kWorkOrigin, key);
  if (!found) return internal(found.error().message());
  std::optional<vok_orchestrate::admission::WorkReceipt> receipt = std::move(*found);
  if (!receipt) {
    auto spec = vok_orchestrate::spec::TaskSpec(text).with_item(work.receipt.work);
    auto admitted =
        admission.try_admit(work.target, spec, kWorkOrigin, key, std::string_view(work.receipt.id));
    if (!admitted) {
      const auto& e = admitted.error();
      if (e.is<OrchError::UnknownAgent>() || e.is<OrchError::Terminated>() ||
          e.is<OrchError::NotAllowed>())
        return m.end("no_longer_applicable", "Nothing changed");
      return internal(e.message());
    }
    if (!*admitted) return m.end("accepted", "Accepted");  // busy: the next run admits it
    receipt = std::move(*admitted);
  }
  if (receipt->conversation != m.request.target || receipt->work != work.receipt.work ||
      receipt->project != work.receipt.project)
    return failed(MutationKind::counter_conflict);
  m.record["effect"] = Value{{"workReceipt", receipt->id}, {"conversation", receipt->conversation}};
  VOK_TRY(m.save());
  if (!receipt->task) {
    // General work: its turn starts in the chat unless it has started or the chat is busy.
    auto state = admission.general_state(receipt->id);
    if (!state) return internal(state.error().message());
    if (*state != vok_orchestrate::general::GeneralWorkState::Pending)
      return m.end("completed", "Sent");
    auto conv = m.host().chat_conv(m.request.target, std::nullopt, true, cancel);
    if (!conv) return internal(conv.error());
    if ((*conv)->is_running()) return m.end("completed", "Sent");
    auto input = admission.general_input(receipt->id);
    if (!input) return internal(input.error().message());
    if (auto started = m.host().turns().start_on(*conv, std::move(*input), true); !started)
      return internal(started.error());
    return m.end("completed", "Sent");
  }
  auto stored = m.host().engine_->store()->records().get(record::kTaskKind, *receipt->task);
  if (!stored) return internal(stored.error().message());
  if (!*stored) return internal("the admitted task is unavailable");
  auto task = json::from_value<record::TaskRecord>(**stored);
  if (!task) return internal(task.error().message());
  if (task->submission != receipt->id || task->conversation != receipt->conversation ||
      task->item != receipt->work)
    return failed(MutationKind::counter_conflict);
  using record::TaskState;
  const TaskState now = task->state;
  if (now == TaskState::Pending || now == TaskState::Queued || now == TaskState::Running ||
      now == TaskState::Waiting || now == TaskState::Suspended)
    if (auto started = admission.execute(receipt->id); !started)
      return internal(started.error().message());
  return m.end("completed", "Sent");
}

Api::Mutation::Ran Api::Operations::send_to_agent(Mutation& m, const ClientAgent& a,
                                                  const std::string& text) {
  using vok_orchestrate::OrchError;
  auto orchestrator = Context(m.host()).agents().roles(a.project.id.str());
  if (!orchestrator) return internal(orchestrator.error());
  if (a.record.state == vok_orchestrate::record::AgentState::Terminated)
    return m.end("no_longer_applicable", "Nothing changed");
  const std::string& target = m.request.target;
  // The target as one of the agent's other conversations; none for its address or its main
  // conversation.
  std::optional<std::string> thread;
  if (!target.starts_with("agent:") && a.record.session != target) thread = target;
  vok_orchestrate::spec::TaskSpec spec(text);
  if (thread) {
    auto threads = vok_orchestrate::threads::agent_threads(*m.host().engine_, a.project.id.str(),
                                                           a.record.name);
    if (!threads) return internal(threads.error().message());
    if (std::ranges::any_of(*threads, [&](const auto& t) { return t.id == *thread; })) {
      auto sent = orchestrator->threads().message("user", a.record.name, thread, text, {});
      if (!sent) {
        const auto& e = sent.error();
        if (e.is<OrchError::UnknownAgent>() || e.is<OrchError::Terminated>())
          return m.end("no_longer_applicable", "Nothing changed");
        if (e.is<OrchError::NotAllowed>())
          return m.end("refused", "That conversation cannot be written to");
        return internal(e.message());
      }
      return m.keep(Value{{"steered", *thread}, {"conversation", a.id()}}, "completed", "Sent");
    }
    spec = std::move(spec).with_thread(*thread);
  }
  // A new task, once per change: a second run of the same change finds the first one's task.
  auto submitted = orchestrator->team().submit_once(a.record.name, std::move(spec), m.id);
  if (!submitted) {
    const auto& e = submitted.error();
    if (e.is<OrchError::UnknownAgent>() || e.is<OrchError::Terminated>())
      return m.end("no_longer_applicable", "Nothing changed");
    if (e.is<OrchError::NotAllowed>() && thread)
      return m.end("refused", "That conversation cannot be written to");
    return internal(e.message());
  }
  return m.keep(Value{{"task", *submitted}, {"conversation", a.id()}}, "completed", "Sent");
}

Api::Mutation::Ran Api::Operations::send_to_chat(Mutation& m, const std::string& text,
                                                 const CancelToken& cancel) {
  const std::string& target = m.request.target;
  const auto& sessions = m.host().engine_->store()->sessions();
  // 1. The turn this request started on an earlier run.
  std::optional<std::uint64_t> recorded;
  if (const auto* t = m.kept("turnIndex"); t && t->is_number_unsigned())
    recorded = t->get<std::uint64_t>();
  if (recorded) {
    auto turns = sessions.list_turn_texts(target, std::numeric_limits<std::uint64_t>::max());
    if (!turns) return internal(turns.error().message());
    for (const auto& t : *turns)
      if (t.index == recorded && t.input == text) return m.end("completed", "Sent");
  }
  // 2. to 8. Under the send lock (to the end of the confirmation): the chat, its turn count,
  // the turn started.
  auto send = m.host().send_lock_.lock(cancel);
  if (!send) return internal(std::string(vok_os::sync::to_string(send.error())));
  auto conv = m.host().chat_conv(target, std::nullopt, true, cancel);
  if (!conv) return m.end("no_longer_applicable", "Nothing changed");
  if ((*conv)->is_running()) return m.end("accepted", "Accepted");
  {
    auto ix = (*conv)->lock(cancel);
    if (!ix) return internal(std::string(vok_os::sync::to_string(ix.error())));
    if (!(**ix).views().model_ready()) return failed(MutationKind::model_unavailable);
  }
  auto session = sessions.get(target);
  if (!session) return internal(session.error().message());
  const Value* turn_count = *session ? member(**session, "turn_count") : nullptr;
  if (!turn_count || !turn_count->is_number_unsigned()) return internal("chat has no turn count");
  const std::uint64_t index = turn_count->get<std::uint64_t>();
  if (!recorded) {
    m.record["effect"] = Value{{"turnIndex", index}};
    VOK_TRY(m.save());
  } else if (*recorded != index) {
    return m.end("no_longer_applicable", "Nothing changed");
  }
  VOK_TRY(m.start_turn(*conv, index, text));
  if (!m.effect.done) m.effect.send.emplace(std::move(*send));
  return {};
}

Api::Mutation::Ran Api::Mutation::start_turn(const SharedConv& conv, std::uint64_t index,
                                             const std::string& text) {
  if (auto started = host().turns().start_with(conv, text, true, {}, &effect.begun); !started)
    return not_started(started.error());
  effect.session = request.target;
  effect.index = index;
  effect.text = text;
  return {};
}

Result<std::uint64_t> Api::counter(std::string_view device, std::string_view epoch) const {
  auto record =
      host_.engine_->store()->records().get(kHighwaterKind, fmt::format("{}:{}", device, epoch));
  if (!record) return fail(record.error().message());
  if (!*record) return std::uint64_t{0};
  std::string text = text_at(**record, "counter");
  if (text.starts_with('+')) text.erase(0, 1);
  auto digits = vok_protocol::DecimalString::create(text);
  if (!digits) return std::uint64_t{0};
  auto value = digits->as_u64();
  return value ? *value : std::uint64_t{0};
}

bool Api::approval_waits(const Value& id) const {
  const Context x(host_);
  if (id.is_number_unsigned()) {
    const auto n = id.get<std::uint64_t>();
    return std::ranges::any_of(x.approvals().pending(),
                               [&](const auto& open) { return open.first == n; });
  }
  if (!id.is_string()) return false;
  const std::string question = id.get<std::string>();
  const auto& set = x.agents().orchestrators();
  if (set.automation) {
    // A run's question waits until it has its answer; one that cannot be read may still wait.
    auto found = set.automation(*host_.engine_->store(), question);
    if (!found) return true;
    if (*found) return !(*found)->decision.has_value();
  }
  for (const auto& orchestrator : set.list()) {
    if (!orchestrator) continue;
    for (const auto& open : orchestrator->team().questions())
      if (open.question == question) return true;
  }
  return false;
}

bool Api::answer_can_be_taken(const Value& id, const Value& choice) const {
  const auto decision = json::from_value<vok_runtime::approval::ApprovalDecision>(choice);
  if (!decision) return false;
  using vok_runtime::approval::ApprovalDecision;
  const Context x(host_);
  if (id.is_string()) {
    // A run's question takes one answer for itself alone.
    const auto& set = x.agents().orchestrators();
    if (!may_give(set, *host_.engine_->store(), id.get<std::string>(), *decision, false))
      return false;
    if (!set.automation) return true;
    auto found = set.automation(*host_.engine_->store(), id.get<std::string>());
    return !found || !*found || *decision == ApprovalDecision::AllowOnce ||
           *decision == ApprovalDecision::Deny;
  }
  if (!id.is_number_unsigned()) return true;
  return x.approvals().may_answer(id.get<std::uint64_t>(), *decision, false).has_value();
}

// ---- apply ----

// 6. Admission of the next counter: the record stored "accepted" with the device's high-water
// mark and its open mark, in one transaction.
Api::Mutation::Ran Api::Mutation::accept(Mutation& m) {
  const std::uint64_t count = m.count;
  const MutationRequest& request = m.request;
  const auto records = m.host().engine_->store()->records();
  const auto mark = m.api.counter(m.device, request.epoch);
  if (!mark) return internal(mark.error());
  if (*mark != 0) {
    auto last = records.get(kMutationKind, fmt::format("{}:{}:{}", m.device, request.epoch, *mark));
    if (!last) return internal(last.error().message());
    if (*last)
      if (const auto* r = member(**last, "receipt"); r && text_at(*r, "status") == "accepted")
        return failed(MutationKind::counter_gap);
  }
  if (count <= *mark) return failed(MutationKind::already_applied);
  if (count > *mark + 1) return failed(MutationKind::counter_gap);
  const MutationReceipt accepted{.resource_id = std::nullopt,
                                 .id = vok_core::ids::random_uuid(),
                                 .status = "accepted",
                                 .accepted_at = now_text(),
                                 .display = "Accepted"};
  Value& record = m.record;
  record = Value::object();
  record["device"] = std::string(m.device);
  record["epoch"] = request.epoch;
  record["counter"] = request.counter;
  record["operation"] = request.operation;
  record["target"] = request.target;
  record["inputDigest"] = request.input_digest;
  record["input"] = m.input;
  auto receipt_json = json::to_value(accepted);
  if (!receipt_json) return internal(receipt_json.error().message());
  record["receipt"] = std::move(*receipt_json);
  Value highwater = Value::object();
  highwater["counter"] = request.counter;
  auto put = records.put_all(
      {vok_store::RecordEntry{std::string(kMutationKind), m.id, std::string(m.device), record},
       vok_store::RecordEntry{std::string(kHighwaterKind),
                              fmt::format("{}:{}", m.device, request.epoch), std::string(m.device),
                              highwater},
       vok_store::RecordEntry{std::string(kOpenKind), m.id, std::string(m.device),
                              Value{{"change", m.id}}}});
  if (!put) return internal(put.error().message());
  return {};
}

// The turn started: the chat's last stored turn is read until it is this send's, at most
// `kConfirmReads` times `kConfirmPause` apart, with the client-mutation lock and the send lock
// held, so no other change of any device and no other send runs before this one is settled.
//
// A turn that ended before its start was stored (it refused the message: too long for the
// chat's model, say) took nothing, as a start that failed: the change no longer applies. Left
// accepted, every replay would start that turn again, and the device's next change would wait
// behind it for ever. Only the program's stop ends a turn so and leaves the change accepted,
// to be sent at the next start.
Api::Mutation::Ran Api::Mutation::confirm_start(Mutation& m, const CancelToken& cancel) {
  const auto& sessions = m.host().engine_->store()->sessions();
  // The turn's word, heard before a read, so that a start stored before the turn ended is
  // still read.
  bool heard = false;
  bool ended = false;
  for (int read = 0; read < kConfirmReads && !ended; ++read) {
    if (read > 0 && cancel.sleep_for(kConfirmPause)) break;
    if (!heard) {
      auto told = m.effect.begun.try_recv();
      heard = told || told.error() == vok_os::sync::WaitError::closed;
      ended = heard && !(told && *told);
    }
    auto turns = sessions.list_turn_texts(m.effect.session, 1);
    if (!turns) return internal(turns.error().message());
    if (!turns->empty() && turns->back().index == m.effect.index &&
        turns->back().input == m.effect.text) {
      m.effect.done = outcome("completed", "Sent");
      return {};
    }
  }
  if (ended && !m.host().turn_jobs_.closed())
    m.effect.done = outcome("no_longer_applicable", "Nothing changed");
  else
    m.effect.done = outcome("accepted", "Accepted");
  return {};
}

// 8. Settlement: the stored receipt takes the outcome; id and acceptedAt stay.
vok_core::Expected<MutationReceipt, MutationFailure> Api::Mutation::settle(Mutation& m) {
  auto again = m.host().engine_->store()->records().get(kMutationKind, m.id);
  if (!again) return internal(again.error().message());
  if (!*again) return internal("the client change is no longer stored");
  m.record = std::move(**again);
  auto receipt = json::from_value<MutationReceipt>(m.record["receipt"]);
  if (!receipt) return internal(receipt.error().message());
  if (receipt->status != "accepted") return *receipt;  // settled meanwhile by a retry
  if (m.effect.done->status == "accepted") return *receipt;
  receipt->status = m.effect.done->status;
  receipt->display = m.effect.done->display;
  receipt->resource_id = m.effect.done->resource;
  auto settled = json::to_value(*receipt);
  if (!settled) return internal(settled.error().message());
  m.record["receipt"] = std::move(*settled);
  VOK_TRY(Mutation::close(m));
  return *receipt;
}

// The settled record replaces the open one in one transaction: without its input, its open
// mark removed, and the device's change kKeptSettled counters older removed with it (settled,
// as every change before an open one is), so a device keeps its newest settled changes only.
Api::Mutation::Ran Api::Mutation::close(Mutation& m) {
  m.record.erase("input");
  const std::string oldest =
      m.count > kKeptSettled
          ? fmt::format("{}:{}:{}", m.device, m.request.epoch, m.count - kKeptSettled)
          : std::string();
  auto closed = m.host().engine_->store()->records().transact(
      m.device, [&](vok_store::records::RecordTransaction& tx) -> vok_store::StoreResult<void> {
        VOK_TRY(tx.put_record(kMutationKind, m.id, m.record));
        VOK_TRY(tx.delete_record(kOpenKind, m.id));
        if (!oldest.empty()) VOK_TRY(tx.delete_record(kMutationKind, oldest));
        return {};
      });
  if (!closed) return internal(closed.error().message());
  return {};
}

vok_core::Expected<MutationReceipt, MutationFailure> Api::apply(std::string_view device,
                                                                const MutationRequest& request,
                                                                const CancelToken& cancel) {
  // 1. The shape of the request, before anything is locked or read; also for a repeated
  // request, whose effect may still be to run.
  const Operation* op = operation(request.operation);
  if (!op || request.target.size() > kMostTargetBytes || !op->shaped(request) ||
      (op->orchestrated && !has_orchestrator(host_)))
    return failed(MutationKind::unsupported_operation);

  // 2. Every client change runs alone, from the counter's reading to its answer.
  auto locked = lock_.lock(cancel);
  if (!locked) return internal(std::string(vok_os::sync::to_string(locked.error())));

  // 3. The counter.
  auto digits = vok_protocol::DecimalString::create(request.counter);
  if (!digits) return failed(MutationKind::invalid_counter);
  auto count = digits->as_u64();
  if (!count) return failed(MutationKind::invalid_counter);
  Mutation m{.api = *this,
             .device = device,
             .request = request,
             .input = *request.input,
             .id = fmt::format("{}:{}:{}", device, request.epoch, *count),
             .count = *count,
             .record = Value(),
             .prepared = std::nullopt,
             .fresh = std::nullopt,
             .effect = {}};

  // 4. A repeated request: its own record.
  auto stored = host_.engine_->store()->records().get(kMutationKind, m.id);
  if (!stored) return internal(stored.error().message());
  if (*stored) {
    m.record = std::move(**stored);
    if (text_at(m.record, "operation") != request.operation ||
        text_at(m.record, "target") != request.target ||
        text_at(m.record, "inputDigest") != request.input_digest)
      return failed(MutationKind::counter_conflict);
    const auto* r = member(m.record, "receipt");
    if (!r) return internal("the stored client change has no receipt");
    auto receipt = json::from_value<MutationReceipt>(*r);
    if (!receipt) return internal(receipt.error().message());
    if (receipt->status != "accepted") return *receipt;
  } else {
    // 5. The operation's own checks, for a new counter only; 6. its admission.
    if (op->checks) VOK_TRY(op->checks(m, cancel));
    VOK_TRY(Mutation::accept(m));
  }

  // 7. The effect; a send's confirmation keeps the send lock to its end.
  auto ran = op->effect(m, cancel);
  if (!ran) return std::unexpected(ran.error());
  if (!m.effect.done) VOK_TRY(Mutation::confirm_start(m, cancel));
  m.fresh.reset();
  m.effect.send.reset();
  return Mutation::settle(m);
}
Status Api::resume(const CancelToken& cancel) {
  if (auto marked = mark_open_changes(cancel); !marked) return marked;
  const auto records = host_.engine_->store()->records();
  auto open = records.list(kOpenKind, std::nullopt);
  if (!open) return fail(open.error().message());
  for (const auto& mark : *open) {
    const std::string id = text_at(mark, "change");
    auto stored = records.get(kMutationKind, id);
    if (!stored) return fail(stored.error().message());
    ++replay_reads_;
    const Value* receipt = *stored ? member(**stored, "receipt") : nullptr;
    if (!receipt || text_at(*receipt, "status") != "accepted") {
      // A mark left without its open change (a settlement removes both at once): nothing to
      // run. Its removal failing leaves it for the next run to try again.
      (void)records.remove(kOpenKind, id);
      continue;
    }
    const Value& record = **stored;
    const auto* device = member(record, "device");
    if (!device || !device->is_string()) continue;
    MutationRequest request;
    request.epoch = text_at(record, "epoch");
    const std::string counter_text = text_at(record, "counter");
    auto digits = vok_protocol::DecimalString::create(counter_text);
    if (!digits) return fail(digits.error().message());
    request.counter = counter_text;
    request.operation = text_at(record, "operation");
    request.target = text_at(record, "target");
    request.input_digest = text_at(record, "inputDigest");
    const auto* input = member(record, "input");
    request.input = input ? *input : Value();
    (void)apply(device->get<std::string>(), request,
                cancel);  // an unsettled one waits for the next run
    if (cancel.cancelled()) return {};
  }
  return {};
}

// A store an earlier version wrote marks no open change and keeps every settled one whole. The
// first replay over it marks each open change and leaves each device and epoch its newest
// kKeptSettled settled changes without their input; it lists the ids alone and reads only the
// records it keeps, one at a time (such a store may hold thousands of a megabyte each). Only a
// device's newest change can be open (the next counter waits for it), so the older ones go
// unread. Then the store is marked, and no later run does this again.
Status Api::mark_open_changes(const CancelToken& cancel) {
  auto locked = lock_.lock(cancel);
  if (!locked) return fail(std::string(vok_os::sync::to_string(locked.error())));
  if (marked_) return {};
  const auto records = host_.engine_->store()->records();
  auto done = records.exists(kLayoutKind, kLayoutId);
  if (!done) return fail(done.error().message());
  if (*done) {
    marked_ = true;
    return {};
  }
  auto ids = records.ids(kMutationKind);
  if (!ids) return fail(ids.error().message());
  // Each id is "{device}:{epoch}:{counter}": its series and its counter. An id this program
  // does not write so is left as it is.
  struct Stored {
    std::string_view id;
    std::string_view series;
    std::uint64_t counter = 0;
  };
  std::vector<Stored> stored;
  std::map<std::string_view, std::uint64_t> newest;
  for (const std::string& id : *ids) {
    const auto colon = id.rfind(':');
    if (colon == std::string::npos) continue;
    std::uint64_t counter = 0;
    const char* last = id.data() + id.size();
    const auto [end, error] = std::from_chars(id.data() + colon + 1, last, counter);
    if (error != std::errc() || end != last) continue;
    const std::string_view series = std::string_view(id).substr(0, colon);
    stored.push_back({id, series, counter});
    auto& top = newest[series];
    top = std::max(top, counter);
  }
  std::vector<vok_store::RecordEntry> writes;
  std::vector<std::string> gone;
  for (const Stored& one : stored) {
    if (one.counter + kKeptSettled <= newest[one.series]) {
      gone.emplace_back(one.id);
      continue;
    }
    auto record = records.get(kMutationKind, one.id);
    if (!record) return fail(record.error().message());
    if (!*record) continue;
    ++replay_reads_;
    const auto* device = member(**record, "device");
    if (!device || !device->is_string()) continue;
    const Value* receipt = member(**record, "receipt");
    if (receipt && text_at(*receipt, "status") == "accepted") {
      writes.push_back(vok_store::RecordEntry{std::string(kOpenKind), std::string(one.id),
                                              device->get<std::string>(),
                                              Value{{"change", std::string(one.id)}}});
    } else if ((**record).contains("input")) {
      (**record).erase("input");
      writes.push_back(vok_store::RecordEntry{std::string(kMutationKind), std::string(one.id),
                                              device->get<std::string>(), std::move(**record)});
    }
  }
  if (!writes.empty())
    if (auto put = records.put_all(writes); !put) return fail(put.error().message());
  if (!gone.empty())
    if (auto removed = records.remove_all(kMutationKind, gone); !removed)
      return fail(removed.error().message());
  if (auto put = records.put(kLayoutKind, kLayoutId, "", Value{{"marked", true}}); !put)
    return fail(put.error().message());
  marked_ = true;
  return {};
}

vok_core::Expected<Value, ChatCreateFailure> Api::create_chat(
    std::string_view device, std::string_view project, std::string_view request_id,
    const std::optional<vok_protocol::ModelSelection>& model, const CancelToken& cancel) {
  auto summary = create_chat_summary(device, project, request_id, model, cancel);
  if (!summary) return std::unexpected(std::move(summary.error()));
  return chat_item(*summary);
}

vok_core::Expected<Value, ChatCreateFailure> Api::create_chat_summary(
    std::string_view device, std::string_view project, std::string_view request_id,
    const std::optional<vok_protocol::ModelSelection>& model, const CancelToken& cancel) {
  auto internal_failure = [](HostError e) {
    return std::unexpected(ChatCreateFailure{ChatCreateFailure::Kind::internal, std::move(e)});
  };
  auto conflict = [] {
    return std::unexpected(
        ChatCreateFailure{ChatCreateFailure::Kind::request_conflict,
                          HostError("that creation request belongs to another project")});
  };
  auto held = lock_.lock(cancel);
  if (!held) return internal_failure(HostError(std::string(vok_os::sync::to_string(held.error()))));
  std::string seed(device);
  seed.push_back('\0');
  seed += request_id;
  const std::string chat = "client-" + vok_server::access::hash(seed);
  const std::optional<std::string> wanted =
      model ? std::optional(requested_model_spec(*model)) : std::nullopt;
  const auto& store = *host_.engine_->store();
  auto matches = [&](const Value& record) {
    const auto* m = member(record, "model");
    if (m && m->is_string()) return wanted && *wanted == m->get_ref<const std::string&>();
    return !wanted;
  };
  auto answer = [&](const SharedConv& conv) -> Value {
    host_.keep_open(conv);
    return host_.views_->summary_of(conv);
  };
  auto record = store.sessions().get(chat);
  if (!record) return internal_failure(HostError(record.error().message()));
  if (SharedConv open = host_.conv_of(chat)) {
    if (!*record) return internal_failure(HostError("that chat no longer exists"));
    if (open->about().project != project || !matches(**record)) return conflict();
    return answer(open);
  }
  if (*record) {
    if (text_at(**record, "project") != project || !matches(**record)) return conflict();
    auto opened = host_.open_sibling(chat, project);
    if (!opened) return internal_failure(opened.error());
    return answer(*opened);
  }
  std::optional<PreparedModel> ready;
  if (model) {
    auto prepared = prepare(*model);
    if (!prepared) return std::unexpected(prepared.error());
    ready = std::move(*prepared);
  }
  auto stored = store.projects().get(project);
  if (!stored) return internal_failure(HostError(stored.error().message()));
  if (!*stored)
    return internal_failure(HostError(fmt::format("there is no project `{}` here", project)));
  auto opened = ready ? host_.open_new_sibling_model(chat, project, ready->canonical, ready->router)
                      : host_.open_new_sibling(chat, project);
  if (!opened) return internal_failure(opened.error());
  return answer(*opened);
}

}  // namespace vok_host::client
