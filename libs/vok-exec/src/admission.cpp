// The code-run admission (see admission.hpp). The two fair waits are semaphores of the
// concurrency kit; closing fires a token of the admission that every wait watches besides
// the caller's, so a closed admission wakes its waiters at once.
#include "vok_exec/admission.hpp"

namespace vok_exec::admission {

using vok_os::sync::CancelToken;
using vok_os::sync::Semaphore;

Entry::~Entry() {
  if (admission_) admission_->tidy(folder_, lock_);
}

std::shared_ptr<Admission> Admission::create(std::size_t slots, std::size_t limit) {
  return std::shared_ptr<Admission>(new Admission(slots == 0 ? 1 : slots, limit));
}

void Admission::tidy(const std::filesystem::path& folder, std::shared_ptr<Semaphore>& lock) {
  std::lock_guard guard(map_mutex_);
  lock.reset();
  auto it = locks_.find(folder);
  // Only the map holds the lock now: nobody holds, waits for or is being admitted to it.
  if (it != locks_.end() && it->second.use_count() == 1) locks_.erase(it);
}

bool Admission::tracks(const std::filesystem::path& folder) const {
  std::lock_guard guard(map_mutex_);
  return locks_.contains(folder);
}

void Admission::close() {
  closed_flag_.store(true, std::memory_order_release);
  closing_.cancel();
}

Result<Permit> Admission::acquire(const std::filesystem::path& folder, const CancelToken& token) {
  // 1. A closed admission refuses before anything changes.
  if (closed()) return std::unexpected(ExecError::refused(std::string(kClosed)));

  // 2. The folder's lock, made when no run holds one yet.
  std::shared_ptr<Semaphore> handle;
  {
    std::lock_guard guard(map_mutex_);
    auto& slot = locks_[folder];
    if (!slot) slot = std::make_shared<Semaphore>(1);
    handle = slot;
  }
  // The entry holds the only handle besides the map's, so that dropping it can tell whether
  // anybody else still needs the folder's lock.
  Entry entry(folder, shared_from_this(), std::move(handle));
  Semaphore* lock = entry.lock_.get();

  // 3. Fast path: the folder lock, and only then a slot, both without waiting.
  std::optional<Semaphore::Permit> guard;
  if (auto taken = lock->try_acquire()) {
    guard.emplace(std::move(*taken));
    if (auto slot = active_.try_acquire()) {
      if (closed()) return std::unexpected(ExecError::refused(std::string(kClosed)));
      return Permit(std::move(entry), std::move(*guard), std::move(*slot));
    }
  }

  // 4. Join the waiting runs unless `limit` of them wait already.
  std::size_t now = waiting_.load(std::memory_order_acquire);
  do {
    if (now >= limit_) return std::unexpected(ExecError::refused(std::string(kTooMany)));
  } while (!waiting_.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel));

  // 5. Wait for the folder (unless held already), then for a slot; either wait ends early
  //    when the caller gives up or the admission is closed.
  const CancelToken either = CancelToken::any_of({token, closing_});
  auto refused = [&]() -> ExecError {
    waiting_.fetch_sub(1, std::memory_order_acq_rel);
    if (closed()) return ExecError::refused(std::string(kClosed));
    return ExecError::refused(std::string(kCancelled));
  };
  if (!guard) {
    auto taken = lock->acquire(either);
    if (!taken) return std::unexpected(refused());
    guard.emplace(std::move(*taken));
  }
  auto slot = active_.acquire(either);
  if (!slot || closed()) return std::unexpected(refused());
  waiting_.fetch_sub(1, std::memory_order_acq_rel);
  return Permit(std::move(entry), std::move(*guard), std::move(*slot));
}

}  // namespace vok_exec::admission
