// Leases: while a request, a status check or a sign-in uses a model account, it holds a
// `Lease`, and the account counts as in use (`active`); the model-account store, the host
// and the sign-in job refuse to re-key, reconnect or remove an account in use. A sign-in
// needs the account to itself: its lease is refused while any other is held.
//
// Process stoppers: whoever keeps long-lived child processes of an account (idle CLI
// processes, a codex app server) registers an `AccountProcesses` for it; `stop_processes`
// asks each live one to stop before the account is signed in again or removed. The table
// holds weak references only.
//
// Both tables are process-wide, each behind one mutex held only for its own update; no lock
// is held while an account is checked or a stopper runs.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "vok_model/accounts/model_account.hpp"

namespace vok_model::accounts {

class Lease {
 public:
  // For a model request: counted, then the copy must pass `check`.
  static Result<Lease> acquire(const ModelAccount& account);
  // For set-up work: counted, then the current record must have the copy's revision and
  // provider and must not be removing.
  static Result<Lease> setup(const ModelAccount& account);
  // For a sign-in: refused with "This account is busy. Try again when its request
  // finishes." while any lease is held, else the count is 1; then the current record must
  // have the copy's revision and provider and be reconnecting.
  static Result<Lease> login(const ModelAccount& account);

  Lease(Lease&& other) noexcept
      : id_(std::move(other.id_)), held_(std::exchange(other.held_, false)) {}
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

  const std::string& id() const { return id_; }

 private:
  explicit Lease(std::string id) : id_(std::move(id)), held_(true) {}
  std::string id_;
  bool held_;
};

// The leases the account holds now; 0 when none.
std::size_t active(std::string_view id);

class AccountProcesses {
 public:
  virtual ~AccountProcesses() = default;
  // Stops the account's long-lived child processes and waits until they are stopped.
  virtual void stop() = 0;
};

// Remembers a weak reference to `stopper` under the id (dead ones of the id are pruned).
void register_processes(std::string_view id, std::shared_ptr<AccountProcesses> stopper);
// Refused with the unavailable error while the account holds a lease; otherwise runs `stop`
// of each live stopper of the id, in registration order, and waits for each.
Result<void> stop_processes(std::string_view id);

}  // namespace vok_model::accounts
