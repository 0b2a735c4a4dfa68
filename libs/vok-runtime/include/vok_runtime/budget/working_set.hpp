// vok_runtime::budget: the token budget of a turn's requests and the turn's conversation
// kept within it.
//
// A turn sends its whole conversation again at every step. The WorkingSet holds it in
// rounds (the assistant message of a step and the messages answering it; a round is never
// split) behind one pinned task message. `assemble_with` builds each request: when the rounds
// no longer fit, the oldest are folded, that is no longer sent, and one user message stands
// for them, listing their calls one per line and quoting the model's last note. The newest
// round is never folded; the pinned message, the system prompt and the caller's extra
// messages are never shortened, so a request can go over budget and its total says so.
//
// Token counts are estimates from character counts (`vok_model::estimate_tokens`): a
// picture counts 1600, a message 4 more and a tool call 8 more. Counts saturate at the
// largest 32-bit value and differences at 0; nothing here fails.
//
// A WorkingSet belongs to the one task that runs its turn; it takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/value_decl.hpp"
#include "vok_core/text/clip.hpp"
#include "vok_model/message.hpp"

namespace vok_os::env {
class Vars;
}  // namespace vok_os::env

namespace vok_runtime::budget {

using vok_model::Message;
using Round = std::vector<Message>;

// The tokens a picture counts for.
inline constexpr std::uint32_t kPictureTokens = 1600;
// The smallest budget a working set works with.
inline constexpr std::uint32_t kMinBudget = 1024;
// The budget when neither a setting nor the model's context window gives one.
inline constexpr std::uint32_t kDefaultBudget = 6000;

// The budget of one request: `configured` when set (whatever it is); else derived from the
// strong model's context window W: a quarter of it, at least 6000 but never more than half
// of W, never less than 1024 and never more than 48000; 6000 when the model gives no window.
std::uint32_t request_budget(std::optional<std::uint32_t> configured,
                             std::optional<std::uint32_t> context_window);
// 1600 for each picture attached to the turn when the strong model reads pictures, else 0.
std::uint32_t picture_tokens(std::size_t pictures, bool reads_pictures);

// VOK_CTX_BUDGET: trimmed of white space, an unsigned 32-bit decimal number with one
// optional leading "+" (0 included); none when unset, not UTF-8 or anything else.
std::optional<std::uint32_t> budget_from(const vok_os::env::Vars& vars);
// The budget text as `budget_from` reads it.
std::optional<std::uint32_t> parse_budget(std::string_view text);

// The words of `text` (split at runs of white space) joined by single blanks; when longer
// than `n` characters, the first `n` followed by "…".
inline constexpr vok_core::text::Clip clip{.space = vok_core::text::Clip::Space::flatten};
// The short identifying argument of a call: the first of "path", "query", "command", "url",
// "name", "artifact", "id", "file" whose value is a text not blank after trimming, as
// "key=value" with the value trimmed and clipped to 60 characters; empty otherwise.
std::string key_input(const vok_core::json::Value& arguments);

// The tokens of a message as a request sends it: an assistant message with tool calls goes
// without its text.
std::uint32_t sent_tokens(const Message& message);

// The messages of a request and their estimated tokens.
struct Assembled {
  std::vector<Message> messages;
  std::uint32_t total = 0;
};

class WorkingSet {
 public:
  // An empty set; a budget below 1024 is raised to 1024.
  explicit WorkingSet(std::uint32_t budget);

  // Makes `message` the one sent first in every request, replacing any pinned before.
  void pin(Message message);
  // Appends a round; an empty one is discarded. A round bringing pictures takes the
  // pictures out of every earlier round (the pinned message keeps its own).
  void push_round(Round round);

  // content + 1600 per picture + 4, plus name, compact arguments and 8 per tool call.
  static std::uint32_t message_tokens(const Message& message);
  // The tokens of a round as it is sent: an assistant message with tool calls without its
  // text.
  static std::uint32_t round_tokens(const Round& round);

  // The request: the pinned message, the fold message when rounds are folded, then the
  // rounds not folded, each assistant message with tool calls sent without its text.
  // `extra` is the tokens of what the caller appends after the list. Folds the oldest
  // rounds when the rest would not fit and rebuilds the fold message when the fold point
  // moved. The total counts the system prompt, the extra and every message of the list.
  Assembled assemble_with(std::string_view system_prompt, std::uint32_t extra);

  // The tokens of the model's own messages still sent whole (rounds not folded).
  std::uint32_t kept_model_output() const;

  std::uint32_t budget() const { return budget_; }
  std::size_t folded() const { return folded_; }
  const std::optional<Message>& fold_message() const { return fold_message_; }
  const std::optional<Message>& pinned() const { return pinned_; }
  const std::vector<Round>& rounds() const { return rounds_; }

 private:
  Message build_fold_message() const;

  std::vector<Round> rounds_;
  // round_tokens of each round, kept as rounds come (a round changes only when a later one
  // takes its pictures), so a request does not estimate the whole conversation again.
  std::vector<std::uint32_t> round_sizes_;
  std::optional<Message> pinned_;
  std::size_t fold_built_at_ = 0;
  std::optional<Message> fold_message_;
  std::size_t folded_ = 0;
  std::uint32_t budget_;
};

}  // namespace vok_runtime::budget
