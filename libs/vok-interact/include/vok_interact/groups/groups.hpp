// Group chats: the person and several agents post into one message list. This is the logic
// the host's group conversation runs on for every message: the stored message record, the ids
// that keep messages in order, who answers a message (members named with @Name, the only
// live member, a router model's choice, a fall-back), what a member asked is told (the
// messages it has not seen yet and a description of the group) and to whom an agent's reply
// is handed on.
//
// Everything here is a pure function of its arguments, apart from the process-wide counter
// behind `sortable_id`. Any thread may call anything; nothing fails.
//
// The host calls, for a message of the person: `route`; when that gives nothing,
// `router_prompt`, one model request and `from_router` (an empty answer when the request
// failed). For each member chosen: `brief` and, when the brief is not empty, `context`: the
// objective and context of the member's task. For each reply that comes back: `hand_on` gives
// the members to ask next.
//
// Texts are matched as Unicode scalar values; ill-formed UTF-8 counts as U+FFFD, which is no
// name character.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/text/clip.hpp"
#include "vok_orchestrate/group/records.hpp"

namespace vok_interact::groups {

using Member = vok_orchestrate::group::Member;

// The store kind of a group message, kept under its id within its group.
inline constexpr std::string_view kMessageKind = "group_msg";

// A live member as these operations see it: the caller passes the group's live members (the
// agent exists in its project and is not terminated) in the group's member order, which
// decides ties in mention matching and whom the fall-back picks.
struct Candidate {
  std::string project;
  std::string agent;
  std::string name;  // the title of the agent's AgentSpec, or the agent name when it is empty
  std::string role;  // may be empty

  Member member() const { return Member{project, agent}; }
  bool is(const Member& m) const { return project == m.project && agent == m.agent; }
};

// One message of a group chat.
//
// JSON, keys in this order: id, group, from (the member object, null for the person; always
// written), text, at_ms, failed (only when true). Reading: id, group, text and at_ms are
// required, a missing or null `from` is the person, `failed` defaults to false, unknown keys
// are skipped, a known key twice is refused; the array form of five or six values reads too.
struct GroupMessage {
  std::string id;     // sortable_id("m-", ...)
  std::string group;  // the group's id
  std::optional<Member> from;
  std::string text;
  std::uint64_t at_ms = 0;
  bool failed = false;  // the text accounts for a member's failed attempt to answer

  friend bool operator==(const GroupMessage&, const GroupMessage&) = default;
};
VOK_JSON_CODEC(GroupMessage);

// Sorts a group's messages by id as byte strings, ascending and stable: the order they were
// stored in, since an id holds the zero-padded time and then a counter.
void sort_messages(std::vector<GroupMessage>& messages);

// How the members who answer a message were chosen; JSON "mention", "single", "router",
// "fallback".
enum class By { Mention, Single, Router, Fallback };
VOK_JSON_CODEC(By);

struct Routed {
  std::vector<Member> members;
  By by = By::Mention;
  friend bool operator==(const Routed&, const Routed&) = default;
};

// The process-wide counter of made ids: starts at 0, one atomic step per id.
extern std::atomic<std::uint64_t> SEQ;

// prefix, the time zero-padded to at least 13 digits, "-", and the counter's value modulo
// 1,000,000 zero-padded to 6 digits: "m-0001700000000000-000042".
std::string sortable_id(std::string_view prefix, std::uint64_t at_ms);

// The first 300 characters and "..." when the text is longer; the text otherwise.
inline constexpr vok_core::text::Clip clip{.limit = 300, .mark = "..."};

// Whether names in the text must follow an "@" (messages) or stand bare (a router's answer).
enum class Naming { AtSign, Bare };

// The members named in `text`, in order of first mention, each once. A name is a
// candidate's agent name or display name, in any letter case (full lower-case mapping), that
// stands as a word: not preceded by a name character (a bare name) or an alphanumeric one
// (the "@"), and not followed by a name character (alphanumeric, "-" or "_"). At one place
// the longest match wins; on equal length the earlier candidate, and its agent name before
// its display name.
std::vector<Member> named(std::string_view text, std::span<const Candidate> candidates,
                          Naming naming);

// The members the person's message names with @Name (`Mention`); else the only candidate
// (`Single`); else nothing, and the router model decides.
std::optional<Routed> route(std::string_view text, std::span<const Candidate> candidates);

// The router model's system text and its one user message: the members with their roles and
// the last six messages.
struct RouterPrompt {
  std::string instructions;
  std::string request;
};
RouterPrompt router_prompt(std::span<const Candidate> candidates,
                           std::span<const GroupMessage> messages);

// The members the router's answer names (`Router`); else, as `Fallback`, the member who spoke
// last when still a candidate, else the first candidate, else nobody. `last` is the sender of
// the most recent message that has one; a failed request passes an empty answer.
Routed from_router(std::string_view answer, std::span<const Candidate> candidates,
                   const std::optional<Member>& last);

// The members a reply names with @Name, in order of first mention, without its writer.
std::vector<Member> hand_on(std::string_view text, std::span<const Candidate> candidates,
                            const Member& writer);

// The messages `me` has not seen: after `cursor` (the id of the last one it saw; all without
// one), not its own, not failed; of these the newest 20, and of those the newest lines
// ("{speaker}: {text}") that fit 6000 characters with a line break each, oldest first. When
// the newest line alone is longer, its last 6000 characters. Empty when nothing is new: the
// member is then not asked.
std::string brief(std::span<const Candidate> candidates, std::span<const GroupMessage> messages,
                  const Member& me, std::optional<std::string_view> cursor);

// The group as the member asked is told it: every candidate with its role, `me` marked
// " (you)", and how to reply and bring another member in.
std::string context(std::span<const Candidate> candidates, const Member& me);

}  // namespace vok_interact::groups
