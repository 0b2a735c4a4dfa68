// MessageTable: the messages agents of the project sent each other, as edges in the order
// they were sent (loaded from the store, then added as each is stored), for the graph.
//
// Its mutex is its own, held only for one addition or one read, never with another lock
// taken inside it. The store order (`store_order`) is a second lock, which a sender holds
// from keeping its edge until its record is stored.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vok_orchestrate/graph/nodes.hpp"

namespace vok_orchestrate::core {

class MessageTable {
 public:
  // Keeps the edge of a message sent after every one kept (as loaded, in the store's order).
  void add(graph::MessageEdge edge);
  // Keeps the edge of a message being sent now, after every one kept, and answers the key its
  // record is to be stored under: "{at_ms}-{suffix}".
  std::string add_sent(const graph::MessageEdge& edge, std::string_view suffix);
  // Held by a sender from `add_sent` until its record is stored: the store lists records in
  // the order they were first written, so a reload keeps the edges in the order kept here.
  [[nodiscard]] std::unique_lock<std::mutex> store_order() {
    return std::unique_lock<std::mutex>(store_order_);
  }
  // The newest `most` edges, oldest first.
  std::vector<graph::MessageEdge> newest(std::size_t most) const;

 private:
  mutable std::mutex mutex_;
  std::mutex store_order_;  // taken before `mutex_`, never inside it
  std::vector<graph::MessageEdge> edges_;
};

}  // namespace vok_orchestrate::core
