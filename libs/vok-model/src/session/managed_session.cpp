// ManagedSession: the calls of one lane (gate, plan, room, permit, in-flight mark, vendor
// request, settlement, event), releases, events, snapshots and the clean-up of a call
// abandoned during its vendor request.
#include "vok_model/session/managed_session.hpp"

#include <algorithm>
#include <unordered_set>

#include "vok_core/saturating.hpp"
#include "vok_os/sync/blocking_pool.hpp"

namespace vok_model::session {

using vok_core::saturating_add;
using vok_core::saturating_sub;

namespace {

// The lane's record after its vendor session was given up for `reason`.
void forget_vendor(LaneRecord& record, OpenReason reason) {
  record.vendor.reset();
  // plan_call reads this on the next call and reports it as the reason for opening.
  record.reopen = reason;
  record.context_tokens = 0;
  record.turns = 0;
  // The digests describe what the lost session had been sent; keeping them would hold those
  // messages back from later deltas. The base prompt and tools stay, so the next open can still
  // build on them. Saving is left to the caller.
  record.seen.clear();
}

// These are the reasons for which plan_call replaces a session that still exists; only they count
// as rotations in the record.
bool is_rotation(OpenReason reason) {
  return reason == OpenReason::ContextFull || reason == OpenReason::TurnLimit ||
         reason == OpenReason::NothingNew;
}

// Gives up vendor sessions of abandoned calls off the caller's thread. One thread is
// enough: discards are rare and short; when its queue is full the session is forgotten.
void discard_detached(std::shared_ptr<const SessionBackend> backend, std::string vendor) {
  // Created on first use and shared by all sessions. The queued job owns its back end and id, so
  // it does not depend on the session that queued it.
  static vok_os::sync::BlockingPool pool("session-discard", 1, 64);
  auto queued = pool.try_submit([backend = std::move(backend), vendor = std::move(vendor)] {
    // Uses the pool's token, because the abandoned call's own token is typically cancelled
    // already.
    backend->discard(vendor, pool.token());
  });
  (void)queued;  // a full queue forgets the session, as a call without a runtime would
}

// What one vendor request gave: a new vendor session and its reply, or a reply on the old.
struct Reply {
  // Empty after a resume, where the record keeps the id it has.
  std::optional<std::string> vendor;
  Completion completion;
};

}  // namespace

// Armed from the in-flight mark until the call settles; a call that leaves while it is
// still armed was abandoned during its vendor request.
class ManagedSession::Unfinished {
 public:
  Unfinished(const ManagedSession& session, std::optional<std::string> vendor)
      : session_(session), vendor_(std::move(vendor)) {}
  // A copy would abandon the lane a second time.
  Unfinished(const Unfinished&) = delete;
  Unfinished& operator=(const Unfinished&) = delete;
  // Also runs when an exception leaves the call. abandon() takes the state lock, so this guard
  // must not be destroyed while that lock is held.
  ~Unfinished() {
    if (!done_) session_.abandon(vendor_);
  }
  void disarm() { done_ = true; }

