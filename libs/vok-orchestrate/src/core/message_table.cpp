// The message edges between a project's agents; see message_table.hpp.

#include "vok_orchestrate/core/message_table.hpp"

#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace vok_orchestrate::core {

void MessageTable::add(graph::MessageEdge edge) {
  const std::lock_guard held(mutex_);
  edges_.push_back(std::move(edge));
}

// Keeps a copy of the edge and builds an id from its time: at_ms 1700 with suffix "ab" gives
// "1700-ab".
std::string MessageTable::add_sent(const graph::MessageEdge& edge, std::string_view suffix) {
  const std::lock_guard held(mutex_);
  edges_.push_back(edge);
  return fmt::format("{}-{}", edge.at_ms, suffix);
}

std::vector<graph::MessageEdge> MessageTable::newest(std::size_t most) const {
  const std::lock_guard held(mutex_);
  // With 5 edges and 3 wanted, from is 2; the result runs from oldest to newest.
  const std::size_t from = edges_.size() > most ? edges_.size() - most : 0;
  return {edges_.begin() + static_cast<std::ptrdiff_t>(from), edges_.end()};
}

}  // namespace vok_orchestrate::core
