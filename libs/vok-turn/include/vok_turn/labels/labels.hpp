// The wording of tool calls for a person: one short running label per call ("Reading
// notes.md"), one result line per finished call, the approval line that says exactly what an
// approval would allow, and the small word functions they share.
//
// `Labels` asks its chain of labelers first (the application's own, then the schedule
// labeler), in order, and the first answer wins; when none answers it falls back to the
// hand-written labels of the system's own actions (`runtime_label`) and, for running labels,
// to a wording derived from any action name (`default_label`). Every function here is pure
// apart from the labelers, which may read the store; none fails: a missing or mistyped input
// field only changes the words. A running label and a result line are worded
// from their input or text scrubbed of credentials first (vok_store::scrub), as the store keeps
// the call; an approval line shows the call whole, since the person allows exactly that.
//
// Conventions: the text of a key is its string value trimmed of white space at both ends, or
// the empty text; "clipped to n" is fmt::clip; non-blank means holding a character that is not
// white space.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vok_runtime::approval {
struct ApprovalRequest;
}  // namespace vok_runtime::approval

namespace vok_computer {
struct ComputerActivity;
}  // namespace vok_computer

namespace vok_turn::labels {

using Value = nlohmann::ordered_json;
using vok_runtime::approval::ApprovalRequest;

// A source of wording for the actions it knows; nothing for the others. Never fails; may be
// asked from several threads at once.
class ToolLabeler {
 public:
  virtual ~ToolLabeler() = default;
  // The running label of a call.
  virtual std::optional<std::string> call(std::string_view action, const Value& input) const = 0;
  // The line of a finished call; `text` is the summary the tool returned, or a stored output
  // written as JSON text.
  virtual std::optional<std::string> result(std::string_view action, bool ok,
                                            std::string_view text) const = 0;
  // The approval line of a pending call.
  virtual std::optional<std::string> approval(const ApprovalRequest& request) const = 0;
  // Whether the chat draws a finished call of `action` as a card of its own, from the call's
  // output (its result line then carries the output and the call's work).
  virtual bool card(std::string_view /*action*/) const { return false; }
};

class Labels {
 public:
  Labels() = default;
  explicit Labels(std::vector<std::shared_ptr<const ToolLabeler>> labelers)
      : labelers_(std::move(labelers)) {}

  const std::vector<std::shared_ptr<const ToolLabeler>>& labelers() const { return labelers_; }

  // The labelers' answer, else `runtime_label`, else `default_label`.
  std::string call_label(std::string_view action, const Value& input) const;
  // The labelers' answer, else the built-in result rules (which ignore `ok`).
  std::string result_detail(std::string_view action, bool ok, std::string_view text) const;
  // The labelers' answer, else the built-in approval rules, else the runtime label, else the
  // request's preview. A command the person is asked to allow is always shown whole.
  std::string approval_line(const ApprovalRequest& request) const;
  // Whether any labeler draws `action`'s calls as a card.
  bool card(std::string_view action) const;

 private:
  std::vector<std::shared_ptr<const ToolLabeler>> labelers_;
};

// The hand-written labels of the system's own actions; nothing for any other action.
std::optional<std::string> runtime_label(std::string_view action, const Value& input);
// A label derived from any action name: a verb from its tail, a detail from the input.
std::string default_label(std::string_view action, const Value& input);

// "." and "_" become blanks, the first character is upper-cased: "Files read all".
std::string humanize(std::string_view name);
// The words of the text joined by single blanks.
std::string one_line(std::string_view text);
// An array's elements joined with " | " (strings as text, others as compact JSON); any other
// value as compact JSON.
std::string row_line(const Value& value);
// The text of "folder", leading "./" runs and leading and trailing "/" removed.
std::string folder(const Value& input);
// The on-screen element a computer action aims at: “name”, "element {ref}" or "an element".
std::string element(const Value& input);
// The text of "purpose" with its first character upper-cased, clipped to 160; none when empty.
std::optional<std::string> purpose(const Value& input);
// "Python " for a "runtime" of "python" (not trimmed); empty when there is none.
std::string runtime_name(const Value& input);
// The words of the schedule rule in the input ("every day at 09:00 (Europe/Oslo)"); empty
// when it is no valid rule.
std::string when_words(const Value& input);
// A turn error as a person reads it.
std::string person_error(std::string_view error);

// The feed line of the computer tool's current activity: "Using {app}", "Waiting for you to
// finish", ...; empty for idle.
std::string computer_activity_line(const vok_computer::ComputerActivity& activity);

}  // namespace vok_turn::labels
