// Turns of stored conversations through the facade: the conversation's model router (its
// managed session lane when the strong model keeps vendor sessions), the wiring a turn shares
// with the context preview, and `ask_session`, which begins, runs and records one turn while
// passing its events on and keeping steering messages as they are delivered; and `ask_prepared`,
// the same for a turn whose engine, profile, models and settings its caller prepared.
#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "router_error.hpp"
#include "vok/wiring.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/provider.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/budget/working_set.hpp"
#include "vok_runtime/conversations/tool.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/queries.hpp"
#include "vok_runtime/skills/catalog.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_sdk/prepared.hpp"
#include "vok_sdk/settings.hpp"
#include "vok_sdk/turn.hpp"
#include "vok_sdk/vok.hpp"

namespace vok_sdk {

namespace {

using vok_runtime::AgentError;
namespace events = vok_runtime::events;

void append_once(std::vector<std::string>& names, std::string_view name) {
  if (std::ranges::find(names, name) == names.end()) names.emplace_back(name);
}

// The conversation text of a turn: the digest, a line break and the carry-over text; either
// alone; or none.
std::optional<std::string> conversation_text(std::optional<std::string> digest,
                                             std::optional<std::string> carry) {
  if (digest && carry) return fmt::format("{}\n{}", *digest, *carry);
  if (digest) return digest;
  return carry;
}

VokError refused(std::string reason) {
  return VokError(VokError::AdmissionRejected{std::move(reason)});
}

// A message a turn can be asked with: UTF-8 (the first bad byte named), not blank, and at
// most `cap` bytes.
Status check_message(std::string_view message, std::uint64_t cap) {
  for (std::size_t i = 0; i < message.size();) {
    const auto d = vok_core::text::decode_at(message, i);
    if (!d.valid)
      return std::unexpected(refused(fmt::format("the message is not valid UTF-8 (byte {})", i)));
    i += d.length;
  }
  if (vok_core::text::trim_white_space(message).empty())
    return std::unexpected(refused("the message is empty"));
  if (message.size() > cap)
    return std::unexpected(refused(fmt::format(
        "the message is {} bytes, more than the limit of {} bytes", message.size(), cap)));
  return {};
}

// What the caller's options say of the harness's settings: focus, pictures, presenting, the
// mode, the gate, the token, the steering queue and who watches the running calls.
void with_options(TurnSettings& turn, TurnOptions& options, const Engine& engine,
                  const vok_core::ProjectId& execution) {
  turn.focus = options.focus;
  turn.pictures = std::move(options.pictures);
  turn.present = options.present;
  if (options.execution_mode) turn.mode = *options.execution_mode;
  if (!options.may_change_state) turn.mode = vok_core::action::ExecutionMode::Plan;
  turn.approvals = options.approvals;
  turn.cancel = options.cancel;
  turn.steering = options.steering;
  turn.tool_output = options.tool_output;
  // "Allow always" lasts beyond this process: the gate keeps such grants in the store, for
  // the project the turn works in, unless its owner gave it a lasting store already (which
  // one it keeps is all the answer says).
  if (options.approvals)
    (void)options.approvals->keep_in_unless_kept(engine.store(), execution.str());
}

// What a prepared turn records in place of the conversation's own records (PreparedTurn).
struct TurnRecorders {
  decltype(PreparedTurn::record) record{};
  decltype(PreparedTurn::start_failed) start_failed{};
  decltype(PreparedTurn::record_failure) record_failure{};
};

// Steps 13 to 16 of a turn: its start stored with `input`, the harness run with `message`, the
// pending commit waited for, the failure or the finished turn stored.
Result<HarnessOutcome> run_and_record(
    const Engine& engine, Session& conversation, std::string_view input, std::string_view message,
    const Harness& harness, const Engine& turn_engine, const AgentProfile& profile,
    const vok_core::ProjectId& execution, std::optional<vok_runtime::session::Goal> goal,
    TurnOptions options, const events::EventSink& on_event, const TurnRecorders& recorders = {}) {
  // 13. The start of the turn in the conversation's records.
  if (auto begun =
          conversation.begin_turn_with(engine, input, std::move(goal), std::move(options.images));
      !begun && (!recorders.start_failed || !recorders.start_failed(begun.error())))
    return std::unexpected(VokError(std::move(begun).error()));
  if (options.begun) options.begun();

  // 14. The turn. A steering message the model received is kept at once, so that it outlives
  //     a turn that fails later.
  std::mutex kept;
  const events::EventSink sink = [&](events::HarnessEvent event) {
    if (const auto* steered = std::get_if<events::HarnessEvent::Steered>(&event.kind)) {
      const vok_runtime::steer::SteeringInput steering{.text = steered->text,
                                                       .context = steered->context};
      std::lock_guard lock(kept);
      if (auto stored = conversation.steered_now(engine, steering.model_text()); !stored)
        vok_os::log::warn("vok_sdk",
                          fmt::format("could not keep a message sent while the turn ran: {}",
                                      stored.error().message()));
    }
    if (on_event) on_event(std::move(event));
  };
  auto outcome = harness.run_turn(turn_engine, profile, execution, message, sink);

  // 15. A turn with a cancel token waits until its pending commit is done.
  if (options.cancel) {
    if (auto committed = options.cancel->wait_for_commit(); !committed && outcome)
      outcome = std::unexpected(AgentError(std::move(committed).error()));
  }

  // 16. The failure or the finished turn, stored.
  if (!outcome) {
    if (recorders.record_failure)
      recorders.record_failure(conversation, input, outcome.error().message());
    else
      VOK_TRY(conversation.fail_turn(engine, input, outcome.error().message()));
    return std::unexpected(VokError(std::move(outcome).error()));
  }
  if (const auto& record = recorders.record) {
    if (auto recorded = record(conversation, input, *outcome); !recorded)
      return std::unexpected(VokError(VokError::ResultNotStored{
          .answer = outcome->answer, .reason = std::move(recorded).error()}));
  } else if (auto recorded = conversation.record_turn(engine, input, *outcome); !recorded) {
    return std::unexpected(VokError(VokError::ResultNotStored{
        .answer = outcome->answer, .reason = recorded.error().message()}));
  }
  return std::move(*outcome);
}

}  // namespace

Result<ModelRouter> session_router(const Vok& vok, const Session& conversation) {
  const std::string& id = conversation.record.id.str();
  const Parts& parts = vok.parts();
  auto routed = parts.router.for_conversation(fmt::format("chat/{}", id));
  if (!routed) return std::unexpected(router_error(std::move(routed).error()));
  ModelRouter bound = std::move(*routed);
  const std::string model = bound.strong()->model_id();
  if (!parts.subscriptions.policy().reuse || !parts.subscriptions.manages(model)) return bound;

  auto lane = parts.subscriptions.session_with(fmt::format("session/{}", id), model);
  if (!lane) return bound;
  vok_model::SharedProvider fast = bound.fast();
  if (bound.single_tier()) {
    if (auto stateless = parts.subscriptions.stateless(model)) fast = std::move(stateless);
  }
  return ModelRouter(std::move(fast), std::move(lane));
}

namespace wiring {

Result<Wired> wire(const Vok& vok, const Session& conversation,
                   const vok_core::ProjectId& execution, std::string_view query,
                   const ModelRouter& turn_router, std::span<const TurnTools> tools) {
  const auto& project = conversation.record.project;
  auto [ruled, rules] = VOK_TRY(with_rules(vok, project, execution, query));
  auto [recalled, conversations] = VOK_TRY(with_conversations(vok, std::move(ruled), conversation));
  auto [skilled, catalog] = with_skills(vok, std::move(recalled), project);

  const std::string owner = fmt::format("session:{}", conversation.record.id.str());
  const auto turn = turn_tools(vok, tools, turn_router, owner);
  auto [engine, profile] = with_tools(vok, std::move(skilled), turn);
  owned(vok, profile, owner);

  if (catalog) {
    AgentProfile& changed = profile.edit();
    changed.distillers.push(vok_runtime::skills::distiller());
    append_once(changed.core_actions, vok_runtime::skills::kReadAction);
  }
  if (conversations) {
    AgentProfile& changed = profile.edit();
    changed.distillers.push(vok_runtime::conversations::distiller());
    if (!changed.capabilities.specs.empty()) {
      append_once(changed.core_actions, "conversations.search");
      append_once(changed.core_actions, "conversations.read");
    }
  }
  return Wired{.engine = std::move(engine),
               .profile = std::move(profile),
               .rules = std::move(rules),
               .skills = std::move(catalog)};
}

}  // namespace wiring

Result<HarnessOutcome> Vok::ask_session(Session& conversation, std::string_view message,
                                        TurnOptions options,
                                        const events::EventSink& on_event) const {
  const Engine& engine = *engine_;

  // 0. The message itself, before anything is read or written.
  VOK_TRY(check_message(message, settings_->max_message_bytes));

  // 1. The conversation as stored now, the project its work runs in, the attached files.
  VOK_TRY(conversation.refresh_context(engine));
  const vok_core::ProjectId execution = VOK_TRY(conversation.execution_project(engine));
  VOK_TRY(conversation.prepare_artifacts(engine, message));

  // 2. The conversation's models.
  ModelRouter turn_router = VOK_TRY(session_router(*this, conversation));

  // 3. The carried-over run and the goal; rules and memory are chosen for the goal.
  const auto carried = VOK_TRY(vok_runtime::session::unfinished(engine, conversation));
  std::optional<vok_runtime::session::Goal> goal = vok_runtime::session::goal_for(carried, message);
  const std::string query = goal ? goal->text() : std::string(message);

  // 4.–6. Rules, memory, past conversations, skills and the turn's tools.
  wiring::Wired wired =
      VOK_TRY(wiring::wire(*this, conversation, execution, query, turn_router, options.tools));

  // 7. Posts made into the conversation since it was last read.
  VOK_TRY(conversation.read_posts(engine));

  // 8.–12. The harness. A message that alone is larger than a request may be is refused
  //     before it reaches the model.
  TurnSettings turn = wiring::turn_settings(*this);
  const std::uint32_t budget = vok_runtime::budget::request_budget(
      turn.context_budget, turn_router.strong()->context_window());
  if (vok_model::estimate_tokens(message) > budget)
    return std::unexpected(refused(
        fmt::format("the message is about {} tokens, more than the context budget of {} tokens",
                    vok_model::estimate_tokens(message), budget)));
  std::optional<std::string> carry;
  std::vector<std::string> works;
  if (carried) {
    carry = carried->carry(vok_runtime::engine::continued(*wired.engine, carried->works), budget);
    turn.done_before = carried->calls;
    turn.cut_short = carried->cut_short();
    works = carried->works;
  }
  const Engine turn_engine =
      wired.engine->for_work(conversation.work_of(conversation.record.turn_count))
          .continuing(std::move(works));

  turn.chat = conversation.record.id.str();
  turn.goal = goal;
  turn.conversation = conversation_text(conversation.conversation_digest(), std::move(carry));
  turn.rules = std::move(wired.rules);
  turn.skills = std::move(wired.skills);
  with_options(turn, options, engine, execution);
  const Harness harness(std::move(turn_router), std::move(turn));

  // 13.–16. The turn, begun, run and recorded.
  return run_and_record(engine, conversation, message, message, harness, turn_engine,
                        wired.profile.get(), execution, std::move(goal), std::move(options),
                        on_event);
}

Result<HarnessOutcome> ask_prepared(Session& conversation, std::string_view message,
                                    PreparedTurn turn, TurnOptions options,
                                    const events::EventSink& on_event,
                                    std::uint64_t max_message_bytes) {
  const Engine& engine = *turn.engine;
  VOK_TRY(check_message(message, max_message_bytes));
  VOK_TRY(conversation.refresh_context(engine));
  VOK_TRY(conversation.read_posts(engine));

  TurnSettings settings = std::move(turn.settings);
  if (settings.chat.empty()) settings.chat = conversation.record.id.str();
  if (!settings.conversation) settings.conversation = conversation.conversation_digest();
  with_options(settings, options, engine, turn.project);
  const Harness harness(std::move(turn.router), std::move(settings));
  return run_and_record(engine, conversation, turn.input, message, harness, engine, *turn.profile,
                        turn.project, std::nullopt, std::move(options), on_event,
                        TurnRecorders{.record = std::move(turn.record),
                                      .start_failed = std::move(turn.start_failed),
                                      .record_failure = std::move(turn.record_failure)});
}

}  // namespace vok_sdk
