// The sign-in tracker (tracker.hpp): attempts, their views, waits, cancels, the status probe
// and the sign-out.
#include "vok_model/authorization/tracker.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include "authorization/login_driver.hpp"
#include "cli/bounded_run.hpp"
#include "vok_core/ids.hpp"
#include "vok_model/cli/program.hpp"
#include "vok_os/process/command.hpp"

#include <fmt/format.h>

namespace vok_model::authorization {

namespace {

namespace sync = vok_os::sync;
using Kind = AuthorizationError::Kind;

struct TrackerKindText {
  std::string_view code;
  std::string_view status;
  std::string_view message;
};

// Rows are picked by the numeric value of the error kind, so their order has to follow the
// enumerators. A kind inserted in the middle without its row here shifts the text of the later
// ones.
constexpr std::array<TrackerKindText, 9> kKindTexts = {{
    {"invalid_request", "400 Bad Request", "Check the sign-in request and try again."},
    {"invalid_authorization_code", "400 Bad Request", "Check the sign-in code and try again."},
    {"authorization_missing", "404 Not Found", "This sign-in is no longer available."},
    {"authorization_in_progress", "409 Conflict", "Claude is already being connected."},
    {"authorization_code_used", "409 Conflict", "This sign-in code is already being checked."},
    {"connection_ready", "409 Conflict", "Claude is already connected."},
    {"connection_unavailable", "503 Service Unavailable", "Claude is not available here."},
    {"authorization_capacity", "429 Too Many Requests",
     "Too many recent sign-ins. Try again shortly."},
    {"authorization_failed", "502 Bad Gateway", "Claude could not be connected. Try again."},
}};

constexpr std::size_t kTrackerRequestId = 128;
constexpr std::size_t kTrackerCode = 4096;
constexpr std::size_t kSignOutOutput = 65536;

bool tracker_printable(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b <= 0x7e;
  });
}

// Route, owner and listener need only be non-empty. The request id is also bounded and limited to
// printable ASCII: 128 bytes pass, 129 do not.
bool tracker_request_valid(std::string_view route, std::string_view owner,
                           std::string_view listener, std::string_view request) {
  return !route.empty() && !owner.empty() && !listener.empty() && !request.empty() &&
         request.size() <= kTrackerRequestId && tracker_printable(request);
}

