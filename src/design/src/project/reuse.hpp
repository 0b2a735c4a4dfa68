// Work the transaction engine proved once and may take again: results that are pure functions
// of inputs named by their digests (a stored journal proved against its anchor and archive
// root, a publication's manifest rebuilt from its source journal and action), kept per process
// in small bounded memos. A memo is only ever consulted after the inputs' digests were checked
// again; `forget` empties them, as a new process starts. The legacy form keeps one: a pending
// publication's replay matched against its candidate records.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vok_design/archive/manifest.hpp"
#include "vok_design/history/journal.hpp"
#include "vok_design/project/index.hpp"
#include "vok_design/project/transitions.hpp"

namespace vok_design::project::reuse {

template <class V, std::size_t Kept>
class Memo {
 public:
  std::optional<V> find(const std::string& key) {
    const std::lock_guard held(mutex_);
    for (const auto& [k, value] : entries_)
      if (k == key) return value;
    return std::nullopt;
  }
  void keep(std::string key, V value) {
    const std::lock_guard held(mutex_);
    for (const auto& [k, v] : entries_)
      if (k == key) return;
    if (entries_.size() == Kept) entries_.pop_front();
    entries_.emplace_back(std::move(key), std::move(value));
  }
  void clear() {
    const std::lock_guard held(mutex_);
    entries_.clear();
  }

 private:
  std::mutex mutex_;
  std::deque<std::pair<std::string, V>> entries_;
};

// A legacy pending publication whose replay gave exactly its candidate records: the receipt of
// its action and, for a design with an archive, the manifest rebuilt from the replay (whose
// digest is the pending one).
struct LegacyReplay {
  history::Receipt receipt;
  std::optional<archive::TransactionManifest> manifest;
};
// Replays matched, by the name of the index they were matched under (see `validation.cpp`).
Memo<LegacyReplay, 4>& legacy_replays();
// The texts kept of the last archived journal written (V2Journal::bytes_with_document).
void forget_member_texts();
// Every memo emptied, with the forms kept of large records (encoding/record_forms.hpp).
void forget();

}  // namespace vok_design::project::reuse
