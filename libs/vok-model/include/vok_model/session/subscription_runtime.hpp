// SubscriptionRuntime: everything that belongs to the model accounts whose back ends keep
// vendor sessions. Per account key one Account (its request limiter, made once, and the
// list of its managed sessions); per lane one ManagedSession; the ledger that keeps every
// lane's record across restarts; the session policy; and the resolver that turns a model
// spec (provider, optionally ":" and model) into a session-keeping back end.
//
// A cheap copyable handle: copies share one state, which lives as long as the last copy.
// Every operation may be called from any thread. session_with, close and sweep_idle wait
// for releases and hold none of the runtime's locks while they wait; the rest hold each
// lock briefly. Locks, when two are held: accounts before capacities, lanes before a lane's
// own lock. No operation reports an error.
//
// session_with chooses a lane's session under a lock of that lane alone: two concurrent
// choices for one lane give one session (and so one vendor session), never two.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vok_model/capacity/capacity.hpp"
#include "vok_model/capacity/limiter.hpp"
#include "vok_model/provider.hpp"
#include "vok_model/session/ledger.hpp"
#include "vok_model/session/managed_session.hpp"
#include "vok_model/session/policy.hpp"
#include "vok_model/session/session_backend.hpp"
#include "vok_model/session/session_snapshot.hpp"

namespace vok_model::session {

// The session-keeping back end for a provider name and a model name (empty when the model
// names none), or nullptr when the provider keeps no vendor sessions.
using BackendResolver = std::function<std::shared_ptr<const SessionBackend>(
    std::string_view provider, std::string_view model)>;

class SubscriptionRuntime;

// What a runtime is built from. SubscriptionRuntime::builder() fills it with the policy of
// the environment, no capacities, a new MemoryLedger and the command-line back ends'
// resolver; each setter replaces one part.
class SubscriptionRuntimeBuilder {
 public:
  SubscriptionRuntimeBuilder& ledger(std::shared_ptr<SessionLedger> ledger);
  SubscriptionRuntimeBuilder& resolver(BackendResolver resolver);
  SubscriptionRuntimeBuilder& policy(SessionPolicy policy);
  // The capacity an account key's limiter is made with when the account is first used.
  SubscriptionRuntimeBuilder& capacity(std::string account, capacity::Capacity capacity);
  // The wall clock of the sessions and the idle sweep (now_ms unless replaced).
  SubscriptionRuntimeBuilder& clock(WallClock clock);

  // Moves the parts into the new runtime; the builder is left empty.
  SubscriptionRuntime build();

 private:
  friend class SubscriptionRuntime;
  std::unordered_map<std::string, capacity::Capacity> capacities_;
  std::shared_ptr<SessionLedger> ledger_;
  BackendResolver resolver_;
  SessionPolicy policy_;
  WallClock clock_;
};

class SubscriptionRuntime {
 public:
  static SubscriptionRuntimeBuilder builder();

  // The account of `key`, made on first use with the capacity set for it, else the
  // provider's default (Capacity::for_provider).
  std::shared_ptr<Account> account(std::string_view key) const;
  std::shared_ptr<capacity::Limiter> limiter(std::string_view key) const;
  // Before the account is first used: sets its capacity and answers true. Afterwards changes
  // nothing and answers whether its limiter was made with exactly `capacity`.
  bool set_capacity(std::string_view key, capacity::Capacity capacity) const;

  // The session policy the runtime was built with (every lane's copy is the same).
  const SessionPolicy& policy() const;

  // Whether the resolver gives a back end for the model.
  bool manages(std::string_view spec) const;
  // A session-less provider for the model behind its account's limiter: the provider built
  // by name, else a OneShot over the back end; nullptr when the model is not managed.
  SharedProvider stateless(std::string_view spec) const;
  // The lane's managed session for the model: the current one when its back end reports the
  // same model, account and account revision; else a new one (the old one released with
  // "the lane moved to another model") from the lane's stored record. nullptr when the model
  // is not managed.
  std::shared_ptr<ManagedSession> session_with(std::string_view lane, std::string_view spec) const;

  // The lane's snapshot: live when it has a session, else from its stored record.
  std::optional<SessionSnapshot> stored(std::string_view lane) const;
  // One snapshot per live lane, by lane name (byte order).
  std::vector<SessionSnapshot> sessions() const;
  // One snapshot per account limiter, by account key (byte order).
  std::vector<capacity::CapacitySnapshot> capacity() const;

  // Forgets the lane: releases its session ("closed") and removes its stored record.
  void close(std::string_view lane) const;
  // Releases ("idle") every vendor session unused for longer than the policy's idle time
  // and not in a call; answers how many.
  std::size_t sweep_idle() const;

 private:
  struct Inner;
  explicit SubscriptionRuntime(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  friend class SubscriptionRuntimeBuilder;
  std::shared_ptr<Inner> inner_;
};

}  // namespace vok_model::session
