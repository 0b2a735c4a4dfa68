// The request budget, the token estimates of messages and rounds, folding old rounds into
// one message, and the short forms of texts and call arguments the fold message uses.
#include "vok_runtime/budget/working_set.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/saturating.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_os/env.hpp"
#include "vok_runtime/distill/summaries.hpp"

namespace vok_runtime::budget {

namespace {

using vok_model::estimate_tokens;
using vok_model::Role;

// Keeps a task's message history near a token budget. push_round() appends a round with its
// estimated size, and assemble_with() folds the oldest rounds into one summary message when the
// rest no longer fits. folded_ counts the rounds folded so far and just grows; rounds_ and
// round_sizes_ stay parallel and keep folded rounds too, since build_fold_message() reads them
// again. Estimates follow what is sent, so sent_tokens() and assemble_with() share
// sent_without_text().
constexpr std::uint32_t kMaxBudget = 48000;
constexpr std::uint32_t kMessageTokens = 4;
constexpr std::uint32_t kToolCallTokens = 8;
constexpr std::string_view kFoldHeader =
    "[Earlier steps of this task, no longer shown in full. What they did, in order "
    "(get_evidence reads any result again):";

using vok_core::saturating_add;
using vok_core::saturating_sub;

// An assistant message with both text and tool calls goes out without its text. The stored round
// keeps the text, which can still become the note of a fold message.
bool sent_without_text(const Message& m) {
  return m.role == Role::Assistant && !m.tool_calls.empty() && !m.content.empty();
}

// How many call lines a fold message lists.
std::size_t fold_cap(std::uint32_t budget) {
  // One line for each 400 tokens of budget, within bounds: 8000 gives 20, budgets below 4000 give
  // 10, and 16000 or more give 40.
  return std::clamp<std::size_t>(budget / 400, 10, 40);
}

// The first line of a text (ended by "\n" or "\r\n"), trimmed of white space.
std::string_view first_line(std::string_view text) {
  const auto end = text.find('\n');
  if (end != std::string_view::npos) text = text.substr(0, end);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return vok_core::text::trim_white_space(text);
}

struct CallEntry {
  std::string name;
  std::string key;
};

}  // namespace

// ---- budget ----

std::uint32_t request_budget(std::optional<std::uint32_t> configured,
                             std::optional<std::uint32_t> window) {
  // A configured budget skips the bounds below, though the WorkingSet constructor still raises it
  // to kMinBudget.
  if (configured) return *configured;
  if (!window) return kDefaultBudget;
  std::uint32_t b = *window / 4;
  b = std::max(b, kDefaultBudget);
  b = std::min(b, *window / 2);
  // The order of the bounds matters: coming after the cut to half the window, the minimum wins for
  // a very small window. A window of 400000 starts at 100000 and ends at 48000.
  b = std::max(b, kMinBudget);
  return std::min(b, kMaxBudget);
}

std::uint32_t picture_tokens(std::size_t pictures, bool reads_pictures) {
  if (!reads_pictures) return 0;
  return vok_core::saturate<std::uint32_t>(static_cast<std::uint64_t>(pictures) * kPictureTokens);
}

std::optional<std::uint32_t> parse_budget(std::string_view text) {
  auto n = vok_os::env::parse_unsigned(vok_core::text::trim_white_space(text),
                                       std::numeric_limits<std::uint32_t>::max());
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::uint32_t> budget_from(const vok_os::env::Vars& vars) {
  const auto value = vars.get("VOK_CTX_BUDGET");
  if (!value) return std::nullopt;
  return parse_budget(*value);
}

// ---- short forms ----

std::string key_input(const vok_core::json::Value& arguments) {
  // The order is the priority, not the order in the call: arguments with both query and path give
  // the path. Blank and non-string values are passed over for the next key.
  static constexpr std::array<std::string_view, 8> kKeys = {"path", "query",    "command", "url",
                                                            "name", "artifact", "id",      "file"};
  if (!arguments.is_object()) return {};
  for (const auto key : kKeys) {
    const auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string()) continue;
    const std::string_view value =
        vok_core::text::trim_white_space(it->get_ref<const std::string&>());
    if (value.empty()) continue;
    return fmt::format("{}={}", key, clip(value, 60));
  }
  return {};
}

// ---- working set ----

WorkingSet::WorkingSet(std::uint32_t budget) : budget_(std::max(budget, kMinBudget)) {}

void WorkingSet::pin(Message message) {
  pinned_ = std::move(message);
}

void WorkingSet::push_round(Round round) {
  if (round.empty()) return;
  const bool brings_pictures =
      std::ranges::any_of(round, [](const Message& m) { return !m.pictures.empty(); });
  // The newest round with pictures is the one that keeps them; a later round without pictures
  // leaves them in place. Clearing must come before the sizes are computed again.
  if (brings_pictures) {
    for (auto& earlier : rounds_)
      for (auto& m : earlier) m.pictures.clear();
    // Rounds that lost their pictures count less now.
    for (std::size_t i = 0; i < rounds_.size(); ++i) round_sizes_[i] = round_tokens(rounds_[i]);
  }
  round_sizes_.push_back(round_tokens(round));
  rounds_.push_back(std::move(round));
}

std::uint32_t WorkingSet::message_tokens(const Message& m) {
  std::uint32_t tokens = saturating_add(
      estimate_tokens(m.content), static_cast<std::uint64_t>(m.pictures.size()) * kPictureTokens);
  tokens = saturating_add(tokens, kMessageTokens);
  for (const auto& call : m.tool_calls) {
    tokens = saturating_add(tokens, estimate_tokens(call.name));
    tokens = saturating_add(tokens, estimate_tokens(vok_core::json::dump(call.arguments)));
    tokens = saturating_add(tokens, kToolCallTokens);
  }
  return tokens;
}

std::uint32_t sent_tokens(const Message& m) {
  if (!sent_without_text(m)) return WorkingSet::message_tokens(m);
  // Takes off the same estimate message_tokens() added for the text, which leaves the cost of the
  // calls and of the message itself.
  return saturating_sub(WorkingSet::message_tokens(m), estimate_tokens(m.content));
}

std::uint32_t WorkingSet::round_tokens(const Round& round) {
  std::uint32_t tokens = 0;
  for (const auto& m : round) tokens = saturating_add(tokens, sent_tokens(m));
  return tokens;
}

Assembled WorkingSet::assemble_with(std::string_view system_prompt, std::uint32_t extra) {
  std::uint32_t fixed = saturating_add(extra, estimate_tokens(system_prompt));
  if (pinned_) fixed = saturating_add(fixed, message_tokens(*pinned_));
  // When the fixed parts alone use up the budget, room is 0 and folding goes as far as the last
  // round.
  const std::uint32_t room = saturating_sub(budget_, fixed);

  const std::vector<std::uint32_t>& sizes = round_sizes_;
  std::uint32_t tail = 0;
  for (std::size_t i = folded_; i < sizes.size(); ++i) tail = saturating_add(tail, sizes[i]);
  // Folding stops at this index, so the newest round is sent in full even when it is larger than
  // the room.
  const std::size_t last = rounds_.empty() ? 0 : rounds_.size() - 1;

  const std::uint32_t fold_tokens =
      folded_ > 0 && fold_message_ ? message_tokens(*fold_message_) : 0;
  if (folded_ < last && saturating_add(tail, fold_tokens) > room) {
    // Sets room aside for the fold message: a budget of 8000 reserves 20 lines of 45 tokens, which
    // is 900, plus the 600 characters the note may have and 60 more.
    const std::uint64_t reserve =
        fold_cap(budget_) * 45 + vok_model::estimate_tokens_for_chars(600) + 60;
    const std::uint32_t left = room > reserve ? static_cast<std::uint32_t>(room - reserve) : 0;
    // Folding aims below the limit so that further rounds fit before the next fold: with 10000
    // left, rounds go until the tail is about 7000 or less.
    const auto target = static_cast<std::uint32_t>(static_cast<float>(left) * 0.7f);
    while (tail > target && folded_ < last) {
      tail = saturating_sub(tail, sizes[folded_]);
      ++folded_;
    }
  }

  // Rebuilt just when folded_ has moved, so between folds the message keeps the same text.
  if (folded_ > 0 && (!fold_message_ || fold_built_at_ != folded_)) {
    fold_message_ = build_fold_message();
    fold_built_at_ = folded_;
  }

  Assembled out;
  std::size_t count = (pinned_ ? 1 : 0) + (folded_ > 0 ? 1 : 0);
  for (std::size_t i = folded_; i < rounds_.size(); ++i) count += rounds_[i].size();
  out.messages.reserve(count);
  if (pinned_) out.messages.push_back(*pinned_);
  // The tail no longer holds the folded rounds, so the fold message is added separately below. The
  // total can exceed the budget when the last round is too large.
  std::uint32_t total = saturating_add(tail, fixed);
  if (folded_ > 0) {
    out.messages.push_back(*fold_message_);
    total = saturating_add(total, message_tokens(*fold_message_));
  }
  for (std::size_t i = folded_; i < rounds_.size(); ++i)
    for (const auto& m : rounds_[i]) {
      out.messages.push_back(m);
      if (sent_without_text(m)) out.messages.back().content.clear();
    }
  out.total = total;
  return out;
}

// Counts assistant messages in the rounds not folded yet, at their sent size, so text that is
// cleared on sending is left out.
std::uint32_t WorkingSet::kept_model_output() const {
  std::uint32_t tokens = 0;
  for (std::size_t i = folded_; i < rounds_.size(); ++i)
    for (const auto& m : rounds_[i])
      if (m.role == Role::Assistant) tokens = saturating_add(tokens, sent_tokens(m));
  return tokens;
}

Message WorkingSet::build_fold_message() const {
  // Spans the folded rounds, so a result finds a call made in an earlier message; a repeated id
  // takes the newer call.
  std::map<std::string, CallEntry, std::less<>> calls;
  std::optional<std::string> note;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < folded_; ++i) {
    for (const auto& m : rounds_[i]) {
      if (m.role == Role::Assistant) {
        for (const auto& call : m.tool_calls)
          calls.insert_or_assign(call.id, CallEntry{call.name, key_input(call.arguments)});
        const std::string_view text = vok_core::text::trim_white_space(m.content);
        // Later text replaces earlier text, so the note is the last non-blank one.
        if (!text.empty()) note = std::string(text);
        continue;
      }
      if (m.role != Role::Tool) continue;
      // A result whose call is not found falls back on its own name, without a key.
      CallEntry entry{m.name.value_or(""), ""};
      if (m.tool_call_id)
        if (auto it = calls.find(*m.tool_call_id); it != calls.end()) entry = it->second;
      const std::string_view line = first_line(m.content);
      std::string_view summary = line;
      std::optional<std::string_view> reference;
      // A first line "[inv:ab12] files.read: 40 lines" gives the reference inv:ab12 and the
      // summary "40 lines". A bracket that does not start with inv: stays part of the summary.
      if (line.starts_with('[')) {
        const std::string_view rest = line.substr(1);
        const auto split = rest.find("] ");
        if (split != std::string_view::npos) {
          const std::string_view before = rest.substr(0, split);
          // "inv:" itself has the four characters a reference needs at least.
          if (before.starts_with("inv:")) {
            reference = before;
            std::string_view remainder = rest.substr(split + 2);
            if (const auto colon = remainder.find(": "); colon != std::string_view::npos)
              remainder = remainder.substr(colon + 2);
            summary = vok_core::text::trim_white_space(remainder);
          }
        }
      }
      std::string text = "- " + entry.name;
      if (!entry.key.empty()) text += " " + entry.key;
      if (!summary.empty()) text += " \u2192 " + clip(summary, 100);
      if (reference) text += fmt::format(" [{}]", *reference);
      lines.push_back(std::move(text));
    }
  }

  std::string text(kFoldHeader);
  const std::size_t cap = fold_cap(budget_);
  std::size_t first = 0;
  // The newest lines are kept: with 25 lines and a cap of 20, the first 5 are dropped and the text
  // says "+5 earlier calls".
  if (lines.size() > cap) {
    first = lines.size() - cap;
    text += fmt::format("\n  (+{} earlier calls)", first);
  }
  for (std::size_t i = first; i < lines.size(); ++i) text += "\n" + lines[i];
  if (lines.empty()) text += "\n  (no calls)";
  if (note) text += fmt::format("\nYour last note in those steps: \"{}\"", clip(*note, 600));
  // Closes the bracket that kFoldHeader opens.
  text += "]";
  return Message::user(std::move(text));
}

}  // namespace vok_runtime::budget