// Looser than the request id check: bytes from 0x80 up pass, so UTF-8 text is accepted, while
// control characters such as tab and newline are refused.
bool tracker_code_valid(std::string_view code) {
  return !code.empty() && code.size() <= kTrackerCode && std::ranges::none_of(code, [](char c) {
    // Without the cast, a byte such as 0xC3 is negative where char is signed and would count as
    // below 0x20.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

std::string_view tracker_label(cli::Cli c) {
  return cli::program_of(c).facts().subscription;
}

// The caller holds the state lock. The pointer is good only until the entry is erased, so methods
// that also prune do that before the lookup.
Attempt* tracker_find(State& state, std::string_view id) {
  const auto found = state.attempts.find(id);
  return found == state.attempts.end() ? nullptr : &found->second;
}

// The attempt of that id when the route, client and listener are its own.
Attempt* tracker_owned(State& state, std::string_view id, std::string_view route,
                       std::string_view owner, std::string_view listener) {
  Attempt* a = tracker_find(state, id);
  // A foreign attempt and an unknown id both give null, so callers answer Missing for either and
  // do not reveal that the id exists.
  if (!a || a->route_id != route || a->external_client_id != owner || a->listener_id != listener)
    return nullptr;
  return a;
}

// All five values must match for a repeated begin to join an attempt. The same request id from
// another client or for another program is a different start.
bool tracker_same_start(const Attempt& a, std::string_view route, std::string_view owner,
                        std::string_view listener, cli::Cli c, std::string_view request) {
  return a.route_id == route && a.external_client_id == owner && a.listener_id == listener &&
         a.cli == c && a.request_id == request;
}

// Sends the cancel signal and marks the attempt cancelled; a signal nobody received marks its
// cleanup failed (the program may still run).
void tracker_cancel_locked(State& state, Attempt& a, sync::Deadline now) {
  // An attempt that has already ended keeps its outcome, and its missing sender is not taken for a
  // failed delivery.
  if (terminal(a.state)) return;
  bool delivered = false;
  if (a.cancel_sender) {
    auto sender = std::move(*a.cancel_sender);
    a.cancel_sender.reset();
    delivered = sender.send(Unit{}).has_value();
  }
  const std::string id = a.id;
  mark_terminal_locked(state, id, AttemptState::Cancelled, now);
  // After a delivered signal the cleanup mark is left alone. finish or finish_after_cleanup
  // settles it later, and cancel waits for that.
  if (!delivered) fail_cleanup_locked(state, id);
}

// An undetermined status is reported as Unavailable and not as NeedsAuthorization, so a failed
// check does not invite a new sign-in.
ConnectionStatus tracker_connection(SignInStatus status) {
  switch (status) {
    case SignInStatus::SignedIn:
      return ConnectionStatus::Ready;
    case SignInStatus::SignedOut:
      return ConnectionStatus::NeedsAuthorization;
    case SignInStatus::Undetermined:
      break;
  }
  return ConnectionStatus::Unavailable;
}

std::uint64_t tracker_wall_seconds() {
  const std::time_t t = std::time(nullptr);
  // std::time gives -1 on failure, which would turn into a huge unsigned number without this test.
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

}  // namespace

std::string_view AuthorizationError::code() const {
  return kKindTexts[static_cast<std::size_t>(kind_)].code;
}
std::string_view AuthorizationError::status() const {
  return kKindTexts[static_cast<std::size_t>(kind_)].status;
}
std::string_view AuthorizationError::message() const {
  return kKindTexts[static_cast<std::size_t>(kind_)].message;
}

// Once one of these states is set, mark_terminal_locked refuses to replace it. The remaining
// states are Starting, AwaitingCode, AwaitingBrowser and Verifying.
bool terminal(AttemptState state) {
  return state == AttemptState::Connected || state == AttemptState::Failed ||
         state == AttemptState::Cancelled || state == AttemptState::Expired;
}

// The version goes up before it is sent, so each wake publishes a new value to the waiters in
// wait_until_visible and cancel. The callers here hold the state lock.
void wake(Attempt& attempt) {
  if (attempt.changed) attempt.changed->send(++attempt.version);
}

// Gives nothing while the attempt is Starting, as there is no link to show yet: begin_for waits
// that phase out, and attempt answers Missing. The link is filled only in the two awaiting states,
// so later views do not carry it.
std::optional<AttemptView> visible(const Attempt& a) {
  const std::string label(tracker_label(a.cli));
  AttemptView v{.id = a.id,
                .connection = std::string(cli::provider_name(a.cli)),
                .display = {},
                .authorization_url = {},
                .user_code = {},
                .expires_at = a.expires_at_unix,
                .phase = AttemptPhase::Failed};
  switch (a.state) {
    case AttemptState::Starting:
      return std::nullopt;
    case AttemptState::AwaitingCode:
      v.phase = AttemptPhase::WaitingForCode;
      v.display = fmt::format("Finish signing in to {}.", label);
      v.authorization_url = a.url;
      break;
    case AttemptState::AwaitingBrowser:
      v.phase = AttemptPhase::WaitingForBrowser;
      v.display = fmt::format("Finish signing in to {}.", label);
      v.authorization_url = a.url;
      v.user_code = a.code;
      break;
    case AttemptState::Verifying:
      v.phase = AttemptPhase::Verifying;
      v.display = fmt::format("Checking your {} account\u2026", label);
      break;
    case AttemptState::Connected:
      v.phase = AttemptPhase::Ready;
      v.display = fmt::format("{} is connected.", label);
      break;
    case AttemptState::Failed:
      v.phase = AttemptPhase::Failed;
      v.display = fmt::format("{} could not be connected. Try again.", label);
      break;
    case AttemptState::Cancelled:
      v.phase = AttemptPhase::Cancelled;
      v.display = "Sign-in was cancelled.";
      break;
    case AttemptState::Expired:
      v.phase = AttemptPhase::Expired;
      v.display = "This sign-in expired. Start again.";
      break;
  }
  return v;
}

// The first ending wins. If cancel has set Cancelled and the driver later finishes with Failed,
// the attempt stays Cancelled and keeps its first end time, from which retention is counted.
void mark_terminal_locked(State& state, std::string_view id, AttemptState next,
                          sync::Deadline now) {
  Attempt* a = tracker_find(state, id);
  if (!a || terminal(a->state)) return;
  a->state = next;
  a->terminal_at = now;
  // Dropping both senders means no code or cancel can be sent after the end. A driver that is
  // still running also sees the dropped cancel sender as a stop.
  a->code_sender.reset();
  a->cancel_sender.reset();
  wake(*a);
}

// Marks the cleanup done, which is what cancel waits for, and frees the slot for the next sign-in.
void release_locked(State& state, std::string_view id) {
  if (Attempt* a = tracker_find(state, id)) {
    a->cleanup = Cleanup::released;
    wake(*a);
  }
  // The slot is cleared even if the attempt is no longer stored, but only for its own id, so a
  // late release cannot free the slot of a newer attempt.
  if (state.active && *state.active == id) state.active.reset();
}

// The active slot is deliberately not cleared: a program that may still run keeps blocking new
// sign-ins, and connection_for reports Unavailable meanwhile.
void fail_cleanup_locked(State& state, std::string_view id) {
  if (Attempt* a = tracker_find(state, id)) {
    a->cleanup = Cleanup::failed;
    wake(*a);
  }
}

sync::Deadline retain_until(const Attempt& attempt, const Limits& limits) {
  if (!attempt.terminal_at) return attempt.expires_at;
  // The later of the two times counts. With an expiry at 600 s and a retention of 60 s, an attempt
  // that ended at 30 s is kept until 600 s, and one that ended at 590 s until 650 s.
  return std::max(attempt.expires_at, *attempt.terminal_at + limits.retention);
}

void prune(State& state, sync::Deadline now, const Limits& limits) {
  std::erase_if(state.attempts, [&](const auto& entry) {
    const Attempt& a = entry.second;
    // The active attempt stays even when it has ended and is overdue, because its cleanup is not
    // released yet and the slot still refers to it. An attempt that has not ended stays whatever
    // its expiry says.
    if ((state.active && *state.active == a.id) || !terminal(a.state)) return false;
    return retain_until(a, limits) <= now;
  });
}

ClaudeAuthorization::Inner::~Inner() {
  {
    std::lock_guard lock(state_mutex);
    // A dropped cancel sender stops the driver within one tick.
    for (auto& [_, a] : state.attempts) a.cancel_sender.reset();
  }
  // The join comes after the lock is released: finish and finish_after_cleanup take the same
  // mutex, so a driver ending through them would deadlock with a join made under it.
  if (driver.joinable()) driver.join();
}

// Fills in the clock, the wall time and the status check where the caller gave none. The other
// methods call these hooks without testing them.
ClaudeAuthorization ClaudeAuthorization::make(Options options) {
  if (!options.now) options.now = [] { return sync::Clock::now(); };
  if (!options.wall) options.wall = &tracker_wall_seconds;
  if (!options.status) options.status = &checked_status;
  auto inner = std::make_shared<Inner>();
  inner->options = std::move(options);
  return ClaudeAuthorization(std::move(inner));
}

ClaudeAuthorization global_claude_authorization() {
  // The static is built once, even with several threads calling. The returned copies share one
  // Inner, so all callers see the same attempts and locks.
  static const ClaudeAuthorization tracker = ClaudeAuthorization::make();
  return tracker;
}

const Limits& ClaudeAuthorization::limits() const {
  return inner_->options.limits;
}

sync::Deadline ClaudeAuthorization::now() const {
  return inner_->options.now();
}

// The caller holds the state lock. An age equal to the limit is already stale: with a limit of 30
// s, a status 29 s old is used and one 30 s old is not.
std::optional<SignInStatus> ClaudeAuthorization::fresh_status(const State& state,
                                                              cli::Cli c) const {
  const auto cached = state.statuses.find(c);
  if (cached == state.statuses.end() || now() - cached->second.at >= limits().status_fresh)
    return std::nullopt;
  return cached->second.status;
}

// The check runs without the state lock, so views and cancels are not held up by it; only the
// result is stored under the lock. probe_for_begin, connection_for and disconnect_for hold the
// probe lock around this call to keep their checks from overlapping.
SignInStatus ClaudeAuthorization::check_status(cli::Cli c) const {
  const StatusOutcome outcome = inner_->options.status(c);
  std::lock_guard lock(inner_->state_mutex);
  // An outcome that did not stop is not believed, whatever status it carries. The flag it sets
  // makes later probes for a start, connection queries and sign-outs answer Unavailable.
  if (!outcome.stopped) inner_->state.cleanup_failed = true;
  const SignInStatus status = outcome.stopped ? outcome.status : SignInStatus::Undetermined;
  inner_->state.statuses.insert_or_assign(c, CachedStatus{now(), status});
  return status;
}

SignInStatus ClaudeAuthorization::check_login(cli::Cli c) const {
  const SignInStatus status = check_status(c);
  if (status == SignInStatus::SignedIn) return status;
  std::lock_guard lock(inner_->state_mutex);
  // Any result but SignedIn is cached as SignedOut, even Undetermined, while the caller still gets
  // the real one. For as long as the entry is fresh, a new start is then allowed instead of being
  // refused as Unavailable.
  inner_->state.statuses.insert_or_assign(c, CachedStatus{now(), SignInStatus::SignedOut});
  return status;
}

// The status a start goes by: the cached one while fresh, else a check under the probe lock.
AuthResult<SignInStatus> ClaudeAuthorization::probe_for_begin(cli::Cli c) const {
  {
    std::lock_guard lock(inner_->state_mutex);
    // Tested before the cache, so a fresh status cannot let a start through after a failed
    // cleanup.
    if (inner_->state.cleanup_failed) return std::unexpected(Kind::Unavailable);
    if (auto fresh = fresh_status(inner_->state, c)) return *fresh;
  }
  std::lock_guard probe(inner_->probe_mutex);
  {
    std::lock_guard lock(inner_->state_mutex);
    // A second look, since another thread may have finished a check while this one waited for the
    // probe lock. Its result is used and the check is not run twice.
    if (auto fresh = fresh_status(inner_->state, c)) return *fresh;
  }
  return check_status(c);
}

// Starts a sign-in or joins the one the same request already started, then waits for something to
// show. Locks are taken in the order begin, probe, state, as in disconnect_for; another order
// could deadlock.
AuthResult<AttemptView> ClaudeAuthorization::begin_for(std::string_view route_id,
                                                       std::string_view external_client_id,
                                                       std::string_view listener_id, cli::Cli c,
                                                       std::string_view request_id) const {
  if (!tracker_request_valid(route_id, external_client_id, listener_id, request_id))
    return std::unexpected(Kind::InvalidRequest);
  std::optional<std::string> join;
  {
    // Held until the driver is started, so two starts, or a start and a sign-out, cannot
    // interleave.
    std::lock_guard begin(inner_->begin_mutex);
    {
      std::lock_guard lock(inner_->state_mutex);
      State& state = inner_->state;
      prune(state, now(), limits());
      if (state.active) {
        const Attempt* a = tracker_find(state, *state.active);
        // Only the identical request may join the running attempt; others are turned away, even
        // for another program, as there is one slot for all.
        if (!a || !tracker_same_start(*a, route_id, external_client_id, listener_id, c, request_id))
          return std::unexpected(Kind::InProgress);
        join = a->id;
      } else {
        // Ended attempts that are still kept are joined as well. A repeat of a request that failed
        // gets the Failed view again, and a new try needs a new request id.
        for (const auto& [id, a] : state.attempts)
          if (tracker_same_start(a, route_id, external_client_id, listener_id, c, request_id))
            join = id;
      }
    }
    if (!join) {
      // Runs after the state lock is released, because the probe takes that lock itself.
      const SignInStatus status = VOK_TRY(probe_for_begin(c));
      if (status == SignInStatus::SignedIn) return std::unexpected(Kind::AlreadyConnected);
      if (status == SignInStatus::Undetermined) return std::unexpected(Kind::Unavailable);

      // The driver gets the receiving ends for the code and the cancel signal, and the attempt
      // keeps the sending ends. The watch starts at 0 and tells waiters of each change.
      auto [code_tx, code_rx] = sync::OneShot<std::string>::channel();
      auto [cancel_tx, cancel_rx] = sync::OneShot<Unit>::channel();
      auto [changed_tx, changed_rx] = sync::Watch<std::uint64_t>::channel(0);
      const std::string id = vok_core::ids::random_uuid();
      {
        std::lock_guard lock(inner_->state_mutex);
        State& state = inner_->state;
        const auto at = now();
        // The probe may have taken a while, so the clock is read again and attempts that came due
        // meanwhile do not count against the capacity.
        prune(state, at, limits());
        if (state.active) return std::unexpected(Kind::InProgress);
        if (state.attempts.size() >= limits().kept) {
          // The refusal tells the client when the first kept attempt comes due. Whole seconds are
          // cut off, not rounded: 12.7 s gives 12, and 0.4 s gives 0, which is raised to 1.
          auto earliest = sync::Deadline::max();
          for (const auto& [_, a] : state.attempts)
            earliest = std::min(earliest, retain_until(a, limits()));
          const auto wait = std::chrono::duration_cast<std::chrono::seconds>(earliest - at).count();
          return std::unexpected(AuthorizationError(
              Kind::Capacity, static_cast<std::uint64_t>(std::max<std::int64_t>(wait, 1))));
        }
        const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(limits().lifetime);
        const std::uint64_t wall = inner_->options.wall();
        const auto life = static_cast<std::uint64_t>(lifetime.count());
        Attempt a;
        a.id = id;
        a.route_id = std::string(route_id);
        a.external_client_id = std::string(external_client_id);
        a.listener_id = std::string(listener_id);
        a.request_id = std::string(request_id);
        a.cli = c;
        a.code_sender.emplace(std::move(code_tx));
        a.cancel_sender.emplace(std::move(cancel_tx));
        // Two forms of the same expiry: this one is compared with now() for retention, the Unix
        // one goes into the view.
        a.expires_at = at + limits().lifetime;
        // The room is tested before adding, so a sum past the largest value stops there and does
        // not wrap to a time long gone.
        a.expires_at_unix = wall > UINT64_MAX - life ? UINT64_MAX : wall + life;
        a.changed = std::make_shared<sync::Watch<std::uint64_t>::Sender>(std::move(changed_tx));
        // The attempt keeps one receiver, and each waiter copies it under the state lock to get
        // its own.
        a.watcher.emplace(std::move(changed_rx));
        state.attempts.emplace(id, std::move(a));
        // Set under the same lock as the insert, so nobody sees an active id without its attempt.
        state.active = id;
      }
      // The driver must not keep the state alive: the state's end joins it.
      const ClaudeAuthorization unowned(
          std::shared_ptr<Inner>(std::shared_ptr<Inner>(), inner_.get()));
      // The attempt is stored before the driver starts, so the driver can find it by id. The
      // handle it gets comes from the aliasing constructor of shared_ptr over an empty owner,
      // which points at Inner without counting as a user of it.
      inner_->driver = start_login(unowned, id, c, std::move(code_rx), std::move(cancel_rx));
      join = id;
    }
  }
  // The begin lock is free again here, so a slow sign-in program does not block other callers
  // while this one waits.
  return wait_until_visible(route_id, external_client_id, listener_id, *join);
}

AuthResult<AttemptView> ClaudeAuthorization::wait_until_visible(std::string_view route_id,
                                                                std::string_view external_client_id,
                                                                std::string_view listener_id,
                                                                std::string_view attempt_id) const {
  for (;;) {
    std::optional<sync::Watch<std::uint64_t>::Receiver> changed;
    {
      std::lock_guard lock(inner_->state_mutex);
      // Looked up anew in each round, because the attempt may be pruned while the lock is not
      // held.
      Attempt* a =
          tracker_owned(inner_->state, attempt_id, route_id, external_client_id, listener_id);
      if (!a) return std::unexpected(Kind::Missing);
      if (auto view = visible(*a)) return *view;
      // The receiver is taken under the same lock as the check of the view. Taken later, a change
      // in between would be missed and the wait could run to its timeout.
      changed.emplace(*a->watcher);
      (void)changed->borrow_and_update();  // every wake from here on is seen
    }
    // Each round gets a new deadline, so the limit applies between two wakes and not to the whole
    // wait. A timeout does not end the attempt: the same request can join it again.
    auto woke = changed->changed_until(sync::CancelToken::never(),
                                       sync::Clock::now() + limits().visible_wait);
    if (!woke && woke.error() == sync::WaitError::timed_out) return std::unexpected(Kind::Failed);
  }
}

AuthResult<AttemptView> ClaudeAuthorization::submit(std::string_view route_id,
                                                    std::string_view external_client_id,
                                                    std::string_view listener_id,
                                                    std::string_view attempt_id,
                                                    std::string_view code) const {
  if (!tracker_code_valid(code)) return std::unexpected(Kind::InvalidCode);
  std::lock_guard lock(inner_->state_mutex);
  State& state = inner_->state;
  prune(state, now(), limits());
  Attempt* a = tracker_owned(state, attempt_id, route_id, external_client_id, listener_id);
  if (!a) return std::unexpected(Kind::Missing);
  // Tested before the state, so a second submission answers CodeUsed. The attempt is then no
  // longer awaiting a code, and the next test alone would answer InvalidRequest.
  if (a->code_submitted) return std::unexpected(Kind::CodeUsed);
  if (a->state != AttemptState::AwaitingCode) return std::unexpected(Kind::InvalidRequest);
  if (!a->code_sender) return std::unexpected(Kind::CodeUsed);
  // Moved out and cleared before sending, since the channel carries one code only.
  auto sender = std::move(*a->code_sender);
  a->code_sender.reset();
  a->code_submitted = true;
  a->state = AttemptState::Verifying;
  // A view always exists for Verifying, so the dereference holds.
  AttemptView view = *visible(*a);
  if (sender.send(std::string(code))) return view;
  const std::string id = a->id;
  // Nobody took the code, so the driver's end is unknown: the attempt fails and its cleanup is
  // marked failed, which keeps the slot occupied.
  mark_terminal_locked(state, id, AttemptState::Failed, now());
  fail_cleanup_locked(state, id);
  return std::unexpected(Kind::Failed);
}

AuthResult<AttemptView> ClaudeAuthorization::attempt(std::string_view route_id,
                                                     std::string_view external_client_id,
                                                     std::string_view listener_id,
                                                     std::string_view attempt_id) const {
  std::lock_guard lock(inner_->state_mutex);
  prune(inner_->state, now(), limits());
  const Attempt* a =
      tracker_owned(inner_->state, attempt_id, route_id, external_client_id, listener_id);
  if (!a) return std::unexpected(Kind::Missing);
  auto view = visible(*a);
  // An attempt that is still Starting is answered like an unknown one.
  if (!view) return std::unexpected(Kind::Missing);
  return *view;
}

// Signals the driver, then waits until the cleanup is released, so on success the slot is already
// free for a new sign-in. An attempt that had ended before keeps its outcome: cancelling a
// connected one returns the Ready view.
AuthResult<AttemptView> ClaudeAuthorization::cancel(std::string_view route_id,
                                                    std::string_view external_client_id,
                                                    std::string_view listener_id,
                                                    std::string_view attempt_id) const {
  {
    std::lock_guard lock(inner_->state_mutex);
    State& state = inner_->state;
    prune(state, now(), limits());
    Attempt* a = tracker_owned(state, attempt_id, route_id, external_client_id, listener_id);
    if (!a) return std::unexpected(Kind::Missing);
    tracker_cancel_locked(state, *a, now());
  }
  // One deadline for all rounds, unlike in wait_until_visible, so repeated wakes cannot stretch
  // the wait.
  const auto release_by = sync::Clock::now() + limits().release_wait;
  for (;;) {
    std::optional<sync::Watch<std::uint64_t>::Receiver> changed;
    {
      std::lock_guard lock(inner_->state_mutex);
      Attempt* a =
          tracker_owned(inner_->state, attempt_id, route_id, external_client_id, listener_id);
      if (!a) return std::unexpected(Kind::Missing);
      if (a->cleanup == Cleanup::released) {
        auto view = visible(*a);
        if (!view) return std::unexpected(Kind::Missing);
        return *view;
      }
      if (a->cleanup == Cleanup::failed) return std::unexpected(Kind::Failed);
      changed.emplace(*a->watcher);
      (void)changed->borrow_and_update();
    }
    auto woke = changed->changed_until(sync::CancelToken::never(), release_by);
    if (!woke && woke.error() == sync::WaitError::timed_out) return std::unexpected(Kind::Failed);
  }
}

void ClaudeAuthorization::cancel_listener(std::string_view listener_id) const {
  // No owner counts as known, so the listener's active attempt is cancelled whoever started it.
  cancel_if_owner_revoked(listener_id, [](std::string_view) { return false; });
}

// Looks at the active attempt alone, as the others have ended, and does not wait for the release
// as cancel does. The callback runs under the state lock, so it must not call back into the
// tracker.
void ClaudeAuthorization::cancel_if_owner_revoked(
    std::string_view listener_id, const std::function<bool(std::string_view)>& owner_known) const {
  std::lock_guard lock(inner_->state_mutex);
  State& state = inner_->state;
  if (!state.active) return;
  Attempt* a = tracker_find(state, *state.active);
  if (!a || a->listener_id != listener_id || owner_known(a->external_client_id)) return;
  tracker_cancel_locked(state, *a, now());
}

ConnectionStatus ClaudeAuthorization::connection_for(cli::Cli c) const {
  // The order decides the answer: a failed cleanup outranks a running sign-in, and that outranks
  // the cached status. A sign-in for another program does not count as Authorizing here and falls
  // through to the cache.
  auto held = [&](const State& state) -> std::optional<ConnectionStatus> {
    if (state.cleanup_failed) return ConnectionStatus::Unavailable;
    if (state.active) {
      const auto found = state.attempts.find(*state.active);
      if (found != state.attempts.end()) {
        if (found->second.cleanup == Cleanup::failed) return ConnectionStatus::Unavailable;
        if (found->second.cli == c) return ConnectionStatus::Authorizing;
      }
    }
    if (auto fresh = fresh_status(state, c)) return tracker_connection(*fresh);
    return std::nullopt;
  };
  {
    std::lock_guard lock(inner_->state_mutex);
    if (auto now_held = held(inner_->state)) return *now_held;
  }
  std::lock_guard probe(inner_->probe_mutex);
  {
    std::lock_guard lock(inner_->state_mutex);
    // Asked again after the wait for the probe lock, since a check may have finished or a sign-in
    // begun meanwhile.
    if (auto now_held = held(inner_->state)) return *now_held;
  }
  return tracker_connection(check_status(c));
}

// Holds the begin and probe locks throughout, so no sign-in starts and no other connection query
// stores a status while the sign-out program runs.
AuthResult<void> ClaudeAuthorization::disconnect_for(cli::Cli c) const {
  std::lock_guard begin(inner_->begin_mutex);
  {
    std::lock_guard lock(inner_->state_mutex);
    if (inner_->state.cleanup_failed) return std::unexpected(Kind::Unavailable);
    if (inner_->state.active) return std::unexpected(Kind::InProgress);
  }
  std::lock_guard probe(inner_->probe_mutex);
  // The real status is checked, not the cached one. Being signed out already is a success and runs
  // no program.
  const SignInStatus before = check_status(c);
  if (before == SignInStatus::SignedOut) return {};
  if (before == SignInStatus::Undetermined) return std::unexpected(Kind::Unavailable);
  const auto program = cli::locate(c);
  if (!program) return std::unexpected(Kind::Unavailable);
  auto cmd = private_command(*program);
  for (const char* arg : cli::program_of(c).facts().sign_out_args) cmd.arg(arg);
  auto run = cli::detail::run_bounded(std::move(cmd), "",
                                      cli::detail::short_command_bounds(kSignOutOutput),
                                      sync::CancelToken::never());
  if (!run) {
    // A program that could not be stopped may still change the sign-in, so the tracker is flagged
    // as with a failed check. A program that did not start is Unavailable, and other failures are
    // Failed.
    if (!run.error().stopped) {
      std::lock_guard lock(inner_->state_mutex);
      inner_->state.cleanup_failed = true;
      return std::unexpected(Kind::Unavailable);
    }
    if (run.error().kind == cli::detail::RunFailure::Kind::start)
      return std::unexpected(Kind::Unavailable);
    return std::unexpected(Kind::Failed);
  }
  if (!run->status.success()) return std::unexpected(Kind::Failed);
  // A successful exit is not enough: the sign-out counts only once a new check sees it, which also
  // refreshes the cache.
  if (check_status(c) != SignInStatus::SignedOut) return std::unexpected(Kind::Failed);
  return {};
}

// Both steps happen under one lock, so a waiter does not see the end without the release. After a
// cancel the state stays Cancelled, but the slot is still freed.
void ClaudeAuthorization::finish(std::string_view id, AttemptState state) const {
  std::lock_guard lock(inner_->state_mutex);
  mark_terminal_locked(inner_->state, id, state, now());
  release_locked(inner_->state, id);
}

void ClaudeAuthorization::finish_after_cleanup(std::string_view id, AttemptState state,
                                               bool cleaned) const {
  std::lock_guard lock(inner_->state_mutex);
  mark_terminal_locked(inner_->state, id, state, now());
  // Without a cleaned end the attempt keeps the slot, so no new sign-in runs beside a leftover
  // program.
  if (cleaned)
    release_locked(inner_->state, id);
  else
    fail_cleanup_locked(inner_->state, id);
}

}  // namespace vok_model::authorization
