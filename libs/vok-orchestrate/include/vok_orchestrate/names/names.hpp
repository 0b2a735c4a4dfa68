// Agent names as people and models write them: "code_reviewer" for the agent "Code Reviewer",
// "researcher" for an agent titled "Researcher", "agent 2" for "Agent 2". A text is matched
// against candidates (name, title) in this order: the exact name, the only name equal up to
// ASCII case, the closest keys within a threshold (the characters of the query's joined key
// divided by 6; keys whose digits differ never match), and last the candidates whose name or
// title holds every word of the query. Pure computation: the caller decides who is a candidate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vok_core/error_kinds.hpp"

namespace vok_orchestrate::names {

// The comparison form of a text: its lower-cased alphanumeric words, those words joined, and
// the words sorted by their bytes and joined.
struct Key {
  std::vector<std::string> words;
  std::string joined;
  std::string sorted;

  static Key of(std::string_view text);
  // The ASCII digits of `joined`, in order.
  std::string digits() const;
};

// The Levenshtein distance over Unicode scalar values (a swap of neighbours costs 2).
std::size_t edits(std::string_view a, std::string_view b);

// A candidate: (name, title); the title may be empty.
using Candidate = std::pair<std::string_view, std::string_view>;

struct One {
  std::string_view name;
  friend bool operator==(const One&, const One&) = default;
};
// Several names that fit equally well, in candidate order; empty when nothing fits.
struct Candidates {
  std::vector<std::string_view> names;
  friend bool operator==(const Candidates&, const Candidates&) = default;
};
using Pick = std::variant<One, Candidates>;

Pick pick(std::string_view query, const std::vector<Candidate>& candidates);

// The candidates whose name passes `keep`, each as "name" or "name (title)", sorted by bytes
// and joined with ", ".
std::string listed(const std::vector<Candidate>& candidates,
                   const std::function<bool(std::string_view)>& keep);
// Every candidate listed.
std::string listed(const std::vector<Candidate>& candidates);

// Why no agent could be chosen for a name: a kind, and the message for the person or the
// model that says so.
enum class NameErrorKind : std::uint8_t {
  nobody,        // no other agent can be reached at all
  unknown,       // no agent reached is called so
  ambiguous,     // several agents fit equally well
  out_of_reach,  // the one agent meant may not be reached
};

class NameError : public vok_core::KindAndText<NameErrorKind> {
 public:
  using KindAndText::KindAndText;
};

// The name meant, or why none could be chosen.
std::expected<std::string, NameError> resolve(
    std::string_view name, const std::vector<std::pair<std::string, std::string>>& agents);

// The agent `name` means among `all` when it is one of `reachable`; else the message: "you may
// not reach …" for one agent out of reach, `resolve`'s among `all` for several, and among
// `reachable` for none.
std::expected<std::string, NameError> reachable_named(
    std::string_view name, const std::vector<std::pair<std::string, std::string>>& all,
    const std::vector<std::pair<std::string, std::string>>& reachable);

}  // namespace vok_orchestrate::names
