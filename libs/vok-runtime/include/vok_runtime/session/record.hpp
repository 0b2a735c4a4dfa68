// SessionRecord: the stored record of one conversation, kept whole as JSON text in the
// store's `sessions` rows (beside the key columns `id` and `project_id`). The session handle
// reads it whole, changes it in memory and writes it back whole; a later save replaces an
// earlier one entirely, nothing is merged.
//
// JSON form, keys in declaration order: `id`, `project`, `title` always; `work_item` and
// `execution_scope` only when present; `execution_managed` and `background` only when true;
// `created_at`, `updated_at`, `turn_count` always; `model` only when present; then `gists`
// (also when empty), `dropped_turns`, `usage`, `compactions`, `policy`, `posts_read`,
// `execution_mode`, `execution_mode_revision` always. A bare record writes 14 keys.
//
// Reading: keys in any order, unknown keys skipped (and gone on the next write); `id`,
// `project`, `title`, `created_at`, `updated_at` and `turn_count` are required (the first
// missing one in that order is named), null reads as none for the optional texts, every
// other missing key takes its default (`execution_mode` "manual", `policy` the default
// CarryPolicy, `usage` all zero). The array form holds the 19 fields in order; it must reach
// `turn_count` (element 9) and may end anywhere after it. Times keep the offset they were
// read with and are written back with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vok_core/action.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_core/time/date_time.hpp"
#include "vok_runtime/session/usage.hpp"

namespace vok_runtime::session {

// The limits for carrying earlier turns into a new turn. Every conversation is created with
// these values, and a stored record without `policy` reads them; a stored policy is used as
// read. JSON: all seven keys, always, in order; `newest_answer_chars` and
// `older_answer_chars` read as their defaults when missing, the others are required (so
// only a seven-element array reads). Other JSON types fail expecting "struct CarryPolicy".
struct CarryPolicy {
  std::uint64_t recent_turns = 3;            // turns kept whole in the live window
  std::uint64_t input_chars = 300;           // each person message in the digest
  std::uint64_t answer_chars = 500;          // each post in the digest but a newest message
  std::uint64_t newest_answer_chars = 4000;  // the newest answer (and a newest message post)
  std::uint64_t older_answer_chars = 2000;   // every other answer in the digest
  std::uint64_t max_gists = 8;               // gists kept; older ones are dropped and counted
  std::uint64_t gist_chars = 160;            // characters of one gist

  friend bool operator==(const CarryPolicy&, const CarryPolicy&) = default;
};

struct SessionRecord {
  vok_core::SessionId id;
  vok_core::ProjectId project;
  std::string title;  // empty until a recorded turn or a rename gives it one
  // The tracked work item the conversation is bound to.
  std::optional<std::string> work_item;
  // The project in which the conversation's tracked work runs.
  std::optional<vok_core::ProjectId> execution_scope;
  bool execution_managed = false;  // made by the orchestrator for one automated execution
  bool background = false;         // left out of the lists shown to the person
  vok_core::time::DateTime created_at;
  vok_core::time::DateTime updated_at;  // the conversation's last activity
  std::uint32_t turn_count = 0;         // turns recorded; the next turn's index
  std::optional<std::string> model;     // the chosen model, as model-selection text
  std::vector<std::string> gists;       // one per turn folded out of the window, oldest first
  std::uint32_t dropped_turns = 0;      // folded turns whose gist was since removed
  SessionUsage usage;
  std::uint32_t compactions = 0;
  CarryPolicy policy;
  std::uint64_t posts_read = 0;  // event log position up to which posts have been taken in
  vok_core::ExecutionMode execution_mode = vok_core::ExecutionMode::Manual;
  std::uint64_t execution_mode_revision = 0;  // counts the changes of execution_mode

  // The record of a new conversation: the given id, project, policy and model; empty title
  // and gists; both times now (UTC); every counter 0; usage all zero; no work item or
  // execution scope; both flags false; execution mode "manual", as a stored record without
  // the key reads (a mode never chosen asks first; see the README's choices).
  static SessionRecord empty(vok_core::SessionId id, vok_core::ProjectId project,
                             CarryPolicy policy, std::optional<std::string> model);

  // Whether this is one of the person's own chats: bound to no work item, running no tracked
  // work, made for no automated execution and not in the background. Only such a chat is
  // listed as the person's or taken up when a start resumes the newest one.
  bool is_plain_chat() const {
    return !work_item && !execution_scope && !execution_managed && !background;
  }

  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

VOK_JSON_CODEC(CarryPolicy);
VOK_JSON_CODEC(SessionRecord);

}  // namespace vok_runtime::session