 private:
  const ManagedSession& session_;
  std::optional<std::string> vendor_;
  bool done_ = false;
};

// Registers the session with its account, where make_room of the other lanes finds it. The list
// holds weak references, so it does not keep a session alive.
std::shared_ptr<ManagedSession> ManagedSession::create(ManagedSessionParts parts) {
  auto session = std::make_shared<ManagedSession>(Private{}, std::move(parts));
  auto list = VOK_MUST(session->account_->sessions.lock(CancelToken::never()));
  list->push_back(session);
  return session;
}

// The given record becomes the starting state, so a lane whose record names a vendor session can
// resume it. Without a clock, now_ms is used.
ManagedSession::ManagedSession(Private, ManagedSessionParts parts)
    : lane_(std::move(parts.lane)),
      policy_(parts.policy),
      backend_(std::move(parts.backend)),
      account_(std::move(parts.account)),
      ledger_(std::move(parts.ledger)),
      clock_(parts.clock ? std::move(parts.clock) : WallClock(now_ms)),
      state_(LaneState{.record = std::move(parts.record)}) {}

// Runs one call from plan to settlement. The gate is held throughout, so calls of a lane never
// overlap, while the state lock is taken only for short steps and never across a vendor request.
// Releases, snapshots and events can therefore proceed meanwhile. A null on_text selects the
// non-streaming requests.
Result<Completion> ManagedSession::call(std::string_view system, std::span<const Message> messages,
                                        std::span<const ToolDef> tools, const OnText* on_text,
                                        const CancelToken& cancel) const {
  const auto gate = gate_.lock(cancel);
  if (!gate) return std::unexpected(ProviderError::cancelled());

  Plan plan;
  {
    auto st = VOK_MUST(state_.lock(CancelToken::never()));
    plan = plan_call(policy_, st->record, system, messages, tools);
  }
  // Only an open adds a vendor session. No state lock is held here: two lanes evicting each other
  // while holding their own locks could deadlock.
  if (std::holds_alternative<Open>(plan)) make_room(cancel);

  auto acquired = account_->limiter->acquire(cancel);
  if (!acquired) return std::unexpected(ProviderError::cancelled());
  capacity::Limiter::Permit permit = std::move(*acquired);
  // The kit hands out what is free even to a cancelled caller; no request starts for one.
  if (cancel.cancelled()) return std::unexpected(ProviderError::cancelled());

  // The estimated cost of sending everything, counted as sent on an open and used as the yardstick
  // for savings on a resume.
  const std::uint32_t full = prompt_tokens(system, messages, tools);

  // The in-flight mark. The copies below are what the request runs with: the record may
  // be changed by a release while the request runs, the request's inputs never are.
  std::optional<std::string> vendor;
  std::string base_system;
  std::vector<ToolDef> base_tools;
  {
    auto st = VOK_MUST(state_.lock(CancelToken::never()));
    // A release between the plan and this mark took the session the plan would resume.
    if (std::holds_alternative<Resume>(plan) && !st->record.vendor)
      plan = Open{st->record.reopen.value_or(OpenReason::Released)};
    // From here release() skips or postpones instead of taking the session away under the running
    // request.
    st->busy = true;
    st->record.in_flight = true;
    ledger_->save(lane_, st->record);
    // On a resume this is certainly set, by the check above. On an open it is the old session
    // being replaced, if there is one.
    vendor = st->record.vendor;
    base_system = st->record.base_system;
    base_tools = st->record.base_tools;
  }
  // Declared after the gate and the permit, so it is destroyed first: an abandoned lane is reset
  // before its next call can pass the gate.
  Unfinished unfinished(*this, vendor);
  const Base base{base_system, base_tools};

  // A placeholder that each branch below overwrites.
  Result<Reply> outcome = std::unexpected(ProviderError::cancelled());
  if (const auto* resume = std::get_if<Resume>(&plan)) {
    auto done = on_text ? backend_->resume_streaming(*vendor, base, resume->delta, *on_text, cancel)
                        : backend_->resume(*vendor, base, resume->delta, cancel);
    if (done)
      outcome = Reply{std::nullopt, std::move(*done)};
    else
      outcome = std::unexpected(std::move(done.error()));
  } else {
    // A rotation drops the old vendor session before opening the new one, unless files are kept.
    if (vendor && !policy_.keep_files) backend_->discard(*vendor, cancel);
    Result<OpenedSession> opened = std::unexpected(ProviderError::cancelled());
    // With a recorded base, the back end gets that base plus the differences from it, rather than
    // the current prompt and tools as a fresh start.
    if (!base.empty() && policy_.reuse) {
      const Delta update = open_update(base.system, base.tools, system, tools);
      opened = backend_->open_from(base, update, messages, on_text, cancel);
    } else {
      opened = on_text ? backend_->open_streaming(system, tools, messages, *on_text, cancel)
                       : backend_->open(system, tools, messages, cancel);
    }
    if (!opened) {
      outcome = std::unexpected(std::move(opened.error()));
    } else if (!valid_vendor_id(opened->vendor)) {
      // Kept ids end up in file names: a back end's id that could not be one is refused.
      outcome = std::unexpected(ProviderError(
          ProviderError::Malformed{std::string(capacity::provider_of(backend_->account())),
                                   "the back end answered with an unusable session id"}));
    } else {
      outcome = Reply{std::move(opened->vendor), std::move(opened->completion)};
    }
  }
  // Abandoned: the guard resets the lane as it goes out of scope.
  if (!outcome && cancel.cancelled()) return std::unexpected(ProviderError::cancelled());
  // From here the settlement below clears the busy mark itself. Failures without a cancellation
  // settle too, and a reply that arrived is kept even if the call was cancelled meanwhile.
  unfinished.disarm();

  // Filled under the state lock but emitted after it, since emit() takes the same lock.
  SessionEventKind event;
  std::optional<std::string> pending_release;
  {
    auto st = VOK_MUST(state_.lock(CancelToken::never()));
    LaneRecord& r = st->record;
    st->busy = false;
    r.in_flight = false;
    r.last_used_ms = clock_();
    if (!outcome) {
      // After any failure the vendor session is given up, so the next call opens afresh with
      // everything instead of a delta.
      forget_vendor(r, OpenReason::AfterFailure);
      account_->limiter->cool_down_after(outcome.error());
      event = SessionEvent::Failed{outcome.error().message()};
    } else {
      r.calls = saturating_add(r.calls, 1);
      r.model = backend_->model();
      r.account = backend_->account();
      r.account_revision = backend_->account_revision();
      std::uint32_t d_tokens = 0;
      if (const auto* open = std::get_if<Open>(&plan)) {
        r.vendor = outcome->vendor;
        r.reopen.reset();
        // The base is fixed by the first successful open with a prompt or tools and survives later
        // rotations.
        if (r.base_system.empty() && r.base_tools.empty()) {
          r.base_system = std::string(system);
          r.base_tools.assign(tools.begin(), tools.end());
        }
        // Replaced, not extended: knowledge of tools from the previous vendor session does not
        // carry over.
        r.tools_known = tool_names(tools);
        r.seen.clear();
        r.turns = 0;
        r.opens = saturating_add(r.opens, 1);
        if (is_rotation(open->reason)) r.rotations = saturating_add(r.rotations, 1);
        r.sent_tokens = saturating_add(r.sent_tokens, full);
        event = SessionEvent::Opened{open->reason, full};
      } else {
        const Delta& d = std::get<Resume>(plan).delta;
        d_tokens = d.tokens();
        for (const auto& t : d.new_tools) r.tools_known.push_back(t.name);
        r.sent_tokens = saturating_add(r.sent_tokens, d_tokens);
        // With 12000 tokens in full and a delta of 300, 11700 are saved. A delta larger than the
        // full prompt saves 0 rather than wrapping round.
        const std::uint32_t saved = saturating_sub(full, d_tokens);
        r.saved_tokens = saturating_add(r.saved_tokens, saved);
        event = SessionEvent::Resumed{d_tokens, saved};
      }
      // Updated only on success, so a failed call never marks a prompt, tool list or message as
      // delivered.
      r.system_digest = fnv1a(system);
      r.tools_active = tool_names(tools);
      // The set drops duplicates while the vector keeps first-seen order. After an open it starts
      // empty, so all messages but the assistant's are recorded.
      std::unordered_set<std::uint64_t> seen(r.seen.begin(), r.seen.end());
      for (const auto& m : messages) {
        if (m.role == Role::Assistant) continue;
        const std::uint64_t digest = message_digest(m);
        if (seen.insert(digest).second) r.seen.push_back(digest);
      }
      // An open ends with 1 turn. With max_turns at 3, an open and two resumes fit, and the fourth
      // call opens again.
      r.turns = saturating_add(r.turns, 1);
      const Usage& usage = outcome->completion.usage;
      std::uint32_t context = 0;
      // Measured usage replaces the running figure. A measured prompt of 0 is treated as no
      // measurement.
      if (usage.measured && usage.prompt_tokens != 0) {
        context = saturating_add(usage.prompt_tokens, usage.completion_tokens);
      } else {
        // The estimate builds on the last figure: 5000 in context, a delta of 300 and a reply of
        // 400 characters (100 tokens) make 5400.
        context =
            std::holds_alternative<Open>(plan) ? full : saturating_add(r.context_tokens, d_tokens);
        context = saturating_add(context, text_tokens(outcome->completion.text));
      }
      r.context_tokens = context;
    }
    ledger_->save(lane_, r);
    // Taken out as it is read, so a postponed release runs once.
    pending_release = std::exchange(st->release_after_call, std::nullopt);
  }

  // The record has already forgotten the failed session, so its id survives only in this local
  // copy. On an open the old session was discarded earlier.
  if (!outcome && vendor && std::holds_alternative<Resume>(plan) && !policy_.keep_files)
    backend_->discard(*vendor, cancel);

  lane().emit(std::move(event));
  permit = capacity::Limiter::Permit{};  // the permit goes back before a deferred release
  // The lane is no longer busy and the gate is still held, so no new call can make this skip.
  // After a failure it finds no session and does nothing.
  if (pending_release) (void)release(*pending_release, WhenBusy::Skip, CancelToken::never());
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(outcome->completion);
}

// Evicts idle sessions of the account's other lanes, least recently used first, until one more
// fits. With a limit of 3 and three others open, one is released. If the rest are busy the call
// goes ahead over the limit.
void ManagedSession::make_room(const CancelToken& cancel) const {
  // At least 1, since with a limit of 0 the count could never fall below it and every idle lane
  // would be evicted.
  const std::size_t limit = std::max<std::size_t>(account_->limiter->capacity().max_sessions, 1);
  // Strong references let the list lock go before any session's state is locked, and keep the
  // sessions alive until the evictions are done.
  std::vector<std::shared_ptr<ManagedSession>> others;
  {
    auto list = VOK_MUST(account_->sessions.lock(CancelToken::never()));
    // Entries of destroyed sessions are swept out here.
    std::erase_if(*list, [](const auto& w) { return w.expired(); });
    for (const auto& w : *list)
      if (auto s = w.lock(); s && s.get() != this) others.push_back(std::move(s));
  }
  struct Candidate {
    std::shared_ptr<ManagedSession> session;
    std::uint64_t last_used_ms;
  };
  std::size_t open = 0;
  std::vector<Candidate> candidates;
  for (auto& s : others) {
    auto st = VOK_MUST(s->state_.lock(CancelToken::never()));
    if (!st->record.vendor) continue;
    ++open;
    if (!st->busy) candidates.push_back({s, st->record.last_used_ms});
  }
  // Lanes with equal times keep their order in the account's list.
  std::ranges::stable_sort(candidates, {}, &Candidate::last_used_ms);
  for (const auto& c : candidates) {
    if (open < limit) break;
    // A lane that started a call since it was counted stays open (busy lanes are never
    // evicted); one that gave its vendor session up meanwhile no longer counts either way.
    if (c.session->release(kReleaseEvicted, WhenBusy::Skip, cancel) != ReleaseOutcome::Skipped)
      --open;
  }
}

// Gives the vendor session up now, after the running call, or not at all, depending on the busy
// mark and `when_busy`. The result tells which.
ReleaseOutcome ManagedSession::release(std::string_view reason, WhenBusy when_busy,
                                       const CancelToken& cancel) const {
  std::optional<std::string> vendor;
  {
    auto st = VOK_MUST(state_.lock(CancelToken::never()));
    if (!st->record.vendor) return ReleaseOutcome::NoSession;
    if (st->busy) {
      if (when_busy == WhenBusy::Skip) return ReleaseOutcome::Skipped;
      // The first reason given stays; later requests during the same call do not replace it.
      if (!st->release_after_call) st->release_after_call = std::string(reason);
      return ReleaseOutcome::AfterCall;
    }
    // The id is moved out before forget_vendor clears the field, as the discard below still needs
    // it.
    vendor = std::exchange(st->record.vendor, std::nullopt);
    forget_vendor(st->record, OpenReason::Released);
    ledger_->save(lane_, st->record);
  }
  lane().emit(SessionEvent::Released{std::string(reason)});
  // Runs without the state lock, so a slow back end does not block the lane's other readers. By
  // then the record has been saved without the id.
  if (!policy_.keep_files) backend_->discard(*vendor, cancel);
  return ReleaseOutcome::Released;
}

// A lane idle for exactly idle_ms stays open. NoSession also covers a lane that is busy or not
// idle long enough. A last use later than `now` counts as no idle time.
ReleaseOutcome ManagedSession::release_if_idle(std::uint64_t now, std::uint64_t idle_ms) const {
  {
    auto st = VOK_MUST(state_.lock(CancelToken::never()));
    if (!st->record.vendor || st->busy || saturating_sub(now, st->record.last_used_ms) <= idle_ms)
      return ReleaseOutcome::NoSession;
  }
  // release() locks the state itself, so the lock above has to be gone. A call starting in between
  // makes this return Skipped.
  const ReleaseOutcome outcome = release(kReleaseIdle, WhenBusy::Skip);
  if (outcome != ReleaseOutcome::Released) return outcome;
  auto st = VOK_MUST(state_.lock(CancelToken::never()));
  // A call that started since has already planned from "released"; its record stays.
  if (!st->busy && !st->record.vendor) {
    // Replaces the Released reason set by release(), so the next open is reported as following an
    // idle period.
    st->record.reopen = OpenReason::Idle;
    ledger_->save(lane_, st->record);
  }
  return outcome;
}

// Reached from the guard's destructor. It does what the settlement would have done for the busy
// and in-flight marks, and forgets the session because how far the request got is unknown.
void ManagedSession::abandon(const std::optional<std::string>& vendor) const {
  {
    auto st = VOK_MUST(state_.lock(CancelToken::never()));
    st->busy = false;
    st->release_after_call.reset();  // the session is given up below anyway
    st->record.in_flight = false;
    forget_vendor(st->record, OpenReason::Cancelled);
    st->record.last_used_ms = clock_();
    ledger_->save(lane_, st->record);
  }
  lane().emit(SessionEvent::Released{std::string(kReleaseCancelled)});
  // The id is the one copied at the in-flight mark, and is empty when the abandoned call was the
  // lane's first open.
  if (vendor && !policy_.keep_files) discard_detached(backend_, *vendor);
}

const std::string& Lane::name() const {
  return session_.lane_;
}

const std::shared_ptr<const SessionBackend>& Lane::backend() const {
  return session_.backend_;
}

// Must be called without the state lock. The event reads the record as it is now, so a Released
// event carries no vendor id.
void Lane::emit(SessionEventKind kind) const {
  SessionEvent event;
  {
    auto st = VOK_MUST(session_.state_.lock(CancelToken::never()));
    event = SessionEvent{.lane = session_.lane_,
                         .vendor = st->record.vendor,
                         .context_tokens = st->record.context_tokens,
                         .at_ms = session_.clock_(),
                         .kind = std::move(kind)};
    // Kept for snapshot(), whether or not a listener is set.
    st->last_event = event;
  }
  std::shared_ptr<const SessionListener> listener;
  {
    auto l = VOK_MUST(session_.listener_.lock(CancelToken::never()));
    // Copied out so that the listener runs with no lock held and may itself ask for a snapshot or
    // replace the listener.
    listener = *l;
  }
  if (listener && *listener) (*listener)(event);
}

SessionSnapshot Lane::snapshot() const {
  auto st = VOK_MUST(session_.state_.lock(CancelToken::never()));
  const LaneRecord& r = st->record;
  // Busy is tested first, so a lane in its first open shows as Busy although it has no vendor
  // session yet.
  SessionState state = SessionState::Idle;
  if (st->busy)
    state = SessionState::Busy;
  else if (!r.vendor)
    state = SessionState::Closed;
  SessionSnapshot snapshot =
      snapshot_of(session_.lane_, session_.backend_->model(), session_.account_->limiter->account(),
                  state, session_.policy_.max_context, r);
  snapshot.last_event = st->last_event;
  return snapshot;
}

// An emit() that has already copied the previous listener may still call it after this returns.
void Lane::set_listener(std::shared_ptr<const SessionListener> listener) const {
  auto l = VOK_MUST(session_.listener_.lock(CancelToken::never()));
  *l = std::move(listener);
}

LaneRecord Lane::record() const {
  auto st = VOK_MUST(session_.state_.lock(CancelToken::never()));
  return st->record;
}

bool Lane::busy() const {
  auto st = VOK_MUST(session_.state_.lock(CancelToken::never()));
  return st->busy;
}

bool ManagedSession::host_controls_tools() const {
  return backend_->host_controls_tools();
}

Result<SharedProvider> ManagedSession::for_conversation(std::string_view) const {
  // A success holding a default-made provider, not an error; the conversation id is ignored.
  return SharedProvider{};
}

Result<Completion> ManagedSession::complete(std::string_view system,
                                            std::span<const Message> messages,
                                            std::span<const ToolDef> tools,
                                            const CancelToken& cancel) const {
  return call(system, messages, tools, nullptr, cancel);
}

Result<Completion> ManagedSession::complete_streaming(std::string_view system,
                                                      std::span<const Message> messages,
                                                      std::span<const ToolDef> tools,
                                                      const OnText& on_text,
                                                      const CancelToken& cancel) const {
  // The pointer is needed only until call() returns.
  return call(system, messages, tools, &on_text, cancel);
}

Result<std::optional<std::vector<WebHit>>> ManagedSession::web_search(
    std::string_view query, std::size_t limit, const CancelToken& cancel) const {
  // Goes straight to the back end: it takes neither the gate nor a permit and leaves the lane's
  // record alone.
  return backend_->web_search(query, limit, cancel);
}

bool ManagedSession::reads_pictures() const {
  return backend_->reads_pictures();
}

std::optional<std::uint32_t> ManagedSession::context_window() const {
  const auto window = backend_->context_window();
  // With reuse on, plan_call rotates above max_context, so the smaller figure applies: a 200000
  // window under a 120000 limit reports 120000. An unknown window stays unknown.
  if (window && policy_.reuse) return std::min(*window, policy_.max_context);
  return window;
}

bool ManagedSession::caches_system_prompt_whole() const {
  return backend_->caches_system_prompt_whole();
}

std::string ManagedSession::describe() const {
  return backend_->label();
}

std::string ManagedSession::model_id() const {
  return backend_->model();
}

std::uint64_t ManagedSession::connection_revision() const {
  return backend_->account_revision();
}

}  // namespace vok_model::session
