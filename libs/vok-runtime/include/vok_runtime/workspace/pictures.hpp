// The pictures actions return, kept for the next model message and for the person's views.
//
// `file` puts a successful call's pictures under its invocation id until `take` removes
// them; `take` also remembers the call's first picture among the 12 most recent, which
// `picture` finds by invocation reference. Bytes are shared, never copied. Shared by every
// turn of an engine: each collection has its own mutex, held only for one map or queue
// operation, and no call holds both.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_tools/action_output.hpp"

namespace vok_runtime::workspace {

class Pictures {
 public:
  // How many first pictures `picture` can still find.
  static constexpr std::size_t kRecent = 12;

  // Files the pictures of a call (when there are any), replacing an earlier entry.
  void file(std::string_view invocation_id, std::vector<vok_tools::Picture> pictures);
  // The pictures filed under the invocation (empty when none), removed from the map; the
  // first of them joins the recent pictures, the oldest leaving beyond 12.
  std::vector<vok_tools::Picture> take(std::string_view invocation_id);
  // The remembered first picture of the invocation `reference` names (leading "inv:"
  // prefixes removed), the newest match first; none when it is not among the recent ones.
  std::optional<vok_tools::Picture> picture(std::string_view reference) const;

 private:
  mutable std::mutex filed_mutex_;
  std::map<std::string, std::vector<vok_tools::Picture>, std::less<>> filed_;
  mutable std::mutex recent_mutex_;
  std::deque<std::pair<std::string, vok_tools::Picture>> recent_;
};

}  // namespace vok_runtime::workspace
