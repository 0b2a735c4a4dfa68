// The kept action list of a tool whose descriptions depend on a few facts (its runtimes, the
// team's roster, the board's counts): a tool answers `action_list` from it, and the list is
// made again only when the facts change.
//
// A tool's descriptions are JSON schemas, and building them is most of what asking a tool for
// its actions costs; a turn asks every tool many times (each descriptor lookup walks every
// adapter's list). A tool keeps an `ActionCache` (usually a function-local static, since its
// instances are made per turn) and gives it the key of what its list depends on: the same key
// answers the same shared list, a new key makes and keeps a new one. The key is compared byte
// for byte, so it must name everything the list is made from.
//
// A tool whose list never changes answers `made_once([] { ... })`: the list is made on the
// first call at that place and handed out ever after.
//
// Thread safety: both may be called from any thread; two callers of `get` with a new key may
// both make the list, and the last one made is kept.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_tools/adapter.hpp"

namespace vok_tools {

class ActionCache {
 public:
  // The list kept for `key`, or the one `make` gives, shared and kept for `key`.
  template <class Make>
  ActionList get(std::string_view key, Make&& make) {
    {
      std::lock_guard lock(mutex_);
      if (list_ && key_ == key) return list_;
    }
    ActionList made = std::make_shared<const std::vector<ActionDescriptor>>(make());
    std::lock_guard lock(mutex_);
    key_ = std::string(key);
    list_ = made;
    return made;
  }

 private:
  std::mutex mutex_;
  std::string key_;
  ActionList list_;
};

// The list `make` gives, made once for this `Make` (each lambda is a type of its own, so each
// place that calls it keeps its own list) and shared by every call after.
template <class Make>
ActionList made_once(Make make) {
  static const ActionList list = std::make_shared<const std::vector<ActionDescriptor>>(make());
  return list;
}

}  // namespace vok_tools
