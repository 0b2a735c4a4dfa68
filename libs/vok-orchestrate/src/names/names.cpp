// Agent names; see names.hpp.
#include "vok_orchestrate/names/names.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_orchestrate::names {

namespace {

namespace text = vok_core::text;

// The largest value marks "does not match": std::min drops it for any real distance, and it lies
// above every threshold pick can compute, so it is never taken as the best.
constexpr std::size_t kNoMatch = std::numeric_limits<std::size_t>::max();

// The loop has no step of its own, as next_scalar moves i forward. Reserving one slot per byte is
// enough, since a scalar takes at least one byte.
std::vector<char32_t> scalars(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(text::next_scalar(s, i));
  return out;
}

// Takes the smaller distance of two spellings, words as written and words sorted, so word order
// costs nothing: "reviewer code" and "code reviewer" differ as written but both sort to
// "codereviewer", distance 0.
std::size_t key_distance(const Key& q, const Key& c) {
  if (c.joined.empty()) return kNoMatch;
  const std::size_t d = std::min(edits(q.joined, c.joined), edits(q.sorted, c.sorted));
  // Tested before the digits, because equal sorted words may hold their digits in another order:
  // words 2, 1 and words 1, 2 match here though digits() gives "21" and "12".
  if (d == 0) return 0;
  // Numbers must agree exactly. "agent1" and "agent2" are one edit apart, which the threshold for
  // six characters would allow, yet they name different agents.
  if (c.digits() != q.digits()) return kNoMatch;
  return d;
}

// Equal names that follow each other are kept once.
std::vector<std::string_view> without_repeats(std::vector<std::string_view> names) {
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// An empty list also becomes Candidates; resolve reads Candidates without names as an unknown
// name.
Pick one_or_candidates(std::vector<std::string_view> names) {
  names = without_repeats(std::move(names));
  if (names.size() == 1) return One{names.front()};
  return Candidates{std::move(names)};
}

// Each query word must equal a whole word of the candidate; order and repeats do not count. "code"
// is covered by "code reviewer", "review" is not.
bool covers(const Key& query, const Key& of) {
  if (of.words.empty()) return false;
  return std::ranges::all_of(query.words, [&](const std::string& w) {
    return std::ranges::find(of.words, w) != of.words.end();
  });
}

}  // namespace

// With the pieces "Reviewer" and "Code", words is reviewer, code; joined is "reviewercode"; sorted
// is "codereviewer". Text without letters or digits gives an empty key.
Key Key::of(std::string_view s) {
  Key key;
  for (std::string_view piece : text::split_alphanumeric(s)) {
    key.words.push_back(text::to_lower(piece));
    key.joined += key.words.back();
  }
  std::vector<std::string> sorted = key.words;
  std::ranges::stable_sort(sorted);
  for (const std::string& w : sorted) key.sorted += w;
  return key;
}

// Scanning bytes is enough: in UTF-8 no byte of a longer character falls between '0' and '9'.
std::string Key::digits() const {
  std::string out;
  for (char c : joined)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

// Counts the inserts, removals and replacements of single scalars that turn a into b, keeping one
// row of the table instead of the whole. "cat" to "cart" gives 1.
std::size_t edits(std::string_view a, std::string_view b) {
  const std::vector<char32_t> x = scalars(a);
  const std::vector<char32_t> y = scalars(b);
  if (y.empty()) return x.size();
  std::vector<std::size_t> row(y.size() + 1);
  // Reaching the first j scalars of b from nothing takes j inserts.
  for (std::size_t j = 0; j < row.size(); ++j) row[j] = j;
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::size_t diagonal = row[0];  // the old counter to the left of the place
    row[0] = i + 1;
    for (std::size_t j = 1; j < row.size(); ++j) {
      const std::size_t old = row[j];
      // The cheapest of inserting y[j - 1], removing x[i], or replacing one by the other, which is
      // free when they are equal.
      row[j] = std::min({row[j - 1] + 1, old + 1, diagonal + (x[i] == y[j - 1] ? 0 : 1)});
      diagonal = old;
    }
  }
  return row.back();
}

// Tries exact name, name without case, edit distance, then shared words, and stops at the first
// stage that answers. Titles count only in the last two.
Pick pick(std::string_view query, const std::vector<Candidate>& candidates) {
  const std::string_view wanted = text::trim_white_space(query);
  for (const auto& [name, title] : candidates)
    if (name == wanted) return One{name};

  std::vector<std::string_view> folded;
  for (const auto& [name, title] : candidates)
    if (text::equals_ignore_ascii_case(name, wanted)) folded.push_back(name);
  folded = without_repeats(std::move(folded));
  // Several different names, such as Bob and BOB for "bob", are not settled here: they share one
  // key, so the next stage finds both at distance 0 and returns both.
  if (folded.size() == 1) return One{folded.front()};

  const Key k = Key::of(wanted);
  // Without this stop an empty query would be covered by every candidate that has words, as all_of
  // holds for an empty list.
  if (k.joined.empty()) return Candidates{};
  // One edit for each full six scalars: 5 allow none, 6 to 11 allow one, 12 allow two.
  const std::size_t threshold = scalars(k.joined).size() / 6;

  std::vector<std::pair<Key, Key>> keys;
  keys.reserve(candidates.size());
  for (const auto& [name, title] : candidates) keys.emplace_back(Key::of(name), Key::of(title));

  std::vector<std::size_t> distance(candidates.size());
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    distance[i] = std::min(key_distance(k, keys[i].first), key_distance(k, keys[i].second));
    if (distance[i] <= threshold && (!best || distance[i] < *best)) best = distance[i];
  }
  if (best) {
    std::vector<std::string_view> closest;
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (distance[i] == *best) closest.push_back(candidates[i].first);
    return one_or_candidates(std::move(closest));
  }

