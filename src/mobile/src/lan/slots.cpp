// The front door's places (slots.hpp).
#include "vok_mobile/lan/slots.hpp"

#include <algorithm>
#include <ranges>

namespace vok_mobile::lan {

namespace {

std::size_t count_of(const std::map<std::string, std::size_t>& counts, const std::string& peer) {
  const auto it = counts.find(peer);
  return it == counts.end() ? 0 : it->second;
}

void count_out(std::map<std::string, std::size_t>& counts, const std::string& peer) {
  if (const auto it = counts.find(peer); it != counts.end() && --it->second == 0) counts.erase(it);
}

// Addresses whose last silent end is remembered: beyond, the oldest is forgotten first.
constexpr std::size_t kRememberedEnds = 256;

}  // namespace

Slot::Slot(Slot&& other) noexcept : slots_(std::move(other.slots_)), number_(other.number_) {}

Slot& Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    slots_ = std::move(other.slots_);
    number_ = other.number_;
  }
  return *this;
}

Slot::~Slot() {
  release();
}

void Slot::requested() {
  if (!slots_) return;
  std::lock_guard lock(slots_->lock_);
  Entry& e = slots_->entries_.at(number_);
  if (e.displaced || e.requested) return;
  e.requested = true;
  --slots_->unsettled_;
  count_out(slots_->unsettled_per_address_, e.peer);
}

void Slot::release() {
  if (!slots_) return;
  {
    std::lock_guard lock(slots_->lock_);
    const auto at = slots_->entries_.find(number_);
    if (!at->second.displaced) slots_->unplace(at->second, std::chrono::steady_clock::now());
    slots_->entries_.erase(at);
  }
  slots_.reset();
}

std::shared_ptr<Slots> Slots::make(std::size_t total_limit, std::size_t address_limit,
                                   std::size_t unsettled_limit, std::chrono::milliseconds keep,
                                   std::chrono::milliseconds outrun) {
  return std::make_shared<Slots>(total_limit, address_limit, unsettled_limit, keep, outrun);
}

void Slots::unplace(const Entry& e, std::chrono::steady_clock::time_point now) {
  --total_;
  count_out(per_address_, e.peer);
  if (e.requested) return;
  --unsettled_;
  count_out(unsettled_per_address_, e.peer);
  if (silent_ends_.size() >= kRememberedEnds && !silent_ends_.contains(e.peer)) {
    std::erase_if(silent_ends_, [&](const auto& end) { return now - end.second >= keep_; });
    if (silent_ends_.size() >= kRememberedEnds)
      silent_ends_.erase(std::ranges::min_element(
          silent_ends_, [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  silent_ends_[e.peer] = now;
}

bool Slots::renewing(const std::string& peer, std::chrono::steady_clock::time_point now) const {
  const auto it = silent_ends_.find(peer);
  return it != silent_ends_.end() && now - it->second < keep_;
}

Slots::Entry* Slots::longest_renewing() {
  for (auto& [number, e] : entries_)
    if (!e.displaced && !e.requested && e.renews) return &e;
  return nullptr;
}

Slots::Entry* Slots::longest_waiting(const std::string* peer,
                                     std::chrono::steady_clock::time_point now, bool renews_only) {
  // The newest unsettled place, whichever its address: a place that connections arriving
  // after it have outrun gives way, so renewing silent connections just within `keep_` holds
  // no place for long.
  std::optional<std::chrono::steady_clock::time_point> newest;
  for (auto& [number, e] : std::views::reverse(entries_))
    if (!e.displaced && !e.requested) {
      newest = e.since;
      break;
    }
  // The first is the longest waiting: none older is left once it is too young.
  Entry* longest = nullptr;
  Entry* outrun = nullptr;
  for (auto& [number, e] : entries_) {
    if (e.displaced || e.requested || (peer && e.peer != *peer)) continue;
    if (!longest) longest = &e;
    if (!renews_only || e.renews) {
      outrun = &e;
      break;
    }
  }
  if (longest && now - longest->since >= keep_) return longest;
  if (outrun && newest && *newest - outrun->since >= outrun_) return outrun;
  return nullptr;
}

Slots::Entry* Slots::over_share(const std::string& peer, const Counts& counts, std::size_t limit,
                                bool unsettled_only) {
  const std::size_t addresses = counts.size() + (counts.contains(peer) ? 0 : 1);
  const std::size_t share = std::max<std::size_t>(1, limit / addresses);
  if (count_of(counts, peer) >= share) return nullptr;
  const auto heaviest = std::ranges::max_element(
      counts, [](const auto& a, const auto& b) { return a.second < b.second; });
  if (heaviest == counts.end() || heaviest->second <= share) return nullptr;
  Entry* settled = nullptr;
  for (auto& [number, e] : entries_) {
    if (e.displaced || e.peer != heaviest->first) continue;
    if (!e.requested) return &e;
    if (!unsettled_only && !settled) settled = &e;
  }
  return settled;
}

Slots::Entry* Slots::loser(const std::string& peer, std::chrono::steady_clock::time_point now) {
  if (count_of(per_address_, peer) >= address_limit_) return longest_waiting(&peer, now, false);
  // The newcomer will be unsettled: with the unsettled share full only an unsettled place
  // makes room for it, else any place does.
  const bool unsettled_full = unsettled_ >= unsettled_limit_;
  const Counts& counts = unsettled_full ? unsettled_per_address_ : per_address_;
  const std::size_t limit = unsettled_full ? unsettled_limit_ : total_limit_;
  if (Entry* e = over_share(peer, counts, limit, unsettled_full)) return e;
  const std::size_t addresses = counts.size() + (counts.contains(peer) ? 0 : 1);
  const bool holds_its_share =
      count_of(counts, peer) >= std::max<std::size_t>(1, limit / addresses);
  // Connections dropped and opened again give way to one that comes once, whatever their age:
  // renewed at the same moment, none of them is older than another by `outrun_`. A newcomer
  // that renews, in turn, never outruns a place that does not.
  const bool renews = renewing(peer, now);
  if (!renews && !holds_its_share)
    if (Entry* e = longest_renewing()) return e;
  return longest_waiting(holds_its_share ? &peer : nullptr, now, renews);
}

std::optional<Slot> Slots::take(const std::string& peer, std::function<void()> close) {
  const auto now = std::chrono::steady_clock::now();
  std::function<void()> displaced;
  std::optional<Slot> slot;
  {
    std::lock_guard lock(lock_);
    // Told before a place of its own address is given up for it.
    const bool renews = renewing(peer, now);
    if (count_of(per_address_, peer) >= address_limit_ || total_ >= total_limit_ ||
        unsettled_ >= unsettled_limit_) {
      Entry* lost = loser(peer, now);
      if (!lost) return std::nullopt;
      unplace(*lost, now);
      lost->displaced = true;
      displaced = std::move(lost->close);
    }
    ++total_;
    ++unsettled_;
    ++per_address_[peer];
    ++unsettled_per_address_[peer];
    const std::uint64_t number = ++arrivals_;
    entries_.emplace(number, Entry{.peer = peer,
                                   .since = now,
                                   .close = std::move(close),
                                   .requested = false,
                                   .displaced = false,
                                   .renews = renews});
    slot.emplace(Slot(shared_from_this(), number));
  }
  if (displaced) displaced();
  return slot;
}

std::size_t Slots::open() const {
  std::lock_guard lock(lock_);
  return total_;
}

std::size_t Slots::unsettled() const {
  std::lock_guard lock(lock_);
  return unsettled_;
}

}  // namespace vok_mobile::lan
