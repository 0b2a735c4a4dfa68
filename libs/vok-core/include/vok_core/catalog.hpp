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

// The words of a text as the action lookup compares them: cut at every character that is
// not a letter or a digit, pieces under 3 bytes dropped, lowered, 41 English stop words
// dropped; in text order, repeats kept. Rule selection and memory recall cut words their
// own way on purpose (other rules for short pieces and other stop lists, tuned to rule and
// memory texts; see `vok_core::memory::words`): do not merge them with this one.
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
// them), at most `limit`: the candidates (score 2 or more) highest score first, ties by
// name bytewise; kept are those scoring at least the best score minus 1 and, behind them,
// the weaker ones whose adapter part is one of those near-top candidates' adapters.
std::vector<std::string> matching_actions(std::span<const action::ActionDescriptor> offered,
                                          std::string_view query, std::size_t limit);

}  // namespace vok_core::catalog
