// The call stage of a step: the call gate that judges a reply's tool calls in order, the
// approval wait of a change, the batch runs through the engine and the handling of their
// results into evidence cards, `tool_result` events and tool messages.
#include "vok_runtime/harness/calls.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "vok_core/json/value.hpp"
#include "vok_core/json/writer.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_os/io_error.hpp"
#include "vok_os/log.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/mpsc.hpp"
#include "vok_os/sync/spare_threads.hpp"
#include "vok_runtime/approval/decide.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/approval/grant_class.hpp"
#include "vok_runtime/approval/preview.hpp"
#include "vok_runtime/approval/protected_folders.hpp"
#include "vok_runtime/budget/working_set.hpp"
#include "vok_runtime/catalog/meta_tools.hpp"
#include "vok_runtime/distill/distill.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/inputs.hpp"
#include "vok_runtime/engine/pending.hpp"
#include "vok_runtime/engine/run.hpp"
#include "vok_runtime/evidence/card_text.hpp"
#include "vok_runtime/evidence/reuse.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/harness/opening.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_runtime/workspace/pictures.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/scrub.hpp"
#include "vok_store/store.hpp"
#include "vok_tools/action_matches.hpp"

namespace vok_runtime::harness {

namespace {

using vok_core::Invocation;
using vok_core::InvocationStatus;
using vok_core::RiskTier;
using vok_core::json::Value;
using vok_model::Message;
using vok_model::ToolCall;

constexpr std::string_view kCallsLogTarget = "vok_runtime::harness";
// Runs of one batch that go on at the same time.
constexpr std::size_t kRunsAtOnce = 4;
// Characters of an earlier change's output quoted in the done-before answer.
constexpr std::size_t kDoneBeforeChars = 600;
// Characters of a failed call's error in the log line.
constexpr std::size_t kLoggedErrorChars = 160;

bool changes_state(RiskTier risk) {
  return risk == RiskTier::Mutate;
}

std::uint32_t digest_count(const TurnTallies::Counts& counts, std::string_view digest) {
  auto it = counts.find(digest);
  return it == counts.end() ? 0 : it->second;
}

// The project folder a files change is judged against: where its path really lands decides
// whether it writes a protected folder. None for another call, or when the folder cannot be
// had (the engine's run then fails the call on that same folder).
std::optional<std::filesystem::path> change_folder(const CallStep& step, std::string_view action) {
  if (!approval::changes_file(action)) return std::nullopt;
  auto folder = workspace::workspace_dir(*step.engine.store(), step.project);
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

// The key a change carried over from an interrupted turn is found by: the digest of its
// canonical input with credentials scrubbed. The store keeps a call's input scrubbed, so a
// carried-over change whose input held a credential is known only in that form; the model
// asking for it again writes the credential itself. Both sides are keyed by the scrubbed form
// (scrubbing is idempotent), so that change is not made twice.
std::string carried_key(std::string_view action, const Value& input) {
  if (!vok_store::scrub::any_needs_scrub(input)) return distill::call_digest(action, input);
  Value scrubbed = input;
  vok_store::scrub::scrub_all(scrubbed);
  return distill::call_digest(action, scrubbed);
}

std::string fill_answer(std::string_view pattern, std::string_view value) {
  return fmt::format(fmt::runtime(pattern), value);
}

// Counts the characters of a value's compact text as it is written, without keeping it: a
// large output is not copied into a string only to be measured. The writer hands over many
// small pieces, so they are gathered and counted a buffer at a time.
class CharCounter final : public vok_core::json::Sink {
 public:
  vok_core::json::Status write(std::string_view bytes) override {
    if (bytes.size() > kBufferBytes - used_) {
      flush();
      if (bytes.size() > kBufferBytes) {
        chars_ += vok_model::count_chars(bytes);
        return {};
      }
    }
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }
  std::uint64_t chars() {
    flush();
    return chars_;
  }

 private:
  static constexpr std::size_t kBufferBytes = 4096;
  void flush() {
    chars_ += vok_model::count_chars(std::string_view(buffer_.data(), used_));
    used_ = 0;
  }
  std::array<char, kBufferBytes> buffer_;
  std::size_t used_ = 0;
  std::uint64_t chars_ = 0;
};

// The token estimate of `json::dump(output)`.
std::uint32_t dumped_tokens(const Value& output) {
  CharCounter counter;
  vok_core::json::TextWriter writer(counter, vok_core::json::InvalidUtf8::replace);
  VOK_MUST(writer.value(output));  // the counter never refuses, and ill-formed text is replaced
  return vok_model::estimate_tokens_for_chars(counter.chars());
}

// A finished run with the part of its handling that needs nothing of the turn: the evidence
// card, the card's text for the model, the token estimate of the raw output and the pictures
// the engine filed for the call. It is worked out on the thread that ran the call, so the
// large outputs of a batch are summarised side by side, not one after another on the turn's
// thread. The invocation keeps everything but its output, which `settle` hands to its caller
// to free: a spare thread frees it after sending the result, so the turn does not wait for
// that either. The pictures are taken here, so a result the stage does not use (a batch a
// stop abandoned, the results after an engine error) takes its pictures with it instead of
// leaving them filed in the engine for the rest of the program.
struct Ran {
  Invocation invocation;
  vok_core::research::EvidenceCard card;
  std::string text;
  std::uint32_t raw_tokens = 0;
  std::vector<vok_tools::Picture> pictures;
};

Result<Ran> settle(const CallStep& step, Result<Invocation> run, Value& spent) {
  if (!run) return std::unexpected(std::move(run.error()));
  auto pictures = step.engine.pictures()->take(run->id.str());
  auto card = distill::distill(*run, step.profile.distillers);
  std::string text = evidence::card_for_model(card);
  const std::uint32_t raw_tokens = dumped_tokens(run->output);
  spent = std::exchange(run->output, Value());
  return Ran{.invocation = std::move(*run),
             .card = std::move(card),
             .text = std::move(text),
             .raw_tokens = raw_tokens,
             .pictures = std::move(pictures)};
}

// What one call reports while it runs, handed on to the turn's watcher as whole UTF-8 (a piece
// cut inside a sequence waits for the rest of it) and never after the call ended: a tool's
// threads may report later still (a code run ends in the background after a stop). The mutex
// is held across the hand-on, so once `close` returns nothing more is handed on.
class LiveOutput {
 public:
  using Sink = std::function<void(std::string_view call, std::string_view text)>;
  LiveOutput(Sink sink, std::string call) : sink_(std::move(sink)), call_(std::move(call)) {}

  void report(std::string_view piece) {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    carry_.append(piece);
    std::size_t whole = 0;
    while (whole < carry_.size()) {
      const auto d = vok_core::text::decode_at(carry_, whole);
      const auto lead = static_cast<unsigned char>(carry_[whole]);
      if (!d.valid && whole + d.length == carry_.size() && lead >= 0xC2 && lead <= 0xF4) break;
      whole += d.length;
    }
    if (whole == 0) return;
    const std::string text = vok_core::text::lossy_utf8(std::string_view(carry_).substr(0, whole));
    carry_.erase(0, whole);
    sink_(call_, text);
  }

  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  bool open_ = true;
  std::string carry_;
  Sink sink_;
  std::string call_;
};

vok_os::sync::SpareThreads& run_threads() {
  static vok_os::sync::SpareThreads& threads = vok_os::sync::SpareThreads::kept("turn-run");
  return threads;
}

// Runs every call of the batch with `race` as their cancel token, at most four at a time,
// started in batch order: up to four with the last on this thread (so one alone runs here)
// and the others on spare threads; more all on spare threads, each started as an earlier one
// ends. Answers the results in batch order, or none when `race` fired before all of them
// ended; the runs still going then see `race` too, and are waited for before this returns.
std::optional<std::vector<Result<Ran>>> run_batch(
    const CallStep& step, const std::vector<Pending>& batch,
    const std::shared_ptr<vok_tools::CommitFence>& fence, const vok_os::sync::CancelToken& race) {
  if (race.cancelled()) return std::nullopt;
  auto run_one = [&](const Pending& p, Value& spent) {
    std::shared_ptr<LiveOutput> live;
    std::function<void(std::string_view)> reports;
    if (const auto& watcher = step.harness.settings().tool_output) {
      live = std::make_shared<LiveOutput>(watcher, p.call.id);
      reports = [live](std::string_view piece) { live->report(piece); };
    }
    auto ran = engine::run_action(step.engine,
                                  {.project = step.project,
                                   .action = p.call.name,
                                   .input = p.call.arguments,
                                   .fence = fence,
                                   .gated = true,
                                   .approved = p.preapproved,
                                   .pending = p.approved,
                                   .reports = std::move(reports),
                                   .keep_pictures = true},
                                  race);
    if (live) live->close();
    return settle(step, std::move(ran), spent);
  };
  Value spent;  // the output of the run on this thread
  std::vector<std::optional<Result<Ran>>> slots(batch.size());
  using Done = std::pair<std::size_t, Result<Ran>>;
  auto [tx, rx] = vok_os::sync::Mpsc<Done>::unbounded();
  // Runs on spare threads use the batch and `run_one` until they send their result, so
  // every one started is received before this returns, whatever way it returns.
  struct Owed {
    vok_os::sync::Mpsc<Done>::Receiver& rx;
    std::size_t count = 0;
    ~Owed() {
      for (; count > 0; --count) (void)rx.recv(vok_os::sync::CancelToken::never());
    }
  } owed{rx};
  std::size_t started = 0;
  std::size_t ended = 0;
  auto start_next = [&] {
    std::size_t i = started++;
    run_threads().start([&run_one, &batch, i, tx]() mutable {
      Value output;  // freed once the result is on its way
      (void)tx.send(Done(i, run_one(batch[i], output)), vok_os::sync::CancelToken::never());
    });
    ++owed.count;
  };
  // This thread would only wait for a batch that fits at once, so it runs the last itself.
  const bool last_here = batch.size() <= kRunsAtOnce;
  while (started < std::min(batch.size(), kRunsAtOnce) - (last_here ? 1 : 0)) start_next();
  if (last_here) {
    const std::size_t last = started++;
    slots[last].emplace(run_one(batch[last], spent));
    ++ended;
  }
  while (ended < batch.size()) {
    auto done = rx.recv(race);
    if (!done) break;  // cancelled: the runs under way see `race` and end early
    --owed.count;
    slots[done->first].emplace(std::move(done->second));
    ++ended;
    if (started < batch.size()) start_next();
  }
  if (race.cancelled()) return std::nullopt;
  std::vector<Result<Ran>> results;
  results.reserve(slots.size());
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

// One finished run whose card is stored: the tallies, the `tool_result` event and its
// message.
void handle_result(const CallStep& step, const Pending& p, Ran ran, CallBooks books,
                   std::vector<Message>& round) {
  const Invocation& invocation = ran.invocation;
  const auto& card = ran.card;
  auto& t = books.tallies;
  const bool change = changes_state(p.risk);
  const bool ok = invocation.status == InvocationStatus::Ok;
  if (change && invocation.status != InvocationStatus::PendingApproval)
    t.last_change_at = vok_core::time::DateTime::now();
  ++books.metrics.tool_calls;
  if (ok) {
    t.failures.erase(p.digest);
    if (change) t.failures.clear();
    if (p.counts_as_check) t.last_check = std::max(t.last_check.value_or(0), p.number);
    if (p.checkable_change) {
      t.last_checkable_change = std::max(t.last_checkable_change.value_or(0), p.number);
      ++t.checkable_changes;
    }
  } else if (!change) {
    ++t.failures[p.digest];
  }
  ++books.metrics.cards_created;
  if (!ok && p.retry) ++t.failed_retries;
  books.cited.push_back(invocation.id);
  if (!ok) {
    // A tool's error may quote a credential (a remote's URL with its password): the log file
    // is kept unscrubbed, so the line gets the error as the store keeps it.
    const std::string scrubbed = vok_store::scrub::scrub(invocation.error.value_or(""));
    std::string error(vok_core::text::first_chars(scrubbed, kLoggedErrorChars));
    vok_os::log::info(kCallsLogTarget, "tool call failed",
                      {{"action", p.call.name}, {"error", std::move(error)}});
  }

  std::string text = std::move(ran.text);
  std::vector<vok_model::Picture> kept;
  if (!ran.pictures.empty()) {
    if (step.reads_pictures) {
      for (auto& picture : ran.pictures)
        kept.push_back({std::move(picture.media_type), std::move(picture.data)});
    } else {
      text += answers::kPictureNote;
    }
  }

  std::vector<std::string> files;
  std::vector<events::FileBefore> before;
  for (const auto& id : invocation.produced) {
    auto artifact = step.engine.store()->projects().get_artifact(step.project, id.str());
    if (!artifact || !*artifact) continue;  // unreadable: not listed
    const Value& meta = (*artifact)->meta;
    if (!meta.is_object()) continue;
    auto path = meta.find("path");
    if (path == meta.end() || !path->is_string()) continue;
    auto marked = meta.find("before");
    if (marked != meta.end() && marked->is_boolean() && marked->get<bool>()) {
      before.push_back({path->get<std::string>(), id.str()});
    } else {
      files.push_back(path->get<std::string>());
    }
  }
  t.changed_files.insert(t.changed_files.end(), files.begin(), files.end());

  const auto pictures = static_cast<std::uint32_t>(kept.size());
  step.sink(events::HarnessEvent{events::HarnessEvent::ToolResult{
      .id = p.call.id,
      .action = p.call.name,
      .ok = ok,
      .summary = card.summary,
      .invocation = invocation.id.str(),
      .duration_ms = invocation.duration_ms(),
      .error = invocation.error,
      .context_tokens = budget::kPictureTokens * pictures + vok_model::estimate_tokens(text) + 4,
      .raw_tokens = ran.raw_tokens,
      .files = std::move(files),
      .before = std::move(before),
  }});
  round.push_back(Message::tool_result(p.call, std::move(text)).with_pictures(std::move(kept)));
}

// The call gate over the calls of one reply. Each call goes through the stages in order, and
// the first stage that settles the call answers for it:
//   guard     a call guard's refusals (and the meta-tools a guard lets through);
//   meta      meta-tools are answered by the turn, unknown and plan-mode actions refused;
//   repeat    a change that ran twice or before an interruption, a read that failed twice;
//   reuse     a read an earlier card of this turn already answers;
//   approval  whether a change runs, waits for a person or is refused (approval::decide);
//   batch     the admitted call joins the batch; a change runs at once, alone.
class CallGate {
 public:
  CallGate(const CallStep& step, const MetaAnswerer& meta, CallBooks books,
           std::vector<Message>& round)
      : step_(step), meta_(meta), books_(books), round_(round) {}

  Result<CallFlow> run(std::span<const ToolCall> calls) {
    for (const auto& call : calls) {
      // A stop drops the calls still waiting in the batch unrun.
      if (step_.harness.is_cancelled()) return CallFlow::Cancelled;
      auto flow = VOK_TRY(judge(call));
      if (flow == CallFlow::Cancelled) return CallFlow::Cancelled;
    }
    return flush_batch();
  }

 private:
  // What the stages have learned of one call.
  struct Judged {
    const ToolCall& call;
    bool meta = false;
    std::optional<vok_core::ActionDescriptor> descriptor{};
    std::optional<guard::Verdict> verdict{};  // the call guard's, when the turn has one
    std::optional<Value> input{};             // the canonical input, once worked out
    std::string digest{};
    std::string carried{};  // the key of a carried-over change (carried_key), once worked out
    bool change = false;
    bool cut = false;  // the change was under way when an earlier turn was interrupted
  };
  // A stage settles the call (the flow) or hands it on (none).
  using Stage = Result<std::optional<CallFlow>>;

  Result<CallFlow> flush_batch() {
    if (batch_.empty()) return CallFlow::Ran;
    return flush(step_, batch_, books_, round_);
  }

  // A tool message that does not come from running the call, after the calls before it.
  Result<CallFlow> answer(const ToolCall& call, std::string text) {
    auto flow = VOK_TRY(flush_batch());
    if (flow == CallFlow::Cancelled) return flow;
    round_.push_back(Message::tool_result(call, std::move(text)));
    return CallFlow::Ran;
  }

  Result<CallFlow> refuse(const ToolCall& call, std::string text) {
    books_.tallies.call_refused = true;
    return answer(call, std::move(text));
  }

  void emit(events::HarnessEvent::Kind kind) { step_.sink(events::HarnessEvent{std::move(kind)}); }

  const Value& input_of(Judged& j) const {
    if (!j.input) j.input = engine::canonical_input(step_.engine, step_.project, j.call.arguments);
    return *j.input;
  }

  Result<CallFlow> judge(const ToolCall& call) {
    Judged j{.call = call, .meta = catalog::is_meta_tool(call.name)};
    if (!j.meta) j.descriptor = step_.engine.registry().descriptor(call.name);
    j.change = j.descriptor && changes_state(j.descriptor->risk);
    if (auto settled = VOK_TRY(guard_stage(j))) return *settled;
    if (auto settled = VOK_TRY(meta_stage(j))) return *settled;
    if (auto settled = VOK_TRY(repeat_stage(j))) return *settled;
    emit(events::HarnessEvent::ToolCall{
        .id = call.id, .action = call.name, .input = call.arguments});
    Pending p{.approved = std::nullopt,
              .call = call,
              .digest = j.digest,
              .number = 0,
              .preapproved = true,
              .retry = false,
              .checkable_change = false,
              .counts_as_check = false,
              .risk = j.descriptor->risk};
    // A call that changes nothing and failed before in this turn runs as its one retry.
    if (!j.change) p.retry = digest_count(books_.tallies.failures, j.digest) > 0;
    if (j.change) {
      if (auto settled = VOK_TRY(approval_stage(j, p))) return *settled;
    } else {
      if (auto settled = VOK_TRY(reuse_stage(j))) return *settled;
    }
    return batch_stage(j, std::move(p));
  }

  // The turn's call guard: a meta-tool it does not let through, and the refusals of the
  // approval decision that come from its verdict alone (a Deny, or an Ask nobody can answer).
  // A refused call never reaches the tool_call event: only the model reads the refusal.
  Stage guard_stage(Judged& j) {
    const auto& guard = step_.engine.scope().guard;
    if (!guard) return std::nullopt;
    const ToolCall& call = j.call;
    if (j.meta && std::ranges::find(kGuardedMetaTools, call.name) == std::end(kGuardedMetaTools))
      return refuse(call, std::string(answers::kGuardedMeta));
    j.verdict = j.meta
                    ? guard->check(call.name, call.arguments, nullptr)
                    : guard->check(call.name, input_of(j), j.descriptor ? &*j.descriptor : nullptr);
    const auto decision = approval::decide(
        {.action = j.descriptor ? &*j.descriptor : nullptr, .verdict = &*j.verdict});
    if (decision.refusal == approval::Refusal::Guard)
      return refuse(call, fill_answer(answers::kGuardRefuses, decision.reason));
    if (decision.refusal == approval::Refusal::NoGuardedRoute)
      return refuse(call, answers::no_approval_route());
    return std::nullopt;
  }

  // Meta-tools, answered by the turn in call order; names no tool offers; actions the turn's
  // mode does not offer.
  Stage meta_stage(Judged& j) {
    const ToolCall& call = j.call;
    if (j.meta) {
      auto flow = VOK_TRY(flush_batch());
      if (flow == CallFlow::Cancelled) return flow;
      auto text = VOK_TRY(meta_(call));
      if (!text) return CallFlow::Cancelled;
      round_.push_back(Message::tool_result(call, std::move(*text)));
      return CallFlow::Ran;
    }
    if (!j.descriptor) return answer(call, fill_answer(answers::kUnknownAction, call.name));
    if (!may_offer(step_.harness, *j.descriptor))
      return answer(call, std::string(answers::kPlanMode));
    return std::nullopt;
  }

  // Calls repeated in this turn or carried over: a change that ran twice or already ran
  // before an interruption, a change that was under way then (only a person may let it
  // run again), a read that failed twice. A repeat of a call still in the batch runs the
  // batch first.
  Stage repeat_stage(Judged& j) {
    const ToolCall& call = j.call;
    auto& t = books_.tallies;
    j.digest = distill::call_digest(call.name, input_of(j));
    if (std::ranges::any_of(batch_, [&](const Pending& p) { return p.digest == j.digest; })) {
      auto flow = VOK_TRY(flush_batch());
      if (flow == CallFlow::Cancelled) return flow;
    }
    if (!j.change) {
      if (digest_count(t.failures, j.digest) < 2) return std::nullopt;
      ++books_.metrics.duplicate_tool_calls;
      ++books_.metrics.evidence_reused;
      return answer(call, std::string(answers::kFailedTwice));
    }
    if (digest_count(t.change_runs, j.digest) >= 2)
      return answer(call, std::string(answers::kRanTwice));
    if (!t.done_before_by_digest.empty() || !t.cut_short_digests.empty())
      j.carried = carried_key(call.name, input_of(j));
    if (auto it = t.done_before_by_digest.find(j.carried); it != t.done_before_by_digest.end()) {
      const Invocation& earlier = it->second;
      emit(events::HarnessEvent::Duplicate{
          .action = call.name, .reused = fmt::format("{} ({})", earlier.id.str(), earlier.action)});
      books_.cited.push_back(earlier.id);
      auto output = vok_core::json::dump(earlier.output);
      return answer(call, fmt::format(fmt::runtime(answers::kDoneBeforeFormat),
                                      answers::kDoneBefore, earlier.id.str(),
                                      vok_core::text::first_chars(output, kDoneBeforeChars)));
    }
    auto flow = VOK_TRY(flush_batch());
    if (flow == CallFlow::Cancelled) return flow;
    if (t.cut_short_digests.contains(j.carried)) {
      j.cut = true;
      if (!step_.harness.settings().approvals) return answer(call, std::string(answers::kCutShort));
    }
    return std::nullopt;
  }

  // A read whose result an earlier card of this turn still holds is answered from the card.
  Stage reuse_stage(Judged& j) {
    const auto& d = *j.descriptor;
    auto& t = books_.tallies;
    if (d.reuse == vok_core::action::Reuse::Volatile) return std::nullopt;
    auto card = VOK_TRY(evidence::reusable_card(
        *step_.engine.store(), step_.project, d, input_of(j), j.digest,
        evidence::TurnMoments{.started = t.started, .last_mutation = t.last_change_at}));
    if (!card) return std::nullopt;
    auto flow = VOK_TRY(flush_batch());
    if (flow == CallFlow::Cancelled) return flow;
    ++books_.metrics.duplicate_tool_calls;
    ++books_.metrics.evidence_reused;
    emit(events::HarnessEvent::Duplicate{.action = j.call.name, .reused = card->reference_line()});
    books_.cited.push_back(card->invocation);
    round_.push_back(Message::tool_result(j.call, evidence::reused_result(*card)));
    return CallFlow::Ran;
  }

  // A change runs, waits for the person's answer or is refused, as the approval decision
  // says; an allowed once-a-turn class is remembered for the rest of the turn.
  Stage approval_stage(Judged& j, Pending& p) {
    const auto& d = *j.descriptor;
    const auto& h = step_.harness.settings();
    const auto& gate = h.approvals;
    auto& t = books_.tallies;
    std::optional<std::string> once_class;
    if (d.once_a_turn)
      once_class =
          approval::grant_class_for(d, j.call.arguments, step_.profile.approval_classifier);
    const auto folder = change_folder(step_, j.call.name);
    const auto decision =
        approval::decide({.action = &d,
                          .input = &*j.call.arguments,
                          .workspace = folder ? &*folder : nullptr,
                          .verdict = j.verdict ? &*j.verdict : nullptr,
                          .allow_mutate = h.allow_mutate,
                          .auto_mode = h.mode == vok_core::action::ExecutionMode::Auto,
                          .can_ask = gate != nullptr,
                          .granted = once_class && t.approved_classes.contains(*once_class),
                          .cut_short = j.cut});
    if (decision.route == approval::Route::Run) return std::nullopt;
    if (decision.route == approval::Route::Refuse) {
      emit(events::HarnessEvent::NeedsApproval{.action = j.call.name});
      return refuse(j.call, std::string(answers::kNoApprover));
    }
    auto asked = VOK_TRY(request_approval(step_, d, j.call, j.cut));
    if (asked.kind != ApprovalOutcome::Kind::Decided) return CallFlow::Cancelled;
    if (asked.decision == approval::ApprovalDecision::Deny)
      VOK_TRY(engine::deny_pending(step_.engine, step_.project, *asked.recorded));
    emit(events::HarnessEvent::ApprovalResolved{.action = asked.request.action,
                                                .grant_class = asked.request.grant_class,
                                                .decision = asked.decision});
    if (asked.decision == approval::ApprovalDecision::Deny)
      return refuse(j.call, std::string(answers::kDeclined));
    p.call.arguments = asked.recorded->input;
    p.approved = std::move(asked.recorded);
    t.cut_short_digests.erase(j.carried);
    if (once_class) t.approved_classes.insert(*once_class);
    return std::nullopt;
  }

  // The admitted call joins the batch: it gets its call number and its tallies; a change
  // never shares a batch, so it runs at once.
  Result<CallFlow> batch_stage(Judged& j, Pending p) {
    auto& t = books_.tallies;
    p.number = ++t.call_number;
    if (!j.change) {
      p.counts_as_check = true;
      batch_.push_back(std::move(p));
      return CallFlow::Ran;
    }
    ++t.change_runs[j.digest];
    const bool volatile_reuse = j.descriptor->reuse == vok_core::action::Reuse::Volatile;
    p.checkable_change = !volatile_reuse && checkable(step_.engine.registry(), j.call.name);
    p.counts_as_check = volatile_reuse;
    batch_.push_back(std::move(p));
    return flush_batch();
  }

  const CallStep& step_;
  const MetaAnswerer& meta_;
  CallBooks books_;
  std::vector<Message>& round_;
  std::vector<Pending> batch_;
};

}  // namespace

std::string answers::no_approval_route() {
  return fmt::format("refused: {}", approval::kNoGuardedRoute);
}

TurnTallies start_tallies(const Harness& harness, const engine::Engine& engine,
                          std::string_view project, vok_core::time::DateTime started) {
  TurnTallies t;
  t.started = started;
  t.last_change_at = started;
  for (const auto& done : harness.settings().done_before) {
    auto key = carried_key(done.action, engine::canonical_input(engine, project, done.input));
    t.done_before_by_digest.emplace(std::move(key), done);
  }
  for (const auto& cut : harness.settings().cut_short)
    t.cut_short_digests.insert(
        carried_key(cut.action, engine::canonical_input(engine, project, cut.input)));
  return t;
}

bool checkable(const vok_tools::Registry& registry, std::string_view action) {
  const auto part = vok_tools::adapter_name_of(action);
  for (const auto& d : registry.actions())
    if (d.risk == RiskTier::Observe && d.adapter_name() == part) return true;
  return false;
}

Result<ApprovalOutcome> request_approval(const CallStep& step,
                                         const vok_core::ActionDescriptor& descriptor,
                                         const ToolCall& call, bool cut) {
  ApprovalOutcome out;
  const auto& gate = step.harness.settings().approvals;
  if (!gate) return out;
  auto recorded =
      VOK_TRY(engine::pending_approval(step.engine, step.project, call.name, call.arguments));
  auto& request = out.request;
  request.risk = descriptor.risk;
  request.action = call.name;
  request.summary = descriptor.summary;
  request.input = recorded.input;
  request.grant_class =
      approval::grant_class_for(descriptor, recorded.input, step.profile.approval_classifier);
  request.preview = approval::preview_call(call.name, recorded.input);
  const auto folder = change_folder(step, call.name);
  // The card names the file a change really writes when links lead its path elsewhere.
  if (folder) request.target = approval::linked_target(call.name, recorded.input, *folder);
  request.project = std::string(step.project);
  request.invocation = recorded.id.str();
  // A write into a protected folder is asked about every time: no grant covers it.
  request.ask_each_time =
      descriptor.ask_each_time || descriptor.once_a_turn || cut ||
      step.engine.scope().guard != nullptr ||
      approval::writes_protected(call.name, recorded.input, folder ? &*folder : nullptr);
  request.cut_short = cut;
  out.recorded = std::move(recorded);
  out.person_asked = request.ask_each_time || !gate->is_granted(request.grant_class);
  if (out.person_asked)
    step.sink(events::HarnessEvent{events::HarnessEvent::ApprovalRequested{.request = request}});
  auto decided = step.harness.cancellable(
      [&](const vok_os::sync::CancelToken& stop) { return gate->check(request, stop); });
  if (!decided || !*decided) {
    out.kind = ApprovalOutcome::Kind::Cancelled;
    return out;
  }
  out.kind = ApprovalOutcome::Kind::Decided;
  out.decision = **decided;
  return out;
}

Result<CallFlow> flush(const CallStep& step, std::vector<Pending>& batch, CallBooks books,
                       std::vector<Message>& round) {
  std::vector<Pending> pending = std::exchange(batch, {});
  if (pending.empty()) return CallFlow::Ran;
  const Harness& h = step.harness;
  const auto& own = h.settings().cancel;
  // A change under way is abandoned only when the turn itself is cancelled, never because
  // the application is stopping.
  const bool change =
      std::ranges::any_of(pending, [](const Pending& p) { return changes_state(p.risk); });
  const vok_os::sync::CancelToken race =
      change ? (own ? own->sync() : vok_os::sync::CancelToken::never()) : h.stop_token();
  std::shared_ptr<vok_tools::CommitFence> fence = own ? own->fence() : nullptr;

  auto results = run_batch(step, pending, fence, race);
  if (!results) {
    if (own) {
      auto committed = own->wait_for_commit();
      if (!committed) return std::unexpected(AgentError(committed.error()));
    }
    return CallFlow::Cancelled;
  }
  // The runs before the first failed one are handled, in batch order, and the failure is
  // answered after them. Their cards are stamped in that order and stored in one commit.
  std::size_t settled = 0;
  while (settled < results->size() && (*results)[settled]) ++settled;
  std::vector<vok_core::research::EvidenceCard> cards;
  cards.reserve(settled);
  for (std::size_t i = 0; i < settled; ++i) {
    auto& card = (*results)[i]->card;
    card.created_at = vok_core::time::DateTime::now();
    cards.push_back(card);
  }
  VOK_TRY(step.engine.store()->research().put_cards(step.project, cards));
  for (std::size_t i = 0; i < settled; ++i)
    handle_result(step, pending[i], std::move(*(*results)[i]), books, round);
  if (settled < results->size()) return std::unexpected(std::move((*results)[settled].error()));
  return CallFlow::Ran;
}

Result<CallFlow> run_tool_calls(const CallStep& step, std::span<const ToolCall> calls,
                                const MetaAnswerer& meta, CallBooks books,
                                std::vector<Message>& round) {
  return CallGate(step, meta, books, round).run(calls);
}

}  // namespace vok_runtime::harness
