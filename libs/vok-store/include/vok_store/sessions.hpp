// Conversations, their turns and turn traces: `SessionRecords` (store.sessions()).
//
// A turn's trace is stored whole once the turn has ended; while it runs, its trace may be
// stored as numbered parts instead, each holding what changed since the one before, so that
// saving a long turn's trace costs what the turn added since the last save.
//
// The store keeps the conversation layer's JSON values as they come and reads only four
// members: a conversation's `turn_count` and a turn's `input`, `answer` and (for the narrow
// listing of turn texts) `index`. Turns and traces are scrubbed of credentials on the way in.
// Listings leave a row that does not decode out, with a log line naming it; list_turns_whole
// fails on it instead.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/codec.hpp"
#include "vok_store/error.hpp"
#include "vok_store/session_mark.hpp"  // SessionMark, what a new conversation is made for

namespace vok_store {

class Store;

// The texts of one stored turn, without the rest of its record: its `input` and `answer`
// when they are strings (else empty), and its `index` when that is an integer from 0 to
// 4294967295. The values are those of the parsed turn, a repeated key keeping its last value.
struct TurnTexts {
  std::string input;
  std::string answer;
  std::optional<std::uint32_t> index;

  bool operator==(const TurnTexts&) const = default;
};

// Where a page of the conversation listing ends: its last row's save time and row number.
// Its text form "<save time>|<row number>" is what clients hand back for the next page.
struct SessionCursor {
  std::string updated_at;
  std::int64_t row = 0;

  std::string text() const;
  // The cursor of a text made by text(); none for any other text.
  static std::optional<SessionCursor> parse(std::string_view text);

  bool operator==(const SessionCursor&) const = default;
};

// What is stored of one turn's trace: the whole trace (put_trace), or else the parts of the
// turn's running trace in order (put_trace_part); no value when nothing is stored.
struct StoredTrace {
  bool whole = false;                         // `values` holds the whole trace alone
  std::vector<vok_core::json::Value> values;  // else the running trace's parts
};

// One page of the conversation listing, newest first.
struct SessionPage {
  std::vector<vok_core::json::Value> rows;
  std::optional<SessionCursor> next;  // where the next page starts; none after the last
};

// The conversations of a store, a facet of its Store: valid while the store lives and stays
// where it is. Every operation is a blocking call under the store's connection lock.
class SessionRecords {
 public:
  using Value = vok_core::json::Value;

  explicit SessionRecords(const Store& store) : store_(&store) {}

  // Inserts a new conversation row; an id already stored fails.
  StoreResult<void> create(std::string_view id, std::string_view project_id, const Value& session,
                           SessionMark mark = SessionMark::none) const;
  // Inserts or replaces the conversation row.
  StoreResult<void> put(std::string_view id, std::string_view project_id,
                        const Value& session) const;
  StoreResult<std::optional<Value>> get(std::string_view id) const;
  // Newest first, of one project or of all.
  StoreResult<std::vector<Value>> list(std::optional<std::string_view> project_id) const;
  // The rows of list(project_id) after `after` (from the newest without one), at most
  // `limit` of them read (at least one; a row that does not decode is left out, as there, so a page
  // may hold fewer), with the cursor of the next page when more rows follow.
  StoreResult<SessionPage> page(std::optional<std::string_view> project_id,
                                const std::optional<SessionCursor>& after,
                                std::uint64_t limit) const;
  // The rows of page(project_id, after, limit) less the conversations marked as an automation
  // run's (SessionMark), in the same order and with cursors either reads. Read through an
  // index of the unmarked rows alone: the runs' conversations, however many and however new,
  // cost nothing here.
  StoreResult<SessionPage> chats_page(std::optional<std::string_view> project_id,
                                      const std::optional<SessionCursor>& after,
                                      std::uint64_t limit) const;
  // The conversation whose id is `text`; else the one whose id begins with `text` (ASCII
  // case aside); none when no conversation or several do, or for an empty text.
  StoreResult<std::optional<Value>> resolve(std::string_view text) const;
  // Whether the project holds a conversation other than `except` with a recorded turn (its
  // `turn_count` above 0), none of the members `unset` set to anything but null or false, and
  // a stored value `counts` accepts (every one that decodes, without it). The rows are read
  // one at a time and only until one counts.
  StoreResult<bool> any_other(std::string_view project_id, std::string_view except,
                              std::span<const std::string_view> unset,
                              const std::function<bool(const Value&)>& counts = {}) const;

  StoreResult<void> put_turn(std::string_view id, std::uint32_t index, const Value& turn) const;
  // The last `limit` turns (all without one), oldest first.
  StoreResult<std::vector<Value>> list_turns(std::string_view id,
                                             std::optional<std::uint64_t> limit) const;
  // The rows of list_turns(id, limit), failing as a whole with Json at the first row that does
  // not decode: for a reader that decides from every recent turn (the carry-over of an
  // unfinished run), where a row passed over would hide the turn it holds.
  StoreResult<std::vector<Value>> list_turns_whole(std::string_view id, std::uint64_t limit) const;
  // The rows of list_turns(id, limit) as TurnTexts: the same rows and the same failures,
  // without building the rest of each record.
  StoreResult<std::vector<TurnTexts>> list_turn_texts(std::string_view id,
                                                      std::uint64_t limit) const;
  // The last `limit` turns before the index `before` (before none: of all), oldest first.
  StoreResult<std::vector<Value>> list_turns_before(std::string_view id,
                                                    std::optional<std::uint32_t> before,
                                                    std::uint64_t limit) const;
  // The ids of the conversations holding a turn at or beyond their `turn_count`, sorted.
  StoreResult<std::vector<std::string>> with_begun_turns() const;
  // The summed length of the input and answer texts of the turns before `index`.
  StoreResult<std::int64_t> text_chars(std::string_view id, std::uint32_t index) const;

  // Stores turn `index`'s trace whole, in place of whatever was stored of it (the parts of
  // its running trace go in the same transaction).
  StoreResult<void> put_trace(std::string_view id, std::uint32_t index, const Value& trace) const;
  // Turn `index`'s trace as stored whole (put_trace); none while only parts are stored.
  StoreResult<std::optional<Value>> get_trace(std::string_view id, std::uint32_t index) const;
  // Stores part `part` of turn `index`'s running trace: parts are numbered from 0 and their
  // reader joins them in order. Part 0 begins the trace again: the turn's whole trace and its
  // other parts are removed in the same transaction, so what is stored of a turn's trace is
  // always either one whole trace or the parts of one running trace.
  StoreResult<void> put_trace_part(std::string_view id, std::uint32_t index, std::uint32_t part,
                                   const Value& value) const;
  // What is stored of turn `index`'s trace, read in one statement (a whole save between two
  // reads could otherwise hide both forms).
  StoreResult<StoredTrace> stored_trace(std::string_view id, std::uint32_t index) const;
  // Removes the traces of the turns before `index`, whole or in parts.
  StoreResult<void> prune_traces(std::string_view id, std::uint32_t index) const;

 private:
  StoreResult<SessionPage> page_of(std::optional<std::string_view> project_id,
                                   const std::optional<SessionCursor>& after, std::uint64_t limit,
                                   bool chats) const;

  const Store* store_;
};

}  // namespace vok_store
