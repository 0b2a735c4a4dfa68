// Words of the action catalog's search: how queries and descriptors are cut into words,
// the relevance of a descriptor to a query, and the best-matching actions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/action.hpp"

namespace vok_core::catalog {

// The words of a text: cut at every character that is not a letter or a digit, pieces
// under 3 bytes dropped, lowered, stop words dropped; in text order.
std::vector<std::string> words(std::string_view text);

// The query's words sorted bytewise without repeats.
std::vector<std::string> query_words(std::string_view query);

// File extensions named in the query ("report.pdf" gives "pdf").
std::vector<std::string> extension_words(std::string_view query);

// The descriptor's score against a query, or none when it scores below 2.
std::optional<std::uint32_t> relevance(const action::ActionDescriptor& d,
                                       std::span<const std::string> query_words,
                                       std::span<const std::string> extension_words);

// Names of the best-matching actions among `offered` (in the order the registry offers
// them): highest score first, ties in offered order, at most `limit`.
std::vector<std::string> matching_actions(std::span<const action::ActionDescriptor> offered,
                                          std::string_view query, std::size_t limit);

}  // namespace vok_core::catalog
