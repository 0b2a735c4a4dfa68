// One agent turn from its input to its outcome: the opening (research state, classification,
// plan, system prompt, opening context), the step loop (request, model call, the reply's calls
// or its review, the stall limit) and the ending (forced answer, finalization, self-check and
// critic, note, research state and checkpoint, the answer event) or the stop.
#include <utility>

#include <fmt/format.h>

#include "vok_core/json/to_value.hpp"
#include "vok_core/saturating.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_os/fs/file_stamp.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/cancel/stopping.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/queries.hpp"
#include "vok_runtime/harness/calls.hpp"
#include "vok_runtime/harness/classify.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/harness/meta_tools.hpp"
#include "vok_runtime/harness/model_call.hpp"
#include "vok_runtime/harness/opening.hpp"
#include "vok_runtime/harness/reply_checks.hpp"
#include "vok_runtime/harness/report.hpp"
#include "vok_runtime/harness/request_budget.hpp"
#include "vok_runtime/harness/stall.hpp"
#include "vok_runtime/harness/steering_delivery.hpp"
#include "vok_runtime/harness/system_prompt.hpp"
#include "vok_runtime/harness/tool_set.hpp"
#include "vok_runtime/harness/working_state.hpp"
#include "vok_runtime/memory/recall.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::harness {

namespace {

using Event = events::HarnessEvent;
using vok_core::json::Value;
using vok_model::Message;

constexpr std::string_view kTarget = "vok_runtime::harness";
constexpr std::string_view kUnusableRepair =
    "Your last reply could not be used, so nothing ran. Send it again with valid arguments for "
    "the tool you meant to call. Put long text in several smaller edits instead of one large "
    "one.";
// Both limits are tested before their counters are raised.
constexpr std::uint32_t kRepairsInARow = 1;   // repaired while at most this many in a row
constexpr std::uint32_t kRepairsPerTurn = 3;  // ... and at most this many in the turn
constexpr std::size_t kStepDigestItems = 6;
// The digest size in the report of a forced answer. It equals the size force_answer uses for the
// message it sends; change both together or the report describes a different digest.
constexpr std::size_t kForcedDigestItems = 8;

bool is_memory_changed(const AgentError& e) {
  return std::holds_alternative<AgentError::MemoryChanged>(e.kind());
}
// The detail of an unusable reply; none for any other error.
const std::string* unusable_detail(const AgentError& e) {
  const auto* unusable = std::get_if<AgentError::UnusableReply>(&e.kind());
  return unusable ? &unusable->detail : nullptr;
}

// Everything one turn keeps between its stages.
class Turn {
 public:
  // A guard in the settings wraps the engine before anything uses it, so tools and queries of this
  // turn go through the guarded view. An empty sink is replaced by one that ignores events, which
  // spares every stage a null test.
  Turn(const Harness& harness, const engine::Engine& engine, const profile::AgentProfile& profile,
       const vok_core::ProjectId& project, std::string_view input, const events::EventSink& sink)
      : h_(harness),
        view_(harness.settings().guard ? engine.guarded(harness.settings().guard) : engine),
        run_guard_(engine.stopping()),
        profile_(profile),
        project_(project),
        input_(input),
        sink_(sink ? sink : events::EventSink([](Event) {})),
        metrics_(events::Metrics::start()),
        started_at_(vok_os::fs::stamp_clock_now()),
        started_(vok_core::time::DateTime::now()) {}

  Result<HarnessOutcome> run();

 private:
  void emit(Event::Kind kind) const { sink_(Event{std::move(kind)}); }
  const vok_store::Store& store() const { return *view_.store(); }
  // Touches the state and then writes it under the project and chat. A failed write reaches the
  // caller as an error.
  Status save_state() {
    state_.touch();
    VOK_TRY(store().research().put_state(project_.str(), h_.settings().chat, state_));
    return {};
  }
  std::uint32_t progress_measure() const;
  ModelCaller caller();
  Result<std::optional<std::string>> recall(std::string_view query, std::uint32_t budget);
  memory::Snapshot snapshot() const;
  // The function captures `this`, as the one from caller() does, so neither may outlive the turn.
  MemoryRecall recaller() {
    return [this](std::string_view query, std::uint32_t budget) { return recall(query, budget); };
  }
  events::ContextReport step_report(const budget::Assembled& assembled,
                                    std::span<const vok_model::ToolDef> tools,
                                    const std::string& digest) const;
  HarnessOutcome outcome();

