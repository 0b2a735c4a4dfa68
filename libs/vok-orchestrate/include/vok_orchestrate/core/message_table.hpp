// MessageTable: the messages agents of the project sent each other, as edges in the order
// they were sent (loaded from the store, then added as each is stored), for the graph.
//
// Its mutex is its own, held only for one addition or one read, never with another lock
// taken inside it.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "vok_orchestrate/graph/nodes.hpp"

namespace vok_orchestrate::core {

class MessageTable {
 public:
  // Keeps the edge of a message sent after every one kept.
  void add(graph::MessageEdge edge);
  // The newest `most` edges, oldest first.
  std::vector<graph::MessageEdge> newest(std::size_t most) const;

 private:
  mutable std::mutex mutex_;
  std::vector<graph::MessageEdge> edges_;
};

}  // namespace vok_orchestrate::core
