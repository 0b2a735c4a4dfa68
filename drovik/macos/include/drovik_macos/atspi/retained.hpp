// Retained elements: a snapshot ref can carry a retained token, a short text that names one
// accessible object the observing thread saw, so that a later action on the same thread in
// the same session recognises the very object instead of relying on role, texts and bounds
// alone. On AT-SPI an object is its (bus name, object path) pair, which names it for its
// whole life; the store keeps that pair behind the token.
//
// One store per thread at most (a thread-local slot), created by RetainedRefSession::start
// and emptied when the session is dropped, or by ensure_session for the thread's life (the
// Linux platform makes sure every observing thread has one, so that every ref carries a
// token and look-alike elements are never told apart by their frames alone). Tokens are
//   "<pid>:linux-proc-v1:<boot id>:<start ticks>:<generation>:<n>"
// (this process's id and instance, the session's generation from a process-wide counter
// starting at 1, and the store's capture count), so tokens of two sessions, two runs or two
// threads never validate across each other.
//
//   start          INTERNAL "Host PID exceeds pid_t", "Host process identity is
//                  unavailable", "Retained identity generation exhausted", "This thread
//                  already owns retained refs"
//   capture        absent without a session; STALE_REF "Cannot retain a null native object";
//                  INTERNAL "Retained object capacity exhausted" (65,536 live tokens, hint "End
//                  this session and take a fresh snapshot in a new session"), "Retained token
//                  space exhausted"; an object already retained keeps its token
//   validate       a ref without a token passes; a token passes when this thread's store holds
//                  it; otherwise STALE_REF "The native object owner is no longer available"
//                  (hint "Take a fresh snapshot in the active session")
//   candidate_match  without a token: drovik_core::identity_match; with a live token: match
//                  exactly for the object retained under it, mismatch for every other
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "drovik_core/refs/identity.hpp"
#include "drovik_macos/atspi/object_ref.hpp"

namespace drovik_macos::atspi {

using drovik_core::AdapterError;
using drovik_core::Result;

class RetainedStore {
 public:
  static constexpr std::size_t kCapacity = 65'536;

  explicit RetainedStore(std::string prefix) : prefix_(std::move(prefix)) {}

  const std::string* lookup(const ObjectRef& object) const;
  Result<std::string> capture(const ObjectRef& object);
  // Keeps the tokens in `keep` and forgets every other object; the capture count stays.
  void retain(const std::unordered_set<std::string>& keep);
  bool holds(const std::string& token) const { return tokens_.count(token) != 0; }
  const ObjectRef* object_of(const std::string& token) const;
  std::uint64_t capture_count() const { return counter_; }
  std::size_t size() const { return tokens_.size(); }
  // Test seam: the capture counter's next value.
  void set_counter_for_testing(std::uint64_t value) { counter_ = value; }
  // Test seam: the live tokens every store may hold from now on (kCapacity unless set; 0
  // restores it), so a test can fill a store with a few elements.
  static void set_capacity_for_testing(std::size_t capacity);

 private:
  std::string prefix_;
  std::unordered_map<ObjectRef, std::string, ObjectRefHash> by_object_;
  std::unordered_map<std::string, ObjectRef> tokens_;
  std::uint64_t counter_ = 0;
};

namespace retained {
Result<void> ensure_session();
}  // namespace retained

class RetainedRefSession {
 public:
  static Result<RetainedRefSession> start();
  RetainedRefSession(RetainedRefSession&& other) noexcept : active_(other.active_) {
    other.active_ = false;
  }
  RetainedRefSession& operator=(RetainedRefSession&&) = delete;
  RetainedRefSession(const RetainedRefSession&) = delete;
  RetainedRefSession& operator=(const RetainedRefSession&) = delete;
  ~RetainedRefSession();

  void retain(const std::unordered_set<std::string>& keep);
  std::uint64_t capture_count() const;

 private:
  RetainedRefSession() = default;
  friend Result<void> retained::ensure_session();
  bool active_ = true;
};

namespace retained {

// The calling thread's store, or null.
RetainedStore* current();
// Starts a session for the calling thread unless it has one; it lasts until the thread ends
// (or the thread's own RetainedRefSession ends it).
Result<void> ensure_session();
Result<std::optional<std::string>> capture(const ObjectRef& object);
drovik_core::IdentifierEvidence evidence(drovik_core::IdentifierEvidence identifiers,
                                         const ObjectRef& object);
Result<void> validate(const std::optional<std::string>& token);
Result<drovik_core::IdentityVerdict> candidate_match(
    const ObjectRef& candidate, const drovik_core::RefEntry& entry,
    const drovik_core::LiveTexts& texts, const drovik_core::IdentifierEvidence& identifiers);
AdapterError stale_owner_error();
// Test seam: the next generation the process-wide counter gives.
void set_next_generation_for_testing(std::uint64_t value);

}  // namespace retained
}  // namespace drovik_macos::atspi
