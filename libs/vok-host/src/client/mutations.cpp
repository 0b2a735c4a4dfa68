// Client mutations (api.hpp): the records, the counter and idempotency rules, the operations'
// own checks and effects, settlement, the replay of what an earlier run left accepted, and
// the creation of a device's chats.
//
// A mutation is stored "accepted" (with the device's high-water mark, in one transaction)
// before its effect runs, and settled afterwards; an effect that fails leaves it accepted, and
// the same request sent again (or the replay) runs the effect again from the stored record,
// which each effect recognises through what it keeps under `effect` or derives from the
// record's id.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "../conversations.hpp"
#include "api.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_host/events.hpp"
#include "vok_host/model_selection.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/orchestrator.hpp"
#include "vok_orchestrate/record/agent_requests.hpp"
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

// How long a send waits for its turn's start to be stored before it answers "accepted".
constexpr std::chrono::seconds kStartWait{1};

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
bool blank(std::string_view s) {
  return std::ranges::all_of(s, [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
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
bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool valid_name(std::string_view name) {
  if (name.empty() || blank(name) || is_white(name.front()) || is_white(name.back())) return false;
  return !has_control(name);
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

// A send whose turn started: its answer waits, outside the locks, for the turn's start.
struct Api::Effect {
  std::optional<EffectOutcome> done;
  // The send to confirm: the chat, the turn's index and text, and the turn's start signal.
  std::string session;
  std::uint64_t index = 0;
  std::string text;
  vok_os::sync::OneShot<bool>::Receiver begun;
};

bool Api::valid_creation(const MutationRequest& request) {
  const Value& input = *request.input;
  const std::string name = text_at(input, "name");
  if (!valid_name(name)) return false;
  if (request.operation == "agent.create") {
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
  if (request.operation == "project.create")
    return chars(name) <= 120 && request.target.empty() && input.is_object() && input.size() == 1;
  return false;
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
  const auto& set = x.orchestrators();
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
    const auto& set = x.orchestrators();
    if (!set.automation) return true;
    auto found = set.automation(*host_.engine_->store(), id.get<std::string>());
    return !found || !*found || *decision == ApprovalDecision::AllowOnce ||
           *decision == ApprovalDecision::Deny;
  }
  if (!id.is_number_unsigned()) return true;
  return x.approvals().may_answer(id.get<std::uint64_t>(), *decision, false).has_value();
}

vok_core::Expected<MutationReceipt, MutationFailure> Api::apply(std::string_view device,
                                                                const MutationRequest& request,
                                                                const CancelToken& cancel) {
  const std::string& op = request.operation;
  const Value& input = *request.input;
  // 1. The shape of the request, before anything is locked or read.
  bool shaped = false;
  if (op == "chat.send") {
    const auto* body = member(input, "body");
    shaped = body && body->is_string() && !blank(body->get_ref<const std::string&>());
  } else if (op == "chat.model") {
    shaped = bool(json::from_value<vok_protocol::ChatModelInput>(input));
  } else if (op == "agent.create" || op == "project.create") {
    shaped = valid_creation(request);
  } else if (op == "attention.answer") {
    const auto* choice = member(input, "choiceId");
    shaped = choice && choice->is_string();
  } else if (op == "agent.conversation.start") {
    shaped = !text_at(input, "project").empty() && !text_at(input, "agent").empty();
  }
  if (!shaped) return failed(MutationKind::unsupported_operation);

  // 2. Every client change runs alone.
  auto locked = lock_.lock(cancel);
  if (!locked) return internal(std::string(vok_os::sync::to_string(locked.error())));
  std::optional<vok_os::sync::Mutex<>::Guard> held(std::move(*locked));

  // 3. The counter.
  auto digits = vok_protocol::DecimalString::create(request.counter);
  if (!digits) return failed(MutationKind::invalid_counter);
  auto count = digits->as_u64();
  if (!count) return failed(MutationKind::invalid_counter);
  const auto records = host_.engine_->store()->records();
  const std::string id = fmt::format("{}:{}:{}", device, request.epoch, *count);

  // A new send to a chat of the window's kind, taken under the send lock before it is
  // accepted: the turn it starts is stored with the acceptance, in one write, and the effect
  // starts it without reading again what was read here.
  struct FreshSend {
    vok_os::sync::Mutex<>::Guard send;
    SharedConv conv;
    std::uint64_t index = 0;
  };
  std::optional<FreshSend> fresh;

  // 4. A repeated request: its own record.
  auto stored = records.get(kMutationKind, id);
  if (!stored) return internal(stored.error().message());
  Value record;
  std::optional<PreparedModel> prepared;
  if (*stored) {
    record = std::move(**stored);
    if (text_at(record, "operation") != op || text_at(record, "target") != request.target ||
        text_at(record, "inputDigest") != request.input_digest)
      return failed(MutationKind::counter_conflict);
    const auto* r = member(record, "receipt");
    if (!r) return internal("the stored client change has no receipt");
    auto receipt = json::from_value<MutationReceipt>(*r);
    if (!receipt) return internal(receipt.error().message());
    if (receipt->status != "accepted") return *receipt;
  } else {
    // 5. The operation's own checks, for a new counter only.
    if (op == "chat.send") {
      auto agent = agent_of(request.target);
      const bool addressed = agent && *agent;
      const bool unavailable = !agent && agent.error().message() == kAgentUnavailable;
      if (!agent && !unavailable) return internal(agent.error());
      if (!addressed && !unavailable) {
        auto send = host_.send_lock_.lock(cancel);
        if (!send) return internal(std::string(vok_os::sync::to_string(send.error())));
        auto session = host_.engine_->store()->sessions().get(request.target);
        if (!session) return internal(session.error().message());
        if (*session && !member(**session, "work_item")) {
          auto conv = host_.chat_conv(request.target, std::nullopt, true, cancel);
          if (!conv) return failed(MutationKind::model_unavailable);
          if (!(*conv)->is_running()) {
            {
              auto ix = (*conv)->lock(cancel);
              if (!ix) return internal(std::string(vok_os::sync::to_string(ix.error())));
              if (!(**ix).model_ready()) return failed(MutationKind::model_unavailable);
            }
            const Value* turns = member(**session, "turn_count");
            if (turns && turns->is_number_unsigned())
              fresh.emplace(
                  FreshSend{std::move(*send), std::move(*conv), turns->get<std::uint64_t>()});
          }
        }
      }
    } else if (op == "chat.model") {
      const auto chosen = *json::from_value<vok_protocol::ChatModelInput>(input);
      auto agent = agent_of(request.target);
      if (!agent) return internal(agent.error());
      if (*agent) {
        if ((*agent)->record.state != vok_orchestrate::record::AgentState::Idle)
          return failed(MutationKind::chat_busy);
      } else {
        auto conv = host_.chat_conv(request.target, std::nullopt, true, cancel);
        if (!conv) return failed(MutationKind::model_unavailable);
        if ((*conv)->is_running()) return failed(MutationKind::chat_busy);
      }
      auto ready = prepare(chosen.model);
      if (!ready) return failed(MutationKind::model_unavailable);
      prepared = std::move(*ready);
    } else if (op == "agent.create") {
      auto project = host_.engine_->store()->projects().get(request.target);
      if (!project) return internal(project.error().message());
      if (!*project || (*project)->parent) return failed(MutationKind::unsupported_operation);
    }
    // 6. Admission of the next counter.
    const auto mark = counter(device, request.epoch);
    if (!mark) return internal(mark.error());
    if (*mark != 0) {
      auto last = records.get(kMutationKind, fmt::format("{}:{}:{}", device, request.epoch, *mark));
      if (!last) return internal(last.error().message());
      if (*last)
        if (const auto* r = member(**last, "receipt"); r && text_at(*r, "status") == "accepted")
          return failed(MutationKind::counter_gap);
    }
    if (*count <= *mark) return failed(MutationKind::already_applied);
    if (*count > *mark + 1) return failed(MutationKind::counter_gap);
    const MutationReceipt accepted{.resource_id = std::nullopt,
                                   .id = vok_core::ids::random_uuid(),
                                   .status = "accepted",
                                   .accepted_at = now_text(),
                                   .display = "Accepted"};
    record = Value::object();
    record["device"] = std::string(device);
    record["epoch"] = request.epoch;
    record["counter"] = request.counter;
    record["operation"] = op;
    record["target"] = request.target;
    record["inputDigest"] = request.input_digest;
    record["input"] = input;
    if (fresh) record["effect"] = Value{{"turnIndex", fresh->index}};
    auto receipt_json = json::to_value(accepted);
    if (!receipt_json) return internal(receipt_json.error().message());
    record["receipt"] = std::move(*receipt_json);
    Value highwater = Value::object();
    highwater["counter"] = request.counter;
    auto put = records.put_all(
        {vok_store::RecordEntry{std::string(kMutationKind), id, std::string(device), record},
         vok_store::RecordEntry{std::string(kHighwaterKind),
                                fmt::format("{}:{}", device, request.epoch), std::string(device),
                                highwater}});
    if (!put) return internal(put.error().message());
  }

  // 7. The effect.
  auto save = [&]() -> vok_core::Expected<void, MutationFailure> {
    if (auto put = records.put(kMutationKind, id, device, record); !put)
      return internal(put.error().message());
    return {};
  };
  Effect effect;
  auto ran = [&]() -> vok_core::Expected<void, MutationFailure> {
    // ---- the operations ----
    if (op == "attention.answer") {
      Value params = Value::object();
      const std::string& target = request.target;
      auto digits_of = vok_protocol::DecimalString::create(target);
      std::optional<std::uint64_t> numeric;
      if (digits_of && digits_of->str() == target)
        if (auto n = digits_of->as_u64()) numeric = *n;
      params["id"] = numeric ? Value(*numeric) : Value(target);
      params["decision"] = input.at("choiceId");
      auto answered = call("approve", params, cancel);
      if (answered) {
        effect.done = outcome("completed", "Recorded");
        return {};
      }
      // Only an approval that no longer waits is "Nothing changed"; any other failure while
      // it still waits leaves the change accepted, and the client's retry answers it. An
      // answer that could never be taken (no answer an approval offers, or one a device may
      // not give) settles as nothing changed too: kept, it would hold every later change of
      // the device.
      if (approval_waits(params["id"]) && answer_can_be_taken(params["id"], params["decision"]))
        return internal(fmt::format("the approval still waits: {}", answered.error().chain()));
      vok_os::log::info(kTarget, "approval answer was no longer applicable",
                        {{"error", answered.error().chain()}});
      effect.done = outcome("no_longer_applicable", "Nothing changed");
      return {};
    }
    if (op == "project.create") {
      const std::string project_id = "client-" + vok_server::access::hash(id);
      const auto& projects = host_.engine_->store()->projects();
      auto existing = projects.get(project_id);
      if (!existing) return internal(existing.error().message());
      if (!*existing) {
        auto project = vok_core::Project::create(text_at(input, "name"), "");
        project.id = vok_core::ProjectId(project_id);
        if (auto put = projects.put(project); !put) {
          if (put.error().is<vok_store::StoreError::ProjectNameConflict>()) {
            effect.done = outcome("refused", "A project with that name already exists");
            return {};
          }
          return internal(put.error().message());
        }
        host_.emit(events::event_of(
            events::SummaryChanged{.summary = host_.views_->summary(host_.cur())}));
      }
      effect.done = outcome("completed", "Project created", project_id);
      return {};
    }
    if (op == "agent.create") {
      auto project = host_.engine_->store()->projects().get(request.target);
      if (!project) return internal(project.error().message());
      if (!*project || (*project)->parent) {
        effect.done = outcome("no_longer_applicable", "That project is no longer available");
        return {};
      }
      auto orchestrator = Context(host_).roles(request.target);
      if (!orchestrator) return internal(orchestrator.error());
      const std::string name = text_at(input, "name");
      const std::string address = fmt::format("agent:{}:{}", request.target, name);
      // The agent this request made, on a second run: the name it recorded before making it.
      const auto* made = member(record, "effect");
      const bool ours = made && text_at(*made, "agent") == name;
      if (auto existing = orchestrator->team().agent(name)) {
        if (ours || existing->creation_request == id) {
          host_.emit(Value{{"kind", "sessions"}, {"session", address}});
          effect.done = outcome("completed", "Agent created", address);
        } else {
          effect.done = outcome("refused", "An agent with that name already exists");
        }
        return {};
      }
      Value spec_json = Value::object();
      spec_json["name"] = name;
      spec_json["role"] = input.at("role");
      spec_json["tools"] = Value::array({"*"});
      spec_json["title"] = text_at(input, "title");
      spec_json["look"] = text_at(input, "look");
      spec_json["allow_mutate"] = false;
      spec_json["delegates_to"] = Value::array();
      spec_json["model"] = nullptr;
      auto spec = json::from_value<vok_orchestrate::spec::AgentSpec>(spec_json);
      if (!spec) return failed(MutationKind::unsupported_operation);
      record["effect"] = Value{{"agent", name}};
      VOK_TRY(save());
      auto spawned = orchestrator->team().spawn(std::move(*spec));
      if (!spawned) {
        if (spawned.error().is<vok_orchestrate::OrchError::NotAllowed>()) {
          effect.done = outcome("refused", "An agent with that name already exists");
          return {};
        }
        return internal(spawned.error().message());
      }
      host_.emit(Value{{"kind", "sessions"}, {"session", address}});
      effect.done = outcome("completed", "Agent created", address);
      return {};
    }
    if (op == "agent.conversation.start") {
      if (const auto* e = member(record, "effect"))
        if (const auto* c = member(*e, "conversation"); c && c->is_string()) {
          effect.done = outcome("completed", "Started", c->get<std::string>());
          return {};
        }
      const std::string project = text_at(input, "project");
      const std::string name = text_at(input, "agent");
      auto listed = agents();
      if (!listed) return internal(listed.error());
      const auto found = std::ranges::find_if(*listed, [&](const ClientAgent& a) {
        return a.project.id.str() == project && a.record.name == name;
      });
      if (found == listed->end()) {
        effect.done = outcome("no_longer_applicable", "That agent is no longer available");
        return {};
      }
      auto orchestrator = Context(host_).roles(project);
      if (!orchestrator) return internal(orchestrator.error());
      auto started = orchestrator->threads().start(name);
      if (!started) {
        const auto& e = started.error();
        if (e.is<vok_orchestrate::OrchError::UnknownAgent>() ||
            e.is<vok_orchestrate::OrchError::Terminated>())
          effect.done = outcome("no_longer_applicable", "That agent is no longer available");
        else if (e.is<vok_orchestrate::OrchError::NotAllowed>())
          effect.done = outcome("refused", "That agent keeps one conversation");
        else
          return internal(e.message());
        return {};
      }
      record["effect"] = Value{{"conversation", *started}};
      VOK_TRY(save());
      effect.done = outcome("completed", "Started", *started);
      return {};
    }
    if (op == "chat.model") {
      const auto chosen = *json::from_value<vok_protocol::ChatModelInput>(input);
      const std::string wanted = requested_model_spec(chosen.model);
      // An earlier run of this request changed an agent's model already.
      namespace orch = vok_orchestrate;
      auto kept = host_.engine_->store()->records().get(orch::record::kModelChangeKind, id);
      if (!kept) return internal(kept.error().message());
      if (*kept) {
        auto made = json::from_value<orch::record::ModelChange>(**kept);
        if (!made) return internal(made.error().message());
        const bool same_agent =
            !request.target.starts_with("agent:") ||
            request.target == fmt::format("agent:{}:{}", made->project, made->agent);
        const auto canonical = canonical_selection(providers(), chosen.model);
        if (!same_agent || (made->model != wanted && made->model != canonical))
          return failed(MutationKind::counter_conflict);
        effect.done = outcome("completed", "Model changed");
        return {};
      }
      auto agent = agent_of(request.target);
      if (!agent) return internal(agent.error());
      if (*agent) {
        // An agent keeps its model in its record: switched there while it is idle.
        const auto canonical = canonical_selection(providers(), chosen.model);
        if (!canonical) {
          effect.done = outcome("refused", "That model is no longer available");
          return {};
        }
        auto orchestrator = Context(host_).roles((*agent)->project.id.str());
        if (!orchestrator) return internal(orchestrator.error());
        auto changed =
            orchestrator->team().select_idle_model((*agent)->record.name, *canonical, id);
        if (!changed) {
          const auto& e = changed.error();
          if (e.is<orch::OrchError::UnknownAgent>() || e.is<orch::OrchError::Terminated>()) {
            effect.done = outcome("no_longer_applicable", "That agent is no longer available");
            return {};
          }
          if (e.is<orch::OrchError::NotAllowed>() && e.message() == "the agent is busy") {
            effect.done = outcome("refused", "Wait for this agent to finish");
            return {};
          }
          return internal(e.message());
        }
        host_.emit(Value{{"kind", "sessions"}, {"session", (*agent)->id()}});
        effect.done = outcome("completed", "Model changed");
        return {};
      }
      auto session = host_.engine_->store()->sessions().get(request.target);
      if (!session) return internal(session.error().message());
      if (*session && text_at(**session, "model") == wanted) {
        effect.done = outcome("completed", "Model changed");
        return {};
      }
      if (!prepared) {
        auto ready = prepare(chosen.model);
        if (!ready) {
          effect.done = outcome("refused", "That model is no longer available");
          return {};
        }
        prepared = std::move(*ready);
      }
      auto conv = host_.chat_conv(request.target, std::nullopt, true, cancel);
      if (!conv) {
        effect.done = outcome("refused", "That chat is no longer available");
        return {};
      }
      if ((*conv)->is_running()) {
        effect.done = outcome("refused", "Wait for this reply to finish");
        return {};
      }
      auto ix = (*conv)->lock(cancel);
      if (!ix) return internal(std::string(vok_os::sync::to_string(ix.error())));
      if (!(**ix).select_model(prepared->canonical, prepared->router)) {
        effect.done = outcome("refused", "That model could not be changed");
        return {};
      }
      (*conv)->note(**ix);
      effect.done = outcome("completed", "Model changed");
      return {};
    }
    // "chat.send": the plain chat road (agents and work receive it through their own roads).
    const std::string text = text_at(input, "body");
    if (fresh) {
      // Accepted with its turn's index under the send lock, which is still held.
      if (fresh->conv->is_running()) {
        effect.done = outcome("accepted", "Accepted");
        return {};
      }
      if (!host_.start_turn_with(fresh->conv, text, true, {}, &effect.begun)) {
        effect.done = outcome("no_longer_applicable", "Nothing changed");
        return {};
      }
      effect.session = request.target;
      effect.index = fresh->index;
      effect.text = text;
      return {};
    }
    auto agent = agent_of(request.target);
    if (!agent) {
      if (agent.error().message() == kAgentUnavailable) {
        effect.done = outcome("no_longer_applicable", "Nothing changed");
        return {};
      }
      return internal(agent.error());
    }
    const auto& sessions = host_.engine_->store()->sessions();
    if (*agent) {
      const auto& a = **agent;
      if (a.record.state == vok_orchestrate::record::AgentState::Terminated) {
        effect.done = outcome("no_longer_applicable", "Nothing changed");
        return {};
      }
      if (const auto* e = member(record, "effect"); e && member(*e, "task")) {
        effect.done = outcome("completed", "Sent");
        return {};
      }
      auto orchestrator = Context(host_).roles(a.project.id.str());
      if (!orchestrator) return internal(orchestrator.error());
      const bool threaded =
          !request.target.starts_with("agent:") && a.record.session != request.target;
      if (threaded) {
        auto sent = orchestrator->threads().message("user", a.record.name,
                                                    std::optional(request.target), text, {});
        if (!sent) {
          const auto& e = sent.error();
          if (e.is<vok_orchestrate::OrchError::UnknownAgent>() ||
              e.is<vok_orchestrate::OrchError::Terminated>())
            effect.done = outcome("no_longer_applicable", "Nothing changed");
          else if (e.is<vok_orchestrate::OrchError::NotAllowed>())
            effect.done = outcome("refused", "That conversation cannot be written to");
          else
            return internal(e.message());
          return {};
        }
        record["effect"] = Value{{"steered", request.target}, {"conversation", a.id()}};
        VOK_TRY(save());
        effect.done = outcome("completed", "Sent");
        return {};
      }
      auto submitted =
          orchestrator->team().submit(a.record.name, vok_orchestrate::spec::TaskSpec(text));
      if (!submitted) {
        const auto& e = submitted.error();
        if (e.is<vok_orchestrate::OrchError::UnknownAgent>() ||
            e.is<vok_orchestrate::OrchError::Terminated>())
          effect.done = outcome("no_longer_applicable", "Nothing changed");
        else
          return internal(e.message());
        return {};
      }
      record["effect"] = Value{{"task", *submitted}, {"conversation", a.id()}};
      VOK_TRY(save());
      effect.done = outcome("completed", "Sent");
      return {};
    }
    // 1. The turn this request started on an earlier run.
    std::optional<std::uint64_t> recorded;
    if (const auto* e = member(record, "effect"))
      if (const auto* t = member(*e, "turnIndex"); t && t->is_number_unsigned())
        recorded = t->get<std::uint64_t>();
    if (recorded) {
      auto turns =
          sessions.list_turn_texts(request.target, std::numeric_limits<std::uint64_t>::max());
      if (!turns) return internal(turns.error().message());
      for (const auto& t : *turns)
        if (t.index == recorded && t.input == text) {
          effect.done = outcome("completed", "Sent");
          return {};
        }
    }
    // 2. to 8. Under the send lock (to the end of this effect): the chat, its turn count, the
    // turn started.
    auto send = host_.send_lock_.lock(cancel);
    if (!send) return internal(std::string(vok_os::sync::to_string(send.error())));
    auto conv = host_.chat_conv(request.target, std::nullopt, true, cancel);
    if (!conv) {
      effect.done = outcome("no_longer_applicable", "Nothing changed");
      return {};
    }
    if ((*conv)->is_running()) {
      effect.done = outcome("accepted", "Accepted");
      return {};
    }
    {
      auto ix = (*conv)->lock(cancel);
      if (!ix) return internal(std::string(vok_os::sync::to_string(ix.error())));
      if (!(**ix).model_ready()) return failed(MutationKind::model_unavailable);
    }
    auto session = sessions.get(request.target);
    if (!session) return internal(session.error().message());
    const Value* turn_count = *session ? member(**session, "turn_count") : nullptr;
    if (!turn_count || !turn_count->is_number_unsigned()) return internal("chat has no turn count");
    const std::uint64_t index = turn_count->get<std::uint64_t>();
    if (!recorded) {
      record["effect"] = Value{{"turnIndex", index}};
      VOK_TRY(save());
    } else if (*recorded != index) {
      effect.done = outcome("no_longer_applicable", "Nothing changed");
      return {};
    }
    if (!host_.start_turn_with(*conv, text, true, {}, &effect.begun)) {
      effect.done = outcome("no_longer_applicable", "Nothing changed");
      return {};
    }
    effect.session = request.target;
    effect.index = index;
    effect.text = text;
    return {};
  }();
  fresh.reset();
  if (!ran) return std::unexpected(ran.error());

  if (!effect.done) {
    // The turn started: both locks go before the wait for its start to be stored, so other
    // devices and the window's own send do not wait behind this one.
    held.reset();
    // The turn says when the person's message is stored; without its word in time the store
    // is asked.
    const auto heard = effect.begun.recv_until(cancel, vok_os::sync::Clock::now() + kStartWait);
    bool stored = heard && *heard;
    if (!stored) {
      auto turns = host_.engine_->store()->sessions().list_turn_texts(effect.session, 1);
      if (!turns) return internal(turns.error().message());
      stored = !turns->empty() && turns->back().index == effect.index &&
               turns->back().input == effect.text;
    }
    effect.done = stored ? outcome("completed", "Sent") : outcome("accepted", "Accepted");
    auto again_locked = lock_.lock(cancel);
    if (!again_locked) return internal(std::string(vok_os::sync::to_string(again_locked.error())));
    held.emplace(std::move(*again_locked));
  }

  // 8. Settlement: the stored receipt takes the outcome; id and acceptedAt stay.
  auto again = records.get(kMutationKind, id);
  if (!again) return internal(again.error().message());
  if (!*again) return internal("the client change is no longer stored");
  record = std::move(**again);
  auto receipt = json::from_value<MutationReceipt>(record["receipt"]);
  if (!receipt) return internal(receipt.error().message());
  if (receipt->status != "accepted") return *receipt;  // settled meanwhile by a retry
  if (effect.done->status == "accepted") return *receipt;
  receipt->status = effect.done->status;
  receipt->display = effect.done->display;
  receipt->resource_id = effect.done->resource;
  auto settled = json::to_value(*receipt);
  if (!settled) return internal(settled.error().message());
  record["receipt"] = std::move(*settled);
  VOK_TRY(save());
  return *receipt;
}

Status Api::resume(const CancelToken& cancel) {
  auto listed = host_.engine_->store()->records().list(kMutationKind, std::nullopt);
  if (!listed) return fail(listed.error().message());
  for (const auto& record : *listed) {
    const auto* receipt = member(record, "receipt");
    const auto* device = member(record, "device");
    if (!receipt || text_at(*receipt, "status") != "accepted" || !device || !device->is_string())
      continue;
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

vok_core::Expected<Value, ChatCreateFailure> Api::create_chat(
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
    return chat_item(host_.views_->summary_of(conv));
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