  // Reached when no candidate is close enough. "code" is eight edits from "codereviewer" but still
  // finds it by its word.
  std::vector<std::string_view> covering;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (covers(k, keys[i].first) || covers(k, keys[i].second))
      covering.push_back(candidates[i].first);
  return one_or_candidates(std::move(covering));
}

std::string listed(const std::vector<Candidate>& candidates,
                   const std::function<bool(std::string_view)>& keep) {
  std::vector<std::string> entries;
  for (const auto& [name, title] : candidates) {
    if (!keep(name)) continue;
    const std::string_view t = text::trim_white_space(title);
    // A title that only repeats the name adds nothing, so the entry is the bare name; otherwise it
    // reads "bob (Database)".
    if (t.empty() || text::equals_ignore_ascii_case(t, name))
      entries.emplace_back(name);
    else
      entries.push_back(fmt::format("{} ({})", name, t));
  }
  std::ranges::stable_sort(entries);
  return fmt::format("{}", fmt::join(entries, ", "));
}

std::string listed(const std::vector<Candidate>& candidates) {
  return listed(candidates, [](std::string_view) { return true; });
}

std::expected<std::string, NameError> resolve(
    std::string_view name, const std::vector<std::pair<std::string, std::string>>& agents) {
  const std::string_view wanted = text::trim_white_space(name);
  if (agents.empty())
    return std::unexpected(
        NameError(NameError::Kind::nobody, "there are no other agents you can reach"));
  std::vector<Candidate> pairs;
  pairs.reserve(agents.size());
  for (const auto& [n, t] : agents) pairs.emplace_back(n, t);
  const Pick chosen = pick(wanted, pairs);
  if (const auto* one = std::get_if<One>(&chosen)) return std::string(one->name);
  const auto& several = std::get<Candidates>(chosen).names;
  if (!several.empty())
    return std::unexpected(NameError(NameError::Kind::ambiguous,
                                     fmt::format("`{}` could be {}; use one of these names", wanted,
                                                 listed(pairs, [&](std::string_view n) {
                                                   // Compared by name, so each entry is written with
                                                   // its title, which Candidates does not carry.
                                                   return std::ranges::find(several, n) !=
                                                          several.end();
                                                 }))));
  return std::unexpected(NameError(
      NameError::Kind::unknown,
      fmt::format("no agent you can reach is called `{}`. Agents: {}", wanted, listed(pairs))));
}

std::expected<std::string, NameError> reachable_named(
    std::string_view name, const std::vector<std::pair<std::string, std::string>>& all,
    const std::vector<std::pair<std::string, std::string>>& reachable) {
  const auto borrowed = [](const std::vector<std::pair<std::string, std::string>>& agents) {
    std::vector<Candidate> pairs;
    pairs.reserve(agents.size());
    for (const auto& [n, t] : agents) pairs.emplace_back(n, t);
    return pairs;
  };
  // Judged against all agents first, so the name of an agent out of reach gets that answer and is
  // not matched to a similar reachable one.
  const Pick chosen = pick(name, borrowed(all));
  if (const auto* one = std::get_if<One>(&chosen)) {
    if (std::ranges::any_of(reachable, [&](const auto& p) { return p.first == one->name; }))
      return std::string(one->name);
    return std::unexpected(NameError(NameError::Kind::out_of_reach,
                                     fmt::format("you may not reach `{}`; you may reach: {}",
                                                 one->name, listed(borrowed(reachable)))));
  }
  if (!std::get<Candidates>(chosen).names.empty()) return resolve(name, all);
  // Nothing matched among all, so the error lists just the reachable agents, or says there are
  // none.
  return resolve(name, reachable);
}

}  // namespace vok_orchestrate::names
