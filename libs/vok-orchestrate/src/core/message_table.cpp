// The message edges between a project's agents; see message_table.hpp.

#include "vok_orchestrate/core/message_table.hpp"

#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace vok_orchestrate::core {

void MessageTable::add(graph::MessageEdge edge) {
  const std::lock_guard held(mutex_);
  same_ms_ = !edges_.empty() && edges_.back().at_ms == edge.at_ms ? same_ms_ + 1 : 0;
  edges_.push_back(std::move(edge));
}

std::string MessageTable::add_sent(graph::MessageEdge& edge, std::string_view suffix) {
  const std::lock_guard held(mutex_);
  if (!edges_.empty() && edges_.back().at_ms >= edge.at_ms) {
    edge.at_ms = edges_.back().at_ms;
    ++same_ms_;
  } else {
    same_ms_ = 0;
  }
  edges_.push_back(edge);
  return fmt::format("{}-{:06}-{}", edge.at_ms, same_ms_, suffix);
}

std::vector<graph::MessageEdge> MessageTable::newest(std::size_t most) const {
  const std::lock_guard held(mutex_);
  const std::size_t from = edges_.size() > most ? edges_.size() - most : 0;
  return {edges_.begin() + static_cast<std::ptrdiff_t>(from), edges_.end()};
}

}  // namespace vok_orchestrate::core
