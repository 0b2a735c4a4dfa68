// The pictures of calls: filed until taken, the first of each taken list remembered among
// the 12 most recent.
#include "vok_runtime/workspace/pictures.hpp"

namespace vok_runtime::workspace {

// An empty list leaves pictures already filed under the id in place; a list that is not empty
// replaces them.
void Pictures::file(std::string_view invocation_id, std::vector<vok_tools::Picture> pictures) {
  if (pictures.empty()) return;
  std::lock_guard lock(filed_mutex_);
  filed_.insert_or_assign(std::string(invocation_id), std::move(pictures));
}

// Taking removes the entry, so a second take of the same id returns nothing. The two mutexes are
// locked one after the other and never held together, so they cannot deadlock here.
std::vector<vok_tools::Picture> Pictures::take(std::string_view invocation_id) {
  std::vector<vok_tools::Picture> taken;
  {
    std::lock_guard lock(filed_mutex_);
    auto it = filed_.find(invocation_id);
    if (it == filed_.end()) return taken;
    taken = std::move(it->second);
    filed_.erase(it);
  }
  if (!taken.empty()) {
    std::lock_guard lock(recent_mutex_);
    // Copied, not moved, because the caller still receives the whole list.
    recent_.emplace_back(std::string(invocation_id), taken.front());
    while (recent_.size() > kRecent) recent_.pop_front();
  }
  return taken;
}

// Repeated prefixes are stripped too, so inv:inv:7 looks up 7. The search runs from the newest
// entry, so an id remembered twice gives its latest picture, copied out while the lock is held.
std::optional<vok_tools::Picture> Pictures::picture(std::string_view reference) const {
  while (reference.starts_with("inv:")) reference.remove_prefix(4);
  std::lock_guard lock(recent_mutex_);
  for (auto it = recent_.rbegin(); it != recent_.rend(); ++it)
    if (it->first == reference) return it->second;
  return std::nullopt;
}

}  // namespace vok_runtime::workspace
