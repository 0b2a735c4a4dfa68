// The registry's lookups. Each one asks the adapters afresh, in registry order, and the
// first match wins; descriptors are found by exact, case-sensitive name.
#include "vok_tools/registry.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "vok_tools/action_matches.hpp"
#include "vok_tools/filtered.hpp"

namespace vok_tools {

namespace {

// Lists at least this long are looked up through an index of their names; shorter ones are
// scanned, which costs less than hashing the name.
constexpr std::size_t kIndexedLength = 32;
// Index entries of lists that are gone are swept once the cache holds this many.
constexpr std::size_t kSweepAt = 256;

// The name indexes of long action lists, made once per list. An adapter with a fixed list
// hands out the same shared, immutable list on every call, so its index is made on the
// second sighting and serves every later lookup; an adapter that makes a new list per call
// is scanned as before (its first sighting only records the list). An entry holds its list
// weakly: a new list at the address of one that is gone is a new list.
class NameIndexes {
 public:
  // The position of `action` in `list`, or none; the caller holds `list`.
  std::optional<std::size_t> find(const ActionList& list, std::string_view action) {
    {
      std::shared_lock read(mutex_);
      const auto it = entries_.find(list.get());
      if (it != entries_.end() && it->second.indexed && same(it->second, list)) {
        const auto at = it->second.names.find(action);
        if (at == it->second.names.end()) return std::nullopt;
        return at->second;
      }
    }
    std::unique_lock write(mutex_);
    if (entries_.size() >= kSweepAt)
      std::erase_if(entries_, [](const auto& e) { return e.second.list.expired(); });
    Entry& entry = entries_[list.get()];
    if (!same(entry, list)) {
      entry = Entry{.list = list, .indexed = false, .names = {}};
      return scan(*list, action);
    }
    if (!entry.indexed) {
      entry.names.reserve(list->size());
      for (std::size_t i = 0; i < list->size(); ++i)
        entry.names.emplace((*list)[i].name, i);  // the first of equal names is kept
      entry.indexed = true;
    }
    const auto at = entry.names.find(action);
    if (at == entry.names.end()) return std::nullopt;
    return at->second;
  }

  static std::optional<std::size_t> scan(const std::vector<ActionDescriptor>& list,
                                         std::string_view action) {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].name == action) return i;
    return std::nullopt;
  }

 private:
  struct Entry {
    std::weak_ptr<const std::vector<ActionDescriptor>> list;
    bool indexed = false;
    // Views of the names of the list, which lives as long as the entry is in use.
    std::unordered_map<std::string_view, std::size_t> names;
  };
  static bool same(const Entry& entry, const ActionList& list) {
    return !entry.list.expired() && !entry.list.owner_before(list) &&
           !list.owner_before(entry.list);
  }

  std::shared_mutex mutex_;
  std::unordered_map<const void*, Entry> entries_;
};

NameIndexes& name_indexes() {
  static NameIndexes indexes;
  return indexes;
}

std::optional<std::size_t> position_in(const ActionList& list, std::string_view action) {
  if (list->size() < kIndexedLength) return NameIndexes::scan(*list, action);
  return name_indexes().find(list, action);
}

}  // namespace

void Registry::register_adapter(std::shared_ptr<Adapter> adapter) {
  adapters_.push_back(std::move(adapter));
}

Registry Registry::with(std::shared_ptr<Adapter> adapter) && {
  register_adapter(std::move(adapter));
  return std::move(*this);
}

std::vector<ActionDescriptor> Registry::actions() const {
  std::vector<ActionDescriptor> all;
  for (const auto& adapter : adapters_) {
    auto list = adapter->actions();
    if (all.empty()) {
      all = std::move(list);
    } else {
      all.insert(all.end(), std::make_move_iterator(list.begin()),
                 std::make_move_iterator(list.end()));
    }
  }
  return all;
}

std::optional<ActionDescriptor> Registry::descriptor(std::string_view action) const {
  // Every adapter is asked, even after a match is found: lookups cost the same whichever
  // adapter serves the action. Only the match is copied; a long fixed list is looked up
  // through its name index, so the cost does not grow with the number of actions.
  const ActionDescriptor* found = nullptr;
  std::vector<ActionList> lists;
  lists.reserve(adapters_.size());
  for (const auto& adapter : adapters_) {
    lists.push_back(adapter->action_list());
    if (found || !lists.back()) continue;
    if (const auto at = position_in(lists.back(), action)) found = &(*lists.back())[*at];
  }
  if (!found) return std::nullopt;
  return *found;
}

std::shared_ptr<Adapter> Registry::adapter_for(std::string_view action) const {
  std::string_view wanted = adapter_name_of(action);
  for (const auto& adapter : adapters_) {
    if (adapter->name() == wanted) return adapter;
  }
  return nullptr;
}

Result<ActionOutput> Registry::run(std::string_view action, Value input, const RunCtx& ctx,
                                   const vok_os::sync::CancelToken& cancel) const {
  auto adapter = adapter_for(action);
  if (!adapter) return std::unexpected(AdapterError::UnknownAction{std::string(action)});
  return adapter->run(action, std::move(input), ctx, cancel);
}

Registry Registry::filtered(const std::function<bool(std::string_view)>& keep) const {
  Registry out;
  std::vector<char> passes;
  for (const auto& adapter : adapters_) {
    const ActionList list = adapter->action_list();
    if (!list) continue;
    passes.assign(list->size(), 0);
    std::size_t passing = 0;
    for (std::size_t i = 0; i < list->size(); ++i)
      if (keep((*list)[i].name)) {
        passes[i] = 1;
        ++passing;
      }
    if (passing == 0) continue;
    if (passing == list->size()) {
      out.register_adapter(adapter);
      continue;
    }
    std::vector<std::string> names;
    names.reserve(passing);
    for (std::size_t i = 0; i < list->size(); ++i)
      if (passes[i]) names.push_back((*list)[i].name);
    out.register_adapter(std::make_shared<Filtered>(std::move(names), adapter));
  }
  return out;
}

}  // namespace vok_tools
