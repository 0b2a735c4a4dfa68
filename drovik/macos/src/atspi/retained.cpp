#include "drovik_macos/atspi/retained.hpp"

#include <unistd.h>

#include <atomic>
#include <limits>
#include <memory>

#include "drovik_core/tree/accname.hpp"
#include "drovik_macos/process/process_identity.hpp"

namespace drovik_macos::atspi {
namespace {

using drovik_core::ErrorCode;

std::atomic<std::uint64_t> next_generation{1};
std::atomic<std::size_t> capacity{RetainedStore::kCapacity};
thread_local std::unique_ptr<RetainedStore> thread_store;

AdapterError internal(std::string message) {
  return AdapterError(ErrorCode::internal, std::move(message));
}

}  // namespace

const std::string* RetainedStore::lookup(const ObjectRef& object) const {
  if (object.is_null()) return nullptr;
  const auto it = by_object_.find(object);
  return it == by_object_.end() ? nullptr : &it->second;
}

Result<std::string> RetainedStore::capture(const ObjectRef& object) {
  if (object.is_null()) {
    return std::unexpected(AdapterError(ErrorCode::stale_ref, "Cannot retain a null native object")
                               .with_suggestion("Run 'snapshot' to refresh, then retry with the "
                                                "updated ref."));
  }
  if (const std::string* token = lookup(object)) return *token;
  if (tokens_.size() >= capacity.load(std::memory_order_relaxed)) {
    return std::unexpected(internal("Retained object capacity exhausted")
                               .with_suggestion("End this session and take a fresh snapshot in "
                                                "a new session"));
  }
  if (counter_ == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(internal("Retained token space exhausted"));
  ++counter_;
  std::string token = prefix_ + ":" + std::to_string(counter_);
  tokens_.emplace(token, object);
  by_object_.emplace(object, token);
  return token;
}

void RetainedStore::retain(const std::unordered_set<std::string>& keep) {
  for (auto it = tokens_.begin(); it != tokens_.end();) {
    if (keep.count(it->first) == 0) {
      by_object_.erase(it->second);
      it = tokens_.erase(it);
    } else {
      ++it;
    }
  }
}

void RetainedStore::set_capacity_for_testing(std::size_t value) {
  capacity.store(value == 0 ? kCapacity : value, std::memory_order_relaxed);
}

const ObjectRef* RetainedStore::object_of(const std::string& token) const {
  const auto it = tokens_.find(token);
  return it == tokens_.end() ? nullptr : &it->second;
}

Result<RetainedRefSession> RetainedRefSession::start() {
  const pid_t self = ::getpid();
  auto live = process::capture(self);
  if (!live) return std::unexpected(live.error());
  if (!*live) return std::unexpected(internal("Host process identity is unavailable"));
  std::uint64_t generation = next_generation.load();
  do {
    if (generation == std::numeric_limits<std::uint64_t>::max())
      return std::unexpected(internal("Retained identity generation exhausted"));
  } while (!next_generation.compare_exchange_weak(generation, generation + 1));
  if (thread_store) return std::unexpected(internal("This thread already owns retained refs"));
  thread_store = std::make_unique<RetainedStore>(
      std::to_string(self) + ":" + process::token(**live) + ":" + std::to_string(generation));
  return RetainedRefSession();
}

RetainedRefSession::~RetainedRefSession() {
  if (active_) thread_store.reset();
}

void RetainedRefSession::retain(const std::unordered_set<std::string>& keep) {
  if (active_ && thread_store) thread_store->retain(keep);
}

std::uint64_t RetainedRefSession::capture_count() const {
  return active_ && thread_store ? thread_store->capture_count() : 0;
}

namespace retained {

RetainedStore* current() {
  return thread_store.get();
}

Result<void> ensure_session() {
  if (thread_store) return {};
  auto session = RetainedRefSession::start();
  if (!session) return std::unexpected(session.error());
  session->active_ = false;  // the store stays with the thread
  return {};
}

Result<std::optional<std::string>> capture(const ObjectRef& object) {
  if (!thread_store) return std::optional<std::string>();
  auto token = thread_store->capture(object);
  if (!token) return std::unexpected(token.error());
  return std::optional<std::string>(std::move(*token));
}

drovik_core::IdentifierEvidence evidence(drovik_core::IdentifierEvidence identifiers,
                                         const ObjectRef& object) {
  if (!thread_store) return identifiers;
  const std::string* token = thread_store->lookup(object);
  if (!token) return identifiers;
  return std::move(identifiers).with_retained_object(*token);
}

AdapterError stale_owner_error() {
  return AdapterError(ErrorCode::stale_ref, "The native object owner is no longer available")
      .with_suggestion("Take a fresh snapshot in the active session");
}

Result<void> validate(const std::optional<std::string>& token) {
  if (!token || drovik_core::is_blank(*token)) return {};
  if (thread_store && thread_store->holds(*token)) return {};
  return std::unexpected(stale_owner_error());
}

Result<drovik_core::IdentityVerdict> candidate_match(
    const ObjectRef& candidate, const drovik_core::RefEntry& entry,
    const drovik_core::LiveTexts& texts, const drovik_core::IdentifierEvidence& identifiers) {
  const auto& token = entry.identity.retained_object;
  if (!token || drovik_core::is_blank(*token))
    return drovik_core::identity_match(entry, texts, identifiers);
  if (auto valid = validate(token); !valid) return std::unexpected(valid.error());
  const ObjectRef* held = thread_store->object_of(*token);
  return held && *held == candidate ? drovik_core::IdentityVerdict::match
                                    : drovik_core::IdentityVerdict::mismatch;
}

void set_next_generation_for_testing(std::uint64_t value) {
  next_generation.store(value);
}

}  // namespace retained
}  // namespace drovik_macos::atspi
