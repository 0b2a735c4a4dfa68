// The approval gate: session grants in memory, lasting grants as store records, and the
// approver asked for everything else. Lock order: lasting before session, never the other
// way; neither is held while the approver is asked.
#include "vok_runtime/approval/gate.hpp"

#include <cassert>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_os/log.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::approval {

namespace {

namespace json = vok_core::json;

// Answers whether a call of a grant class may run, from the session grants, then from the store's
// records, then by asking the approver. An answer that outlasts its call goes through remember(),
// into the session set or into the store attached by keep_in() or keep_in_unless_kept(). The free
// functions at the end list and remove stored grants without needing a gate.
constexpr std::string_view kApprovalLogTarget = "vok_runtime::approval";

// Scope and class joined by a slash: scope p1 and class files.write give p1/files.write. Lookup,
// keeping and removal all build the id here, so another form would leave grants already stored
// unfound.
std::string grant_record_id(std::string_view scope, std::string_view grant_class) {
  std::string id(scope);
  id += '/';
  id += grant_class;
  return id;
}

}  // namespace

ApprovalGate::ApprovalGate(std::shared_ptr<Approver> approver) : approver_(std::move(approver)) {
  assert(approver_ && "an approval gate needs an approver");
}

std::optional<ApprovalDecision> ApprovalGate::check(const ApprovalRequest& request,
                                                    const vok_os::sync::CancelToken& cancel) {
  if (request.ask_each_time) {
    // Asked whatever is granted, and the answer reaches this call only.
    const auto answer = approver_->decide(request, cancel);
    if (!answer || cancel.cancelled()) return std::nullopt;
    // A session or lasting consent shrinks to AllowOnce, so the caller cannot take it for more
    // than this call.
    return *answer == ApprovalDecision::Deny ? ApprovalDecision::Deny : ApprovalDecision::AllowOnce;
  }
  // The session set is looked at first, which spares a store read for classes granted there.
  if (session_has(request.grant_class)) return ApprovalDecision::AllowSession;
  if (lasting_has(request.grant_class)) return ApprovalDecision::AllowAlways;
  const auto answer = approver_->decide(request, cancel);
  // A cancelled answer is dropped before remember() sees it, so it leaves no grant behind.
  if (!answer || cancel.cancelled()) return std::nullopt;
  remember(request, *answer);
  return *answer;
}

bool ApprovalGate::is_granted(std::string_view grant_class) const {
  return session_has(grant_class) || lasting_has(grant_class);
}

// Empties the session set alone; grants kept in the store still hold and are removed through
// remove_lasting_grant().
void ApprovalGate::revoke_all() {
  std::lock_guard lock(session_mutex_);
  session_.clear();
}

// False means there was no session grant, even when a lasting one exists. After a true result
// is_granted() can still hold because of the store.
bool ApprovalGate::revoke(std::string_view grant_class) {
  std::lock_guard lock(session_mutex_);
  const auto it = session_.find(grant_class);
  if (it == session_.end()) return false;
  session_.erase(it);
  return true;
}

bool ApprovalGate::lasting_has(std::string_view grant_class) const {
  std::lock_guard lock(lasting_mutex_);
  if (!lasting_) return false;
  // The lasting mutex stays held during the read, so keep_in() cannot swap the store or the scope
  // halfway through.
  auto found = lasting_->store->records().exists(kGrantRecordKind,
                                                 grant_record_id(lasting_->scope, grant_class));
  if (!found) {
    // A failed read counts as no grant, so the approver is asked.
    vok_os::log::debug(kApprovalLogTarget, "could not read a lasting grant",
                       {{"class", std::string(grant_class)}, {"error", found.error().message()}});
    return false;
  }
  return *found;
}

std::vector<std::string> ApprovalGate::grants() const {
  std::lock_guard lock(session_mutex_);
  return {session_.begin(), session_.end()};
}

// A null store detaches lasting grants: later allow_always answers fall back to session grants,
// while records already written are left alone.
void ApprovalGate::keep_in(std::shared_ptr<const vok_store::Store> store, std::string scope) {
  std::lock_guard lock(lasting_mutex_);
  if (store)
    lasting_ = Lasting{std::move(store), std::move(scope)};
  else
    lasting_.reset();
}

bool ApprovalGate::keep_in_unless_kept(std::shared_ptr<const vok_store::Store> store,
                                       std::string scope) {
  std::lock_guard lock(lasting_mutex_);
  // The test and the assignment share one lock, so when two threads attach at once the first wins
  // and the other gets false.
  if (lasting_ || !store) return false;
  lasting_ = Lasting{std::move(store), std::move(scope)};
  return true;
}

void ApprovalGate::remember(const ApprovalRequest& request, ApprovalDecision decision) {
  if (request.ask_each_time) return;
  switch (decision) {
    case ApprovalDecision::AllowSession:
      add_session_grant(request.grant_class);
      return;
    case ApprovalDecision::AllowAlways:
      break;
    case ApprovalDecision::AllowOnce:
    case ApprovalDecision::Deny:
      return;
  }
  std::lock_guard lock(lasting_mutex_);
  // With no store attached, an allow_always answer lasts as a session grant. The lasting mutex is
  // still held while add_session_grant() takes the session mutex, which is where the lock order
  // matters.
  if (!lasting_) {
    add_session_grant(request.grant_class);
    return;
  }
  // A refusal keeps nothing, not even a session grant: the call still runs, and the next
  // call of the class is asked again.
  const auto warn = [&](std::string_view error) {
    vok_os::log::warn(kApprovalLogTarget, fmt::format("could not keep the grant for {}: {}",
                                                      request.grant_class, error));
  };
  const auto value = json::to_value(LastingGrant::create(request, vok_core::time::DateTime::now()));
  if (!value) return warn(value.error().message());
  const auto put = lasting_->store->records().put(
      kGrantRecordKind, grant_record_id(lasting_->scope, request.grant_class), lasting_->scope,
      *value);
  if (!put) warn(put.error().message());
}

bool ApprovalGate::session_has(std::string_view grant_class) const {
  std::lock_guard lock(session_mutex_);
  return session_.find(grant_class) != session_.end();
}

void ApprovalGate::add_session_grant(const std::string& grant_class) {
  std::lock_guard lock(session_mutex_);
  session_.insert(grant_class);
}

// A failed read is logged and gives an empty list, so an empty result does not prove that the
// scope has no grants. Records that do not parse as a grant are skipped, and the others are still
// returned.
std::vector<LastingGrant> lasting_grants(const vok_store::Store& store, std::string_view scope) {
  auto records = store.records().list(kGrantRecordKind, scope);
  if (!records) {
    vok_os::log::debug(kApprovalLogTarget, "could not list lasting grants",
                       {{"error", records.error().message()}});
    return {};
  }
  std::vector<LastingGrant> out;
  out.reserve(records->size());
  for (const auto& record : *records)
    if (auto grant = json::from_value<LastingGrant>(record)) out.push_back(std::move(*grant));
  return out;
}

bool remove_lasting_grant(const vok_store::Store& store, std::string_view scope,
                          std::string_view grant_class) {
  auto removed = store.records().remove(kGrantRecordKind, grant_record_id(scope, grant_class));
  // Failure also returns false, so false alone does not prove that the record was absent.
  if (!removed) {
    vok_os::log::debug(kApprovalLogTarget, "could not remove a lasting grant",
                       {{"class", std::string(grant_class)}, {"error", removed.error().message()}});
    return false;
  }
  return *removed;
}

}  // namespace vok_runtime::approval
