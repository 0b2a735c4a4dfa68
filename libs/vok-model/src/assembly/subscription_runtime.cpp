// SubscriptionRuntime: accounts and their limiters, the lane table, the choice of a lane's
// managed session (with the recovery of its stored record), snapshots of live and stored
// lanes, closing lanes and the idle sweep.
#include "vok_model/session/subscription_runtime.hpp"
#include "vok_os/env.hpp"

#include <algorithm>
#include <limits>

#include "vok_core/text/unicode.hpp"
#include "vok_model/build_provider.hpp"
#include "vok_model/capacity/limited.hpp"
#include "vok_model/cli/cli_model.hpp"
#include "vok_model/session/call_plan.hpp"
#include "vok_model/session/one_shot.hpp"
#include "vok_os/sync/mutex.hpp"

namespace vok_model::session {

using vok_os::sync::CancelToken;
using vok_os::sync::Mutex;

struct SubscriptionRuntime::Inner {
  // Configured limits by account key. They are read once, when account() first makes the Account
  // of that key; later the limiter inside the Account holds the value.
  Mutex<std::unordered_map<std::string, capacity::Capacity>> capacities;
  // Where both locks are needed, this one is taken before the one of capacities, as in account()
  // and set_capacity(). Taking them the other way round could deadlock.
  Mutex<std::unordered_map<std::string, std::shared_ptr<Account>>> accounts;
  // The lock of this table is held only for lookups, copies and short updates. Releasing sessions
  // and reading the ledger happen outside it, so one slow lane does not hold up the others.
  Mutex<std::unordered_map<std::string, std::shared_ptr<ManagedSession>>> lanes;
  // One lock per lane whose session is being chosen, held across the whole choice; an
  // entry lives while someone holds or waits for it.
  Mutex<std::unordered_map<std::string, std::shared_ptr<Mutex<>>>> choosing;
  std::shared_ptr<SessionLedger> ledger;
  BackendResolver resolver;
  SessionPolicy policy;
  WallClock clock;
};

namespace {

// A null backend means the resolver has none for the spec; manages(), stateless() and
// session_with() all test for it.
struct Resolved {
  ModelSpec spec;
  std::shared_ptr<const SessionBackend> backend;
};

Resolved resolve(const BackendResolver& resolver, std::string_view spec) {
  Resolved r{split_spec(spec), nullptr};
  // A spec without a model reaches the resolver as an empty model name.
  r.backend = resolver(r.spec.provider, r.spec.model.value_or(""));
  return r;
}

// All three must match for a live session to be kept. A new account revision alone is enough for
// session_with() to replace the session, even with the same model and account.
bool same_back_end(const SessionBackend& a, const SessionBackend& b) {
  return a.model() == b.model() && a.account() == b.account() &&
         a.account_revision() == b.account_revision();
}

// A stored record made fit to continue: a call cut off, or a vendor session id that cannot
// be handed back, leaves the lane without a vendor session; a record of another model,
// account or account revision gives way to a fresh one.
LaneRecord recovered(std::optional<LaneRecord> stored, const SessionBackend& backend) {
  if (!stored) return LaneRecord{};
  LaneRecord r = std::move(*stored);
  // This repair comes before the comparison with the backend. A record with a call in flight and 3
  // turns goes on with no vendor id, nothing seen, 0 turns and the reopen reason Recovered; if its
  // model then differs, the whole record is dropped, that reason included.
  if (r.in_flight || (r.vendor && !valid_vendor_id(*r.vendor))) {
    r.vendor.reset();
    r.seen.clear();
    r.context_tokens = 0;
    r.turns = 0;
    r.in_flight = false;
    r.reopen = OpenReason::Recovered;
  }
  // A record that names no model has nothing to compare, so it is kept without looking at its
  // account or revision.
  if (r.model.empty()) return r;
  if (r.model != backend.model()) return LaneRecord{};
  // An empty stored account fits any backend account, but the revision below must still match.
  if (!r.account.empty() && r.account != backend.account()) return LaneRecord{};
  if (r.account_revision != backend.account_revision()) return LaneRecord{};
  return r;
}

// The snapshot of a lane that has no session in this process, from its stored record.
SessionSnapshot stored_snapshot(std::string_view lane, const LaneRecord& r,
                                const SessionPolicy& policy) {
  const std::string_view model = r.model;
  // The account shown is the part of the model name before the first colon, so "a:b" gives "a".
  // Without a colon, find returns npos and the whole name is taken.
  const std::string_view account =
      vok_core::text::trim_white_space(model.substr(0, model.find(':')));
  // Idle needs a stored vendor session id and no call in flight; otherwise the lane shows as
  // Closed. The context limit comes from the policy, as there is no backend to ask here.
  return snapshot_of(std::string(lane), r.model, std::string(account),
                     !r.vendor || r.in_flight ? SessionState::Closed : SessionState::Idle,
                     policy.max_context, r);
}

}  // namespace

SubscriptionRuntimeBuilder& SubscriptionRuntimeBuilder::ledger(
    std::shared_ptr<SessionLedger> ledger) {
  ledger_ = std::move(ledger);
  return *this;
}

SubscriptionRuntimeBuilder& SubscriptionRuntimeBuilder::resolver(BackendResolver resolver) {
  resolver_ = std::move(resolver);
  return *this;
}

SubscriptionRuntimeBuilder& SubscriptionRuntimeBuilder::policy(SessionPolicy policy) {
  policy_ = policy;
  return *this;
}

SubscriptionRuntimeBuilder& SubscriptionRuntimeBuilder::capacity(std::string account,
                                                                 capacity::Capacity capacity) {
  // A second call for the same account replaces the capacity given before.
  capacities_.insert_or_assign(std::move(account), capacity);
  return *this;
}

SubscriptionRuntimeBuilder& SubscriptionRuntimeBuilder::clock(WallClock clock) {
  clock_ = std::move(clock);
  return *this;
}

// The ledger, resolver, capacities and clock are moved out of the builder, so one builder serves
// one build; another build would need them set again.
SubscriptionRuntime SubscriptionRuntimeBuilder::build() {
  auto inner = std::make_shared<SubscriptionRuntime::Inner>();
  *VOK_MUST(inner->capacities.lock(CancelToken::never())) = std::move(capacities_);
  inner->ledger = std::move(ledger_);
  inner->resolver = std::move(resolver_);
  inner->policy = policy_;
  // Without a clock of its own the runtime uses now_ms. A test or caller that sets one controls
  // the time used by the sessions and by the idle sweep alike.
  inner->clock = clock_ ? std::move(clock_) : WallClock(now_ms);
  return SubscriptionRuntime(std::move(inner));
}

SubscriptionRuntimeBuilder SubscriptionRuntime::builder() {
  SubscriptionRuntimeBuilder b;
  // These are defaults that later builder calls can replace. The environment is read here, once,
  // so a variable changed afterwards does not alter this policy.
  b.policy(SessionPolicy::from(vok_os::env::Vars::process()))
      .ledger(std::make_shared<MemoryLedger>())
      .resolver(cli::session_backend);
  return b;
}

std::shared_ptr<Account> SubscriptionRuntime::account(std::string_view key) const {
  // The lock stays held from the lookup to the insertion. Two callers asking for a new key at once
  // therefore get the same Account, and with it one shared limiter instead of two that each allow
  // the full capacity.
  auto accounts = VOK_MUST(inner_->accounts.lock(CancelToken::never()));
  if (const auto it = accounts->find(std::string(key)); it != accounts->end()) return it->second;
  capacity::Capacity cap;
  {
    auto capacities = VOK_MUST(inner_->capacities.lock(CancelToken::never()));
    const auto it = capacities->find(std::string(key));
    // A configured capacity wins; without one the default for this key is used.
    cap = it != capacities->end() ? it->second : capacity::Capacity::for_provider(key);
  }
  auto made = std::make_shared<Account>(capacity::Limiter::create(std::string(key), cap));
  accounts->emplace(std::string(key), made);
  return made;
}

std::shared_ptr<capacity::Limiter> SubscriptionRuntime::limiter(std::string_view key) const {
  return account(key)->limiter;
}

bool SubscriptionRuntime::set_capacity(std::string_view key, capacity::Capacity capacity) const {
  // Holding this lock over both steps keeps account() from creating the limiter between the check
  // and the write, which would leave the new capacity unread.
  auto accounts = VOK_MUST(inner_->accounts.lock(CancelToken::never()));
  // An existing limiter is not changed. The answer then says only whether it already has the
  // wanted capacity, so false means the request came too late to take effect.
  if (const auto it = accounts->find(std::string(key)); it != accounts->end())
    return it->second->limiter->capacity() == capacity;
  auto capacities = VOK_MUST(inner_->capacities.lock(CancelToken::never()));
  capacities->insert_or_assign(std::string(key), capacity);
  return true;
}

const SessionPolicy& SubscriptionRuntime::policy() const {
  return inner_->policy;
}

bool SubscriptionRuntime::manages(std::string_view spec) const {
  return resolve(inner_->resolver, spec).backend != nullptr;
}

SharedProvider SubscriptionRuntime::stateless(std::string_view spec) const {
  auto [parts, backend] = resolve(inner_->resolver, spec);
  if (!backend) return nullptr;
  // The limiter is fetched first because the fallback below moves the backend away. It is the
  // account's shared one, so stateless calls count against the same limit as the other users of
  // that account.
  auto limiter = this->limiter(backend->account());
  std::optional<std::string_view> model;
  // An empty model name counts as none, so build() gets nullopt rather than an empty string.
  if (parts.model && !parts.model->empty()) model = *parts.model;
  auto built = build(parts.provider, model);
  // A provider that build() can make is preferred; otherwise the backend is wrapped to serve
  // single calls. Either way the result goes out behind the limiter.
  SharedProvider inner =
      built ? std::move(*built) : std::make_shared<const OneShot>(std::move(backend));
  return std::make_shared<const capacity::Limited>(std::move(inner), std::move(limiter));
}

std::shared_ptr<ManagedSession> SubscriptionRuntime::session_with(std::string_view lane,
                                                                  std::string_view spec) const {
  auto backend = resolve(inner_->resolver, spec).backend;
  // An unknown spec leaves the lane as it is: a live session stays in the table and its record is
  // untouched.
  if (!backend) return nullptr;

  // Choices for one lane run one after another, so the second sees the first's session.
  std::shared_ptr<Mutex<>> lane_lock;
  {
    auto choosing = VOK_MUST(inner_->choosing.lock(CancelToken::never()));
    auto& entry = (*choosing)[std::string(lane)];
    if (!entry) entry = std::make_shared<Mutex<>>();
    // Copying the pointer keeps the lane's lock alive after the table is unlocked. The wait for it
    // happens outside the table lock, so a slow choice in one lane does not stop choices in
    // others.
    lane_lock = entry;
  }
  std::shared_ptr<ManagedSession> chosen;
  {
    const auto held = VOK_MUST(lane_lock->lock(CancelToken::never()));
    std::shared_ptr<ManagedSession> current;
    {
      auto lanes = VOK_MUST(inner_->lanes.lock(CancelToken::never()));
      if (const auto it = lanes->find(std::string(lane)); it != lanes->end()) current = it->second;
    }
    // The back ends are compared, not the spec texts, so two spellings that resolve to the same
    // model, account and revision share the session.
    if (current && same_back_end(*current->lane().backend(), *backend)) {
      chosen = std::move(current);
    } else {
      // The old session is let go before a new one takes over the lane. It stays in the table
      // until the replacement below, so stored() still finds a session meanwhile.
      if (current) (void)current->release(kReleaseMoved);  // what it did is its own record
      // The account and the record both need the backend, so they are worked out before it is
      // moved into the parts.
      auto account = this->account(backend->account());
      LaneRecord record = recovered(inner_->ledger->load(lane), *backend);
      chosen = ManagedSession::create(ManagedSessionParts{.lane = std::string(lane),
                                                          .policy = inner_->policy,
                                                          .backend = std::move(backend),
                                                          .account = std::move(account),
                                                          .ledger = inner_->ledger,
                                                          .record = std::move(record),
                                                          .clock = inner_->clock});
      auto lanes = VOK_MUST(inner_->lanes.lock(CancelToken::never()));
      (*lanes)[std::string(lane)] = chosen;
    }
  }
  {
    // The last one out removes the lane's entry (copies are only made under this lock).
    auto choosing = VOK_MUST(inner_->choosing.lock(CancelToken::never()));
    // This caller's copy must go before counting, so that a count of 1 means only the table holds
    // the lock. With two callers, the first to leave finds 2 and keeps the entry for the second,
    // which then finds 1 and erases it.
    lane_lock.reset();
    if (const auto it = choosing->find(std::string(lane));
        it != choosing->end() && it->second.use_count() == 1)
      choosing->erase(it);
  }
  return chosen;
}

std::optional<SessionSnapshot> SubscriptionRuntime::stored(std::string_view lane) const {
  {
    auto lanes = VOK_MUST(inner_->lanes.lock(CancelToken::never()));
    // A live session wins over the ledger, which is read only for a lane without one.
    if (const auto it = lanes->find(std::string(lane)); it != lanes->end())
      return it->second->lane().snapshot();
  }
  const auto record = inner_->ledger->load(lane);
  if (!record) return std::nullopt;
  return stored_snapshot(lane, *record, inner_->policy);
}

std::vector<SessionSnapshot> SubscriptionRuntime::sessions() const {
  std::vector<std::shared_ptr<ManagedSession>> live;
  {
    auto lanes = VOK_MUST(inner_->lanes.lock(CancelToken::never()));
    // Copied pointers let the snapshots be taken after unlocking, and keep each session alive even
    // if its lane is closed in between.
    for (const auto& [name, session] : *lanes) live.push_back(session);
  }
  std::vector<SessionSnapshot> out;
  out.reserve(live.size());
  for (const auto& s : live) out.push_back(s->lane().snapshot());
  // The hash table has no dependable order; sorting by lane gives callers a steady one.
  std::ranges::stable_sort(out, {}, &SessionSnapshot::lane);
  return out;
}

std::vector<capacity::CapacitySnapshot> SubscriptionRuntime::capacity() const {
  std::vector<capacity::CapacitySnapshot> out;
  {
    auto accounts = VOK_MUST(inner_->accounts.lock(CancelToken::never()));
    // Unlike in sessions(), the snapshots are taken under the table lock, so no account is added
    // during the pass.
    for (const auto& [key, account] : *accounts) out.push_back(account->limiter->snapshot());
  }
  std::ranges::stable_sort(out, {}, &capacity::CapacitySnapshot::account);
  return out;
}

void SubscriptionRuntime::close(std::string_view lane) const {
  std::shared_ptr<ManagedSession> session;
  {
    auto lanes = VOK_MUST(inner_->lanes.lock(CancelToken::never()));
    if (const auto it = lanes->find(std::string(lane)); it != lanes->end()) {
      // Taking the session out of the table first means later lookups no longer find it while it
      // is being released outside the lock.
      session = std::move(it->second);
      lanes->erase(it);
    }
  }
  if (session) (void)session->release(kReleaseClosed);  // what it did is its own record
  // The record goes last, after the release, and also when no session was live. A lane known only
  // from the ledger can thus be closed too.
  inner_->ledger->remove(lane);
}

std::size_t SubscriptionRuntime::sweep_idle() const {
  std::vector<std::shared_ptr<ManagedSession>> live;
  {
    auto lanes = VOK_MUST(inner_->lanes.lock(CancelToken::never()));
    for (const auto& [name, session] : *lanes) live.push_back(session);
  }
  // One reading of the clock serves the whole sweep, so all sessions are measured against the same
  // moment.
  const std::uint64_t now = inner_->clock();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t idle_s = inner_->policy.idle_s;
  // The product saturates: 600 s gives 600000 ms, while a limit above kMax / 1000 becomes kMax.
  // Without this it would wrap to a small number and release sessions far too early.
  const std::uint64_t idle_ms = idle_s > kMax / 1000 ? kMax : idle_s * 1000;
  std::size_t released = 0;
  for (const auto& s : live)
    if (s->release_if_idle(now, idle_ms) == ReleaseOutcome::Released) ++released;
  return released;
}

}  // namespace vok_model::session