  Status open();
  // One pass of the step loop: false when the loop ends.
  Result<bool> step();
  Result<HarnessOutcome> finish();
  // A stopped turn; the research state is stored again unless `store_state` is false.
  Result<HarnessOutcome> stop(bool store_state = true);

  // The harness, profile, project and input are borrowed, not copied. They have to outlive the
  // turn, which run_turn ensures by keeping it as a local.
  const Harness& h_;
  // The turn's own engine value; step() replaces it when acquired tools join.
  engine::Engine view_;
  cancel::RunGuard run_guard_;
  const profile::AgentProfile& profile_;
  const vok_core::ProjectId& project_;
  std::string_view input_;
  // Every stage is handed this sink and calls it as it is: a caller that gave none gets one
  // that drops the events.
  const events::EventSink sink_;

  events::Metrics metrics_;
  std::chrono::system_clock::time_point started_at_;
  vok_core::time::DateTime started_;
  vok_core::research::ResearchState state_;
  std::string query_;
  std::uint32_t budget_ = 0;
  bool trivial_ = false;
  SystemPrompt system_;
  std::string system_text_;
  OfferFlags offer_{};
  // Empty until open() succeeds, like the tallies. progress_measure(), snapshot() and
  // step_report() dereference them without a test, so they must not be called earlier.
  std::optional<Opening> opening_;
  std::optional<TurnTallies> tallies_;
  MetaTally meta_;
  std::vector<vok_core::InvocationId> cited_;
  // Steering texts delivered so far. They go into the state message of each later step, and the
  // outcome hands them to the caller.
  std::vector<std::string> steered_;
  std::vector<std::shared_ptr<vok_tools::Adapter>> acquired_;
  // One entry for each round this class pushes to the working set, in the same order. Any new
  // push_round needs its own push here, with 0 if nothing was retrieved, or the report's counts
  // shift against the rounds.
  std::vector<std::uint32_t> retrieval_;
  // Passes are limited by max_steps and counted before the cancellation test; steps are counted
  // after it. A pass cancelled at that point therefore raises the first and not the second.
  std::uint64_t passes_ = 0;
  std::uint64_t steps_ = 0;
  std::uint32_t repairs_in_a_row_ = 0;
  std::uint32_t repairs_ = 0;
  StallState stall_;
  ReplyCheckState checks_;
  std::string answer_;
  // Whether the person has already seen `answer_` as it stands. It decides if a changed text must
  // be withdrawn first and is passed on in the answer event.
  bool streamed_ = false;
  bool cancelled_ = false;
  bool forced_ = false;
  bool ran_out_ = false;
};

// Called twice in a step, once for the mark at the start and once after the calls. The difference
// is what judge_step goes by.
std::uint32_t Turn::progress_measure() const {
  return harness::progress_measure(
      ProgressInputs{.cards_created = metrics_.cards_created,
                     .progress_count = vok_core::saturate<std::uint32_t>(meta_.progress),
                     .loaded_actions = opening_->actions.loaded.size(),
                     .failed_retries = tallies_->failed_retries});
}

ModelCaller Turn::caller() {
  return [this](const ModelCallInput& in) { return call_model(h_, in, metrics_, sink_); };
}

Result<std::optional<std::string>> Turn::recall(std::string_view query, std::uint32_t budget) {
  return VOK_TRY(memory::recall(store(), project_.str(), query, budget));
}

// Records what the memory block was recalled with. It has to be taken after refresh_opening, so
// that the later check concerns the block the request really carries.
memory::Snapshot Turn::snapshot() const {
  return memory::Snapshot{.store = view_.store(),
                          .project = project_.str(),
                          .request = query_,
                          .budget = budget_,
                          .block = opening_->first.memory};
}

events::ContextReport Turn::step_report(const budget::Assembled& assembled,
                                        std::span<const vok_model::ToolDef> tools,
                                        const std::string& digest) const {
  return report(h_, profile_,
                ReportInputs{.prompt = system_,
                             .digest = digest,
                             .first = opening_->first,
                             .opening = opening_->rendered,
                             .working = opening_->working,
                             .retrieved = retrieval_,
                             .total = assembled.total,
                             .tools = tools,
                             .loaded_actions = opening_->actions.loaded.size(),
                             .step = steps_});
}

// Prepares all that step() and finish() rely on. The goal is stored before planning, so it
// survives a plan that is stopped or an error further on.
Status Turn::open() {
  // The working state of the conversation, its goal set from this turn.
  auto stored = VOK_TRY(store().research().get_state(project_.str(), h_.settings().chat));
  if (stored) state_ = std::move(*stored);
  const auto& goal = h_.settings().goal;
  // A goal whose request is blank counts as none, and the input becomes the goal instead.
  if (goal && !vok_core::text::trim_white_space(goal->request).empty()) {
    state_.goal = goal->request;
  } else {
    state_.goal = std::string(input_);
  }
  VOK_TRY(save_state());

  query_ = goal_query(h_, input_);
  budget_ = request_budget(h_);
  trivial_ = classify_trivial(query_, profile_.markers);
  emit(Event::Classified{.trivial = trivial_});
  if (const auto& rules = h_.settings().rules) {
    emit(Event::Rules{.applied = rules->refs, .held_back = rules->omitted});
  }
  if (h_.settings().planner && !trivial_) {
    auto plan = draft_plan(h_, profile_, input_, budget_, caller(), sink_);
    // A stop during planning just sets the flag. The opening is still completed, and the first
    // step() then ends the loop before any reasoning call.
    if (plan.stopped) {
      // run() tests this flag once the loop is over and takes the stopped ending.
      cancelled_ = true;
    } else if (adopt_plan(state_, std::move(plan.steps), sink_)) {
      // The state is written again because the adopted plan changed it.
      VOK_TRY(save_state());
    }
  }
  // The prompt and the offer flags are fixed here for the whole turn, while the opening, the state
  // digest and the tool list are renewed in each step.
  system_ = system_prompt(h_, view_.registry(), profile_);
  system_text_ = system_.render();
  offer_ = offer_flags(h_, profile_);
  opening_.emplace(VOK_TRY(open_turn(h_, view_, profile_, project_, input_, budget_, recaller())));
  tallies_.emplace(start_tallies(h_, view_, project_.str(), started_));
  return {};
}

// Runs one model call and whatever its reply leads to. True asks for another pass; false ends the
// loop, and the flags and `answer_` tell run() and finish() why. Errors that cannot be mended
// leave through the Result.
Result<bool> Turn::step() {
  // With max_steps at 2, two passes run and the third call ends here. With 0 the loop makes no
  // reasoning call and the turn goes straight to the forced answer.
  if (passes_ >= h_.settings().max_steps) {
    ran_out_ = true;
    return false;
  }
  ++passes_;
  // Tools acquired during the last pass join between steps, so the engine is not exchanged while
  // calls are running on it.
  if (auto scoped = join_acquired(view_, acquired_, opening_->actions.loaded)) {
    view_ = std::move(*scoped);
  }
  if (cancelled_ || h_.is_cancelled()) {
    cancelled_ = true;
    return false;
  }
  // True at the start of the second step: the first offers just the actions loaded by the opening,
  // and the deferred ones join from here on.
  if (steps_ == 1) load_deferred(opening_->actions.loaded, opening_->actions.deferred);
  ++steps_;
  metrics_.steps = vok_core::saturating_add(metrics_.steps, 1u);
  emit(Event::Step{.index = steps_});
  // Taken after the acquired and deferred names are in the list. Taken earlier, that loading would
  // pass for progress made by this step.
  stall_.progress_mark = progress_measure();

  // Recalls memory anew in each pass, with the turn's original query. The snapshot that follows
  // depends on this order.
  opening_->rendered =
      VOK_TRY(refresh_opening(h_, opening_->first, opening_->working, query_, budget_, recaller()));
  const auto memory_snapshot = snapshot();
  const auto digest = state_.digest(kStepDigestItems);
  auto state_message = state_message_with(digest, steered_);
  // The state message is appended after assembly, so its tokens are reserved first. It does not
  // enter the working set, so old state messages do not pile up there.
  auto assembled = opening_->working.assemble_with(
      system_text_, budget::WorkingSet::message_tokens(state_message));
  assembled.messages.push_back(state_message);
  metrics_.peak_prompt_tokens = std::max(metrics_.peak_prompt_tokens, assembled.total);
  // One shared list serves the request, the report and the review, so the reply is judged against
  // exactly the tools that were offered.
  const SharedTools tools = share(tool_set(h_, view_.registry(), opening_->actions.loaded, offer_));
  auto report = step_report(assembled, *tools, digest);
  // The message sent also carries what the person said while the turn worked: that part is
  // working state, not tool rounds.
  const std::uint32_t sent_state = budget::WorkingSet::message_tokens(state_message);
  if (sent_state > report.working_state) {
    // If the report counted 300 tokens of state and the message holds 420, 120 move over: tool
    // rounds of 500 become 380, and rounds of 100 become 0, since the unsigned value must not go
    // below zero.
    const std::uint32_t raise = sent_state - report.working_state;
    report.tool_rounds = report.tool_rounds > raise ? report.tool_rounds - raise : 0;
    report.working_state = sent_state;
  }
  emit(Event::Context{.report = std::move(report)});

  // Built before the call and used twice, for the hold decision and for the review, so both go by
  // the same facts.
  const CallFacts facts{tallies_->changed_files, tallies_->last_check,
                        tallies_->last_checkable_change, tallies_->call_refused};
  // Held text is not streamed. The review receives it as `held_text` instead.
  const bool held = hold_text(checks_, facts);
  // Handed to the call by pointer, for the repair round below to quote.
  std::string raw_reply;
  auto outcome = call_model(h_,
                            ModelCallInput{.role = events::CallRole::Reason,
                                           .system = system_text_,
                                           .messages = share(std::move(assembled.messages)),
                                           .tools = tools,
                                           .stream = !held,
                                           .raw_reply = &raw_reply,
                                           .memory_check = [&] { return memory_snapshot.check(); }},
                            metrics_, sink_);
  if (!outcome) {
    // The next pass refreshes the opening and sends the request again. This pass is still spent,
    // so memory that keeps changing runs into max_steps instead of looping for ever.
    if (is_memory_changed(outcome.error())) return true;
    const auto* unusable = unusable_detail(outcome.error());
    if (unusable && repairs_in_a_row_ <= kRepairsInARow && repairs_ <= kRepairsPerTurn) {
      ++repairs_in_a_row_;
      ++repairs_;
      metrics_.provider_retries = vok_core::saturating_add(metrics_.provider_retries, 1u);
      // Copied out of the error, whose string the pointer merely borrows.
      const std::string detail = *unusable;
      emit(Event::Retry{
          .role = "reason", .attempt = repairs_, .delay_ms = 0, .error = detail, .repair = true});
      budget::Round round;
      // A blank raw reply is left out, and the round then holds the repair request alone.
      if (!vok_core::text::trim_white_space(raw_reply).empty()) {
        round.push_back(Message::assistant(std::move(raw_reply)));
      }
      round.push_back(Message::user(fmt::format("{} ({})", kUnusableRepair, detail)));
      opening_->working.push_round(std::move(round));
      retrieval_.push_back(0);
      return true;
    }
    // Reached by errors that are neither changed memory nor an unusable reply, and by unusable
    // replies once a repair limit is used up.
    return std::unexpected(std::move(outcome).error());
  }
  // A successful result without a reply means the call was stopped.
  if (!*outcome) {
    cancelled_ = true;
    return false;
  }
  // A usable reply ends the run of repairs; the total for the turn stays.
  repairs_in_a_row_ = 0;
  auto reply = std::move(**outcome);
  const ReviewInputs review_in{.engine = view_,
                               .project = project_,
                               .held_text = held ? std::optional(reply.text) : std::nullopt,
                               .facts = facts,
                               .offered = *tools,
                               .trivial = trivial_,
                               .started_at = started_at_};
  auto review = review_reply(h_, reply, review_in, checks_, stall_, sink_);
  // Steering and repair both push a round and go on without judging the step for progress. HandOn
  // is the one verdict that goes on to the tool calls.
  switch (review.verdict) {
    case ReplyVerdict::DeliverSteering: {
      // Just the text is recorded. The reply's calls are not run on this path, so the round would
      // hold no answers to them.
      budget::Round round{Message::assistant(reply.text)};
      deliver_steering(h_, review.steering, round, steered_, sink_);
      opening_->working.push_round(std::move(round));
      retrieval_.push_back(0);
      return true;
    }
    case ReplyVerdict::Repair:
      opening_->working.push_round(std::move(review.repair_round));
      retrieval_.push_back(0);
      return true;
    case ReplyVerdict::Accept:
      // The accepted text may be empty. finish() then still asks for a forced answer, though
      // `forced_` stays false because the reply was accepted.
      answer_ = std::move(review.answer);
      checks_.answered = true;
      streamed_ = !answer_.empty();
      return false;
    case ReplyVerdict::HandOn:
      break;
  }

  // The reply's calls, answered in order into the round.
  budget::Round round{Message::assistant(reply.text, reply.tool_calls)};
  // Taken from the current view and used for both meta tools and actions of this reply, so both
  // run on the same engine.
  const auto narrating = view_.narrating(reply.text);
  // Raised by answer_meta across all meta calls of this reply, then stored as the round's entry in
  // `retrieval_`.
  std::uint32_t retrieved = 0;
  // Holds references to locals of this step, so it must not be kept after run_tool_calls returns.
  MetaAnswerer meta = [&](const vok_model::ToolCall& call) -> MetaAnswer {
    MetaTurn turn{narrating, profile_, project_.str(), opening_->actions.loaded,
                  acquired_, state_,   metrics_,       sink_};
    auto answer = VOK_TRY(answer_meta(h_, turn, meta_, call, retrieved));
    return std::optional<std::string>(std::move(answer));
  };
  const CallStep call_step{.harness = h_,
                           .engine = narrating,
                           .profile = profile_,
                           .project = project_.str(),
                           .reads_pictures = h_.router().strong()->reads_pictures(),
                           .sink = sink_};
  auto flow = VOK_TRY(run_tool_calls(call_step, reply.tool_calls, meta,
                                     CallBooks{*tallies_, cited_, metrics_}, round));
  // The unfinished round is dropped, not pushed.
  if (flow == CallFlow::Cancelled) {
    cancelled_ = true;
    return false;
  }
  bool steered = false;
  if (h_.settings().steering) {
    // Drained after the calls are done, so the person's words follow the tool answers in the round
    // and the model reads them in the next step.
    auto inputs = h_.settings().steering->drain();
    if (!inputs.empty()) {
      deliver_steering(h_, inputs, round, steered_, sink_);
      // New input gives the model a fresh start: the idle count is cleared and this step is not
      // judged, as judging could count it as idle at once.
      stall_.idle_steps = 0;
      steered = true;
    }
  }
  // Has to come before push_round, which takes the round away; a nudge added later would not reach
  // the model.
  if (!steered) judge_step(stall_, progress_measure(), round, sink_);
  opening_->working.push_round(std::move(round));
  retrieval_.push_back(retrieved);
  return !stall_stop(stall_, sink_);
}

// Moves the citations, state, steering texts and metrics out, so it must be the last use of those
// members.
HarnessOutcome Turn::outcome() {
  HarnessOutcome out;
  out.cited = std::move(cited_);
  out.state = std::move(state_);
  out.steered = std::move(steered_);
  out.metrics = std::move(metrics_);
  out.steps = steps_;
  out.trivial = trivial_;
  return out;
}

// The ending of a stopped turn. It emits the harness's stop event and returns what was gathered,
// without writing a note or a checkpoint.
Result<HarnessOutcome> Turn::stop(bool store_state) {
  if (store_state) VOK_TRY(save_state());
  metrics_.finish();
  auto event = h_.stopped_event();
  // Read before the event is moved into the sink.
  const bool interrupted = std::holds_alternative<Event::Interrupted>(event.kind);
  sink_(std::move(event));
  HarnessOutcome out = outcome();
  out.cancelled = true;
  out.interrupted = interrupted;
  return out;
}

// Turns the loop's result into the stored answer: force one if there is none, finalize, check,
// perhaps revise, finalize again, store, announce. An error on the way ends the turn before the
// answer event is sent.
Result<HarnessOutcome> Turn::finish() {
  // True when the loop ended without an accepted reply, by the step limit or by the stall limit.
  forced_ = !checks_.answered;
  if (answer_.empty()) {
    ForcedAnswerInputs in{
        .refresh = [this]() -> Result<std::function<Status()>> {
          opening_->rendered = VOK_TRY(
              refresh_opening(h_, opening_->first, opening_->working, query_, budget_, recaller()));
          // The snapshot is captured by value, so the check still compares with this attempt's
          // memory even if a later refresh replaces the opening.
          return std::function<Status()>([shot = snapshot()] { return shot.check(); });
        },
        .system_prompt = system_text_,
        .state = state_,
        .profile = profile_,
        .working_set = opening_->working,
        .report =
            [this](const budget::Assembled& assembled, const vok_model::Message& state_message) {
              (void)state_message;
              // Builds its own digest of the state; the message handed in is not needed.
              return step_report(assembled, {}, state_.digest(kForcedDigestItems));
            }};
    auto forced = VOK_TRY(force_answer(in, caller(), sink_));
    if (!forced) return stop(false);  // the state was stored when the loop ended
    answer_ = std::move(*forced);
    streamed_ = !answer_.empty();
  }

  std::vector<std::string> calls;
  calls.reserve(cited_.size());
  for (const auto& id : cited_) calls.push_back(id.str());
  // An answer that changes after the person saw it is taken back first; the same text stays
  // as it streamed.
  const auto settle = [this](std::string settled) {
    // Identical text keeps its streamed mark, so nothing is withdrawn or shown twice.
    if (settled == answer_) return;
    if (streamed_ && !answer_.empty()) emit(Event::TextWithdrawn{.text = answer_});
    answer_ = std::move(settled);
    streamed_ = false;
  };
  // Runs before the self-check, so the check reads the finalized text rather than the raw reply.
  settle(VOK_TRY(engine::finalize_answer(view_, project_.str(), calls, answer_)));

  const auto& t = *tallies_;
  // A check counts only if it came after the last checkable change: change at 5 and check at 7 is
  // checked, check at 3 is not, and neither is a change without a check. With no checkable change
  // it is true.
  const ChangeFacts changes{.checkable_changes = t.checkable_changes,
                            .checked = !t.last_checkable_change ||
                                       (t.last_check && *t.last_check > *t.last_checkable_change),
                            .asked = checks_.check_asked.has_value(),
                            .forced = forced_};
  auto check = self_check(answer_, cited_.size(), trivial_, steps_, changes);
  // Reported before the critic runs, so the event describes the draft. A revised answer is not
  // checked again.
  report_self_check(check, sink_);
  if (critic_runs(h_, trivial_, check, changes)) {
    CriticRequest request{
        .system_prompt = system_text_, .state = state_, .profile = profile_, .budget = budget_};
    if (auto revised = run_critic(request, answer_, check.note, caller(), sink_))
      settle(std::move(*revised));
  }
  // The critic's text has not been through finalization yet, so this pass is needed for it.
  settle(VOK_TRY(engine::finalize_answer(view_, project_.str(), calls, answer_)));

  auto note = vok_core::Note::create(vok_core::project::NoteKind::Finding, answer_,
                                     vok_core::project::Author::Agent);
  // Copied, not moved, since outcome() still has to hand `cited_` to the caller.
  note.cites_invocations = cited_;
  VOK_TRY(store().projects().put_note(project_.str(), note));
  VOK_TRY(save_state());
  // Closed before the checkpoint and the log read the metrics.
  metrics_.finish();
  Value checkpoint = Value::object();
  checkpoint["goal"] = state_.goal;
  checkpoint["steps"] = steps_;
  checkpoint["metrics"] = VOK_TRY(vok_core::json::to_value(metrics_));
  checkpoint["cited"] = Value(calls);
  VOK_TRY(store().projects().put_checkpoint(project_.str(), checkpoint));
  vok_os::log::info(kTarget, "turn finished",
                    {{"steps", std::to_string(steps_)},
                     {"model_calls", std::to_string(metrics_.total_model_calls())},
                     {"prompt_tokens", std::to_string(metrics_.prompt_tokens)},
                     {"cached_tokens", std::to_string(metrics_.cached_tokens)},
                     {"completion_tokens", std::to_string(metrics_.completion_tokens)},
                     {"tool_calls", std::to_string(metrics_.tool_calls)},
                     {"duplicates", std::to_string(metrics_.duplicate_tool_calls)},
                     {"retries", std::to_string(metrics_.provider_retries)},
                     {"ms", std::to_string(metrics_.elapsed_ms)}});
  // Sent after the note, state and checkpoint are stored, so a listener that sees the answer can
  // count on those writes having succeeded.
  emit(Event::Answer{.text = answer_, .streamed = streamed_});
  // Comes after the checkpoint and the log, because it empties the state and metrics they read.
  HarnessOutcome out = outcome();
  out.answer = std::move(answer_);
  out.forced = forced_;
  out.ran_out = ran_out_;
  return out;
}

// Cancellation is tested first, so a turn that was stopped does not ask the model for a forced
// answer, even if it also ran out of steps.
Result<HarnessOutcome> Turn::run() {
  VOK_TRY(open());
  while (VOK_TRY(step())) {
  }
  if (cancelled_) return stop();
  return finish();
}

}  // namespace

Result<HarnessOutcome> Harness::run_turn(const engine::Engine& engine,
                                         const profile::AgentProfile& profile,
                                         const vok_core::ProjectId& project, std::string_view input,
                                         const events::EventSink& sink) const {
  Turn turn(*this, engine, profile, project, input, sink);
  return turn.run();
}

}  // namespace vok_runtime::harness
