// The design tool source (source.hpp): availability, the choice of adapter per project, and
// the lifecycles that tie an agent turn's design changes to the turn.
//
// A lifecycle's hooks run on other threads than the action that built it (the turn's end runs
// them), and a record source belongs to one thread at a time, so every lifecycle opens a
// record source of its own for its hooks; the hooks of one lifecycle run one at a time under
// the fence's lifecycle lock.
#include "vok_design_tools/source/source.hpp"

#include <array>
#include <chrono>
#include <thread>

#include <unistd.h>

#include "source/retry.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/random.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design/core_source/write_errors.hpp"
#include "vok_design/project/catalog.hpp"
#include "vok_design/project/control_actions.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design_tools/source/adapters.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/process/writer.hpp"

namespace vok_design_tools {

namespace cs = vok_design::core_source;
namespace project = vok_design::project;
using project::GuardedProject;
using vok_design::fail;
using vok_design::core_source::RecordWriteError;

namespace detail {

Pause real_pause() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

// The loop ends only through a return: `continue` inside the switch starts the next attempt. The
// call blocks the thread it runs on for as long as the attempts and sleeps last.
vok_design::Status retry_write(
    EmptyOutcome empty,
    const std::function<std::optional<vok_design::core_source::RecordWriteError>()>& write,
    const Pause& pause) {
  using std::chrono::milliseconds;
  // Read before the first attempt, so time spent inside `write` counts toward the two seconds as
  // well as the sleeps.
  const auto started = pause.now();
  int unsettled = 0;
  for (;;) {
    const std::optional<vok_design::core_source::RecordWriteError> failed = write();
    if (!failed) return {};
    switch (failed->kind()) {
      case vok_design::core_source::RecordWriteError::Kind::busy:
        // The limit is looked at after an attempt has failed and before the sleep. A busy answer
        // at 1995 ms still sleeps, and one more attempt starts at about 2005 ms; if that is busy
        // too, the rule gives up.
        if (pause.now() - started >= std::chrono::seconds(2)) return fail(failed->message());
        pause.sleep(milliseconds(10));
        continue;
      case vok_design::core_source::RecordWriteError::Kind::indeterminate:
        if (failed->detail().empty()) {
          if (empty == EmptyOutcome::give_up) return fail(failed->message());
          // `write` is not called again after this sleep; the fixed text replaces the error's own
          // message.
          pause.sleep(milliseconds(10));
          return fail("Design state needs recovery");
        }
        // Counts over the whole call, and busy answers in between do not reset it. The first two
        // such answers make it 1 and 2 and go round again; the third makes it 3, which is over 2.
        if (++unsettled > 2) return fail(failed->message());
        pause.sleep(milliseconds(10));
        continue;
      case vok_design::core_source::RecordWriteError::Kind::rejected:
        return fail(failed->message());
    }
  }
}

}  // namespace detail

namespace {

constexpr std::string_view kUnavailable = "Design Studio is unavailable";
constexpr std::string_view kUnavailableBecause = "Design Studio is unavailable: ";

// Carries a design error over to the error type the lifecycle hooks answer with. Only the message
// text crosses; the kind of write error has already been used up by the retry rule.
vok_tools::Status hook_status(const vok_design::Status& s) {
  if (s) return {};
  return std::unexpected(
      vok_tools::AdapterError(vok_tools::AdapterError::Lifecycle{s.error().message()}));
}

// The message of a refused registration.
std::string message_of(const vok_tools::AdapterError& e) {
  return e.message();
}

// "Cannot hold turn lease: " and the lock error's debug form.
std::string lease_failure(const vok_design::atomic::LockError& e) {
  if (e.is_busy()) return "Cannot hold turn lease: Busy";
  return "Cannot hold turn lease: Invalid(" + vok_design::core_source::debug_text(e.message) + ")";
}

// Removes the dead entries of a turn map.
template <class Map, class Alive>
void purge(Map& map, Alive alive) {
  // `erase` gives the iterator after the removed entry, so the loop steps forward by itself only
  // past entries it keeps. The caller must hold the mutex of the map.
  for (auto it = map.begin(); it != map.end();)
    it = alive(it->second) ? std::next(it) : map.erase(it);
}

}  // namespace

// The prefix keeps the two kinds of turn apart for the same project and turn id. The turn id goes
// in as its hash, so whatever characters it holds, the last part is 64 hex digits: (true, "p1",
// "t") gives "design-v2:p1:" and the hash of "t".
std::string lifecycle_key(bool point, std::string_view project, std::string_view turn_id) {
  return std::string(point ? "design-v2:" : "design:") + std::string(project) + ":" +
         vok_core::hash::sha256_hex(turn_id);
}

// The same invocation id gives the same identity each time, so a proposal can be found again from
// the record of the call that made it.
std::string derived_identity(std::string_view prefix, std::string_view invocation_id) {
  return std::string(prefix) + vok_core::hash::sha256_hex(invocation_id);
}

DesignSource::DesignSource() : state_(std::make_shared<SourceState>()) {}
// Shares the engine, the recorded failure and the turn maps with every other holder of `state`, so
// a turn opened through one of them is found by the others.
DesignSource::DesignSource(std::shared_ptr<SourceState> state) : state_(std::move(state)) {}

// The choice of adapter depends on a project's catalog mode, so without a project there is none to
// offer; see adapters_for.
std::vector<std::shared_ptr<vok_tools::Adapter>> DesignSource::adapters() {
  return {};
}

std::vector<std::shared_ptr<vok_tools::Adapter>> DesignSource::adapters_for(
    std::string_view project_id) {
  // The lambda is called on the spot so that a failure inside VOK_TRY becomes the value of `mode`.
  // This function's own return type has no room for an error; the reason is kept in `failure`
  // instead.
  Result<vok_design::project::CatalogMode> mode =
      [&]() -> Result<vok_design::project::CatalogMode> {
    const auto engine = VOK_TRY(this->engine());
    return vok_design::project::settled_catalog_mode(*engine, project_id);
  }();
  // Taken only after the mode is settled, so failure_mutex is not held while engine() takes
  // cells_mutex or while the catalog is read.
  std::lock_guard lock(state_->failure_mutex);
  if (!mode) {
    state_->failure = SourceFailure{std::string(project_id), mode.error().message()};
    return {};
  }
  // Any settled mode clears the failure, `unavailable` too: that mode is an answer, not an error.
  // There is one slot for all projects, so it describes the latest call.
  state_->failure.reset();
  switch (*mode) {
    case vok_design::project::CatalogMode::unavailable:
      return {};
    case vok_design::project::CatalogMode::legacy:
      return {std::make_shared<DesignAdapter>(state_)};
    case vok_design::project::CatalogMode::point:
      return {std::make_shared<PointDesignAdapter>(state_)};
  }
  return {};
}

std::vector<std::string> DesignSource::reserved_names() {
  return {std::string(kToolName)};
}

// Works once per state. The engine is held weakly, so the source does not keep it alive; a second
// bind fails even when the first engine is already gone, because the test is whether one was set.
Status DesignSource::bind(const std::shared_ptr<const Engine>& engine) const {
  std::lock_guard lock(state_->cells_mutex);
  if (state_->engine) return fail("Design source is already bound");
  state_->engine = std::weak_ptr<const Engine>(engine);
  return {};
}

// The first reason stays. It wins over a bound engine, since engine() looks at it first, and may
// be set before or after bind.
Status DesignSource::mark_unavailable(std::string reason) const {
  std::lock_guard lock(state_->cells_mutex);
  if (state_->unavailable) return fail("Design availability was already set");
  state_->unavailable = std::move(reason);
  return {};
}

Result<std::shared_ptr<const Engine>> DesignSource::engine() const {
  std::lock_guard lock(state_->cells_mutex);
  if (state_->unavailable) {
    std::string message(kUnavailableBecause);
    message.append(*state_->unavailable);
    return fail(message);
  }
  // The caller gets a shared pointer, which keeps the engine alive while it is in use. An engine
  // never bound and one already destroyed end in the same message.
  if (state_->engine)
    if (auto held = state_->engine->lock()) return held;
  return fail(kUnavailable);
}

// Makes a new record source on each call and caches none, which lets the lifecycles have one apart
// from their caller's.
Result<std::shared_ptr<CoreSource>> DesignSource::source(std::string_view project_id) const {
  auto engine = VOK_TRY(this->engine());
  auto made = VOK_TRY(CoreSource::create(std::move(engine), project_id));
  return std::make_shared<CoreSource>(std::move(made));
}

// Answers only a reason given to mark_unavailable. An empty result does not mean that engine()
// will succeed, as the engine may be unbound or gone.
std::optional<std::string> DesignSource::unavailable() const {
  std::lock_guard lock(state_->cells_mutex);
  return state_->unavailable;
}

std::optional<SourceFailure> DesignSource::failure() const {
  std::lock_guard lock(state_->failure_mutex);
  return state_->failure;
}

Result<std::shared_ptr<vok_tools::TurnLifecycle>> DesignSource::lifecycle(
    const CoreSource& source, std::string_view turn_id) const {
  const std::string owner = source.owner();
  const std::string key = lifecycle_key(false, owner, turn_id);
  // Held to the end of the function, so two callers asking for the same turn cannot both miss the
  // map and then compete for its lease; the second finds the first one's lifecycle.
  std::lock_guard lock(state_->legacy_mutex);
  purge(state_->legacy_turns,
        [](const std::weak_ptr<vok_tools::TurnLifecycle>& e) { return !e.expired(); });
  // An entry can expire between the purge and this lookup, so lock() is tested again; if it fails,
  // a new lifecycle is built below.
  if (const auto found = state_->legacy_turns.find(key); found != state_->legacy_turns.end())
    if (auto alive = found->second.lock()) return alive;
  auto taken = source.turns().lease(turn_id);
  if (!taken) return fail(lease_failure(taken.error()));
  auto lease = std::make_shared<vok_design::atomic::ProjectLock>(std::move(*taken));
  const vok_design::atomic::FileIdentity held = VOK_TRY(lease->identity());
  const auto hooks_source = VOK_TRY(this->source(source.project()));
  const std::string turn(turn_id);
  // All three action ids are built from this hash, so a hook that is repeated, by a retry or by a
  // second call, sends the same id again.
  const std::string h = vok_core::hash::sha256_hex(turn_id);
  // A process id can be reused by the system, so it is recorded together with the process's
  // own_start() value and the device and inode of the lease being held.
  const vok_design::core_source::TurnOwner process{
      static_cast<std::uint32_t>(::getpid()), vok_runtime::process::own_start(), true,
      vok_design::core_source::LeaseIdentity{static_cast<std::uint64_t>(held.device), held.inode}};
  const project::ControlAction registration{project::control_actions::RegisterTurn{turn, process}};
  const project::ControlAction finish{project::control_actions::FinishTurn{turn}};
  // Each hook writes one control action, retried as the rule says; the lease is shared by
  // all three, so it is held for as long as the lifecycle lives.
  const auto action_hook = [hooks_source, owner, lease](std::string action_id,
                                                        project::ControlAction action) {
    return [hooks_source, owner, lease, action_id = std::move(action_id),
            action = std::move(action)]() -> vok_tools::Status {
      return hook_status(detail::retry_write(
          detail::EmptyOutcome::needs_recovery,
          [&]() -> std::optional<vok_design::core_source::RecordWriteError> {
            auto done =
                vok_design::project::lifecycle_action(*hooks_source, owner, action_id, action);
            if (!done) return done.error();
            return std::nullopt;
          },
          detail::real_pause()));
    };
  };
  auto lifecycle = std::make_shared<vok_tools::TurnLifecycle>();
  lifecycle->identity = key;
  lifecycle->start = action_hook("register-" + h, registration);
  // Written out apart from action_hook because a stop goes through stop_turn, not through a
  // ready-made control action.
  lifecycle->cancelled = [hooks_source, owner, turn, lease,
                          stop_id = "stop-" + h]() -> vok_tools::Status {
    return hook_status(detail::retry_write(
        detail::EmptyOutcome::needs_recovery,
        [&]() -> std::optional<vok_design::core_source::RecordWriteError> {
          auto stopped = vok_design::project::stop_turn(*hooks_source, owner, stop_id, turn);
          if (!stopped) return stopped.error();
          return std::nullopt;
        },
        detail::real_pause()));
  };
  lifecycle->finished = action_hook("finish-" + h, finish);
  // The map keeps a weak reference, so the returned pointer is what keeps the lifecycle and its
  // lease alive. Stored last, so a failure above leaves no new entry behind.
  state_->legacy_turns[key] = lifecycle;
  return lifecycle;
}

// Works on the caller's own record source and makes a single attempt: a busy project is answered
// as an error, not waited for.
Result<std::uint64_t> DesignSource::recover(const CoreSource& source) const {
  auto stopped = vok_design::project::reconcile_interrupted(source, source.owner());
  if (!stopped) return fail(stopped.error().message());
  return *stopped;
}

// Finds or builds the lifecycle as lifecycle() does, but pairs it with a slot through which the
// start hook hands the turn's session to later proposals.
Result<PointTurn> DesignSource::point_lifecycle(const CoreSource& source,
                                                std::string_view turn_id) const {
  const std::string owner = source.owner();
  const std::string key = lifecycle_key(true, owner, turn_id);
  std::lock_guard lock(state_->point_mutex);
  // An entry is of use only with both halves alive: a lifecycle without its slot could not pass on
  // a session, so losing either one drops the entry.
  purge(state_->point_turns, [](const SourceState::PointEntry& e) {
    return !e.lifecycle.expired() && !e.session.expired();
  });
  if (const auto found = state_->point_turns.find(key); found != state_->point_turns.end()) {
    auto lifecycle = found->second.lifecycle.lock();
    auto session = found->second.session.lock();
    if (lifecycle && session) return PointTurn{std::move(lifecycle), std::move(session)};
  }
  auto taken = source.turns().lease(turn_id);
  if (!taken) return fail(lease_failure(taken.error()));
  auto lease = std::make_shared<vok_design::atomic::ProjectLock>(std::move(*taken));
  // Drawn once per lifecycle and captured by the start hook, so retries of one registration send
  // the same nonce, while a lifecycle built anew for the same turn gets another.
  std::array<unsigned char, 32> random{};
  if (!vok_core::random::fill(random.data(), random.size()))
    return fail("Cannot create turn identity");
  const std::string nonce = vok_core::hash::sha256_hex(
      std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
  // The hooks' own record source (see the top of this file).
  const auto hooks_source = VOK_TRY(this->source(source.project()));
  // Empty until the start hook succeeds; users of the slot have to check for that.
  auto slot = std::make_shared<SessionSlot>();
  const std::string turn(turn_id);
  const std::string stop_id = "stop-" + vok_core::hash::sha256_hex(turn_id);

  auto lifecycle = std::make_shared<vok_tools::TurnLifecycle>();
  lifecycle->identity = key;
  lifecycle->start = [hooks_source, owner, turn, nonce, lease, slot]() -> vok_tools::Status {
    // Held through all the retries, so whoever reads the session waits until the registration has
    // succeeded or given up.
    std::lock_guard held(slot->mutex);
    // A repeated start is a success with nothing written, so the turn is registered once per slot.
    if (slot->session) return {};
    return hook_status(detail::retry_write(
        detail::EmptyOutcome::give_up,
        [&]() -> std::optional<vok_design::core_source::RecordWriteError> {
          auto session =
              vok_design::project::register_v2_turn(*hooks_source, owner, turn, nonce, lease);
          if (!session) return session.error();
          slot->session = std::move(*session);
          return std::nullopt;
        },
        detail::real_pause()));
  };
  // This hook and `finished` know the turn by owner and id alone. The lease stays held through the
  // copy in the start hook.
  lifecycle->cancelled = [hooks_source, owner, turn, stop_id]() -> vok_tools::Status {
    return hook_status(detail::retry_write(
        detail::EmptyOutcome::needs_recovery,
        [&]() -> std::optional<vok_design::core_source::RecordWriteError> {
          auto stopped = vok_design::project::stop_v2_turn(*hooks_source, owner, stop_id, turn);
          if (!stopped) return stopped.error();
          return std::nullopt;
        },
        detail::real_pause()));
  };
  // Unlike `cancelled`, an unsettled write without detail ends this hook at once with the error's
  // own text.
  lifecycle->finished = [hooks_source, owner, turn]() -> vok_tools::Status {
    return hook_status(detail::retry_write(
        detail::EmptyOutcome::give_up,
        [&]() -> std::optional<vok_design::core_source::RecordWriteError> {
          auto finished = vok_design::project::finish_v2_turn(*hooks_source, owner, turn);
          if (!finished) return finished.error();
          return std::nullopt;
        },
        detail::real_pause()));
  };
  // The entry must be made before the return below moves both pointers away; in the other order it
  // would refer to nothing.
  state_->point_turns[key] = SourceState::PointEntry{lifecycle, slot};
  return PointTurn{std::move(lifecycle), std::move(slot)};
}

Status DesignSource::register_point_mutation(const CoreSource& source,
                                             vok_tools::CommitFence& fence) const {
  const PointTurn turn = VOK_TRY(point_lifecycle(source, fence.turn_id()));
  auto registered = fence.register_lifecycle(turn.lifecycle);
  if (!registered) return fail(message_of(registered.error()));
  // Registration answers on two levels: an error when it failed, and false when the turn has
  // already stopped. Both end the call before the session is looked at.
  if (!*registered) return fail("The design turn stopped");
  std::lock_guard held(turn.session->mutex);
  if (!turn.session->session) return fail("Design turn session is missing");
  return {};
}

Result<vok_design::model::Proposal> DesignSource::propose_point(
    const CoreSource& source, std::string_view project_id, std::string_view turn_id,
    std::string_view invocation_id, const vok_design::model::ProposalDraft& draft,
    vok_tools::CommitFence& fence) const {
  // `turn` holds the lifecycle and the slot strongly until the function returns, so neither can
  // expire between registration and the stored proposal.
  const PointTurn turn = VOK_TRY(point_lifecycle(source, turn_id));
  auto registered = fence.register_lifecycle(turn.lifecycle);
  if (!registered) return fail(message_of(registered.error()));
  if (!*registered) return fail("The turn stopped");
  // The shared pointer is copied out under the slot's mutex and the mutex is released before the
  // record work below, so that work does not hold up other users of the slot.
  std::shared_ptr<project::TurnSession> session;
  {
    std::lock_guard held(turn.session->mutex);
    if (!turn.session->session) return fail("Design turn session is missing");
    session = turn.session->session;
  }
  // The order is fixed by what each step needs: the session comes from registration, the permit
  // from the session, and the proposal is written only with the permit and the fence.
  auto permit =
      vok_design::project::begin_v2_invocation(source, project_id, turn_id, invocation_id, session);
  if (!permit) return fail(permit.error().message());
  auto proposal = vok_design::project::propose_v2_gated(
      source, project_id, turn_id, derived_identity("p-", invocation_id), *permit, draft, fence);
  if (!proposal) return fail(proposal.error().message());
  return std::move(*proposal);
}

}  // namespace vok_design_tools
