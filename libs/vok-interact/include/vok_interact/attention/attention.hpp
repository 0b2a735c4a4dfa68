// The "Waiting for you" list: what across every project of this computer (and of the linked
// runtimes this one follows) needs the person: approval questions that tasks and automation
// runs wait on, results and failures of recent work that were posted into a chat, and the
// outcomes of recent automation runs. The list is computed
// afresh from the record store on every call; the only state kept is two kinds of marks in the
// store's generic records, both {"id", "at_ms"} keyed by the item id and pruned after 14 days:
// "attention_cleared" (a result or failure the person dealt with, scoped to its project, with
// "by": null) and "attention_notified" (an item a notification announced, empty scope).
//
// Item ids: a question's own id; "finished/{task}/{finished_ms}" and
// "failed/{task}/{finished_ms}" for a task's result and failure (a later finish is a new
// item); "automation-result/{run}/{updated_ms}" for an ended run's outcome (shown in its own
// chat: "finished" when it completed, "failed" when it failed, was cancelled or interrupted);
// "attention-unavailable" for the one item `list` gives when the store cannot be read.
//
// The list order: questions first, then results and failures, each group newest first; the
// sort is stable. Results and failures are listed for 7 days after they finished; questions
// for as long as they wait.
//
// Every function that looks at the clock has an `_at` form that takes "now" in milliseconds
// since the Unix epoch, which the plain form calls with the wall clock.
//
// A task record that does not read is logged with its kind and id and passed over: the rest
// of the list still shows. A project that is gone drops its items; a conversation that cannot
// be read is named "Untitled".
//
// Wording that leaves the person's own page (the notice a notification carries) is scrubbed
// of credentials and clipped: approval lines hold commands and file contents. The whole saved
// text behind an item is given unscrubbed only to the owner's own page (`Reader::Owner`).
//
// All functions are synchronous, block on the store and keep nothing between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/time/now.hpp"
#include "vok_interact/attention_item/item.hpp"
#include "vok_interact/error.hpp"
#include "vok_interact/links/links.hpp"

namespace vok_runtime::engine {
class Engine;
}  // namespace vok_runtime::engine

namespace vok_turn::labels {
class Labels;
}  // namespace vok_turn::labels

namespace vok_turn::report {
struct Report;
}  // namespace vok_turn::report

namespace vok_interact::attention {

using Engine = vok_runtime::engine::Engine;
using Labels = vok_turn::labels::Labels;

inline constexpr std::string_view kClearedKind = "attention_cleared";
inline constexpr std::string_view kNotifiedKind = "attention_notified";
inline constexpr std::string_view kUnavailableId = "attention-unavailable";
// How long results and failures are listed, and how long a mark lives.
inline constexpr std::uint64_t kWindowMs = 604'800'000;
inline constexpr std::uint64_t kMarkLifeMs = 1'209'600'000;

// The wall clock in milliseconds since the epoch (0 before it).
using vok_core::time::now_ms;

// ---- the list of this computer ----

// The items at `now`, in list order; a failure to read the task records fails the call.
// Expired cleared marks are deleted on the way.
Result<std::vector<Item>> try_list_at(const Engine& engine, const Labels& labels,
                                      std::uint64_t now);
Result<std::vector<Item>> try_list(const Engine& engine, const Labels& labels);
// Never fails: on an error it logs "could not read pending work" and gives the one
// unavailable item (kind failed, title "Could not load pending work", place "This
// computer", the error as its line).
std::vector<Item> list_at(const Engine& engine, const Labels& labels, std::uint64_t now);
std::vector<Item> list(const Engine& engine, const Labels& labels);

// Sorts into list order (stable).
void sort_items(std::vector<Item>& items);

// ---- marks ----

// Writes the item's cleared mark; "a question leaves when it is answered" for a question,
// which writes nothing.
Status clear_at(const Engine& engine, const Item& item, std::uint64_t now);
Status clear(const Engine& engine, const Item& item);
// Clears every result and failure of this computer shown in conversation `chat`; how many.
std::size_t seen_chat_at(const Engine& engine, std::string_view chat, std::uint64_t now);
std::size_t seen_chat(const Engine& engine, std::string_view chat);
Status mark_notified_at(const Engine& engine, std::string_view id, std::uint64_t now);
Status mark_notified(const Engine& engine, std::string_view id);
// The ids with a live notification mark; expired marks are deleted. Never fails.
std::set<std::string, std::less<>> notified_at(const Engine& engine, std::uint64_t now);
std::set<std::string, std::less<>> notified(const Engine& engine);

// ---- wording ----

// What a notification sends for one item. `line` is scrubbed of credentials and clipped to
// 140 characters; `tag` is "question/{id}" for a question, "work/{project}" otherwise.
struct Notice {
  std::string id;
  std::string place;
  std::string line;
  std::string tag;
  std::uint64_t at_ms = 0;
  bool question = false;

  friend bool operator==(const Notice&, const Notice&) = default;
};
Notice notice(const Item& item);

// Who reads a text: the owner's own page gets the saved text whole; any other reader gets it
// scrubbed of credentials.
enum class Reader : std::uint8_t { Owner, Other };

// The saved text behind an item: an automation result's run, read again, its error or its
// whole output (nothing when the run is gone or has changed since the item was made; "Could
// not load the saved result", with the error logged, when it cannot be read); a task's error
// ("It stopped." without one) or result; nothing for a question of a task or a task that is
// gone; the line of any other item without a task.
std::optional<std::string> text(const Engine& engine, const Item& item, Reader reader);

// The report of one item opened as number `n` of the list.
vok_turn::report::Report opened(const Engine& engine, const Item& item, std::size_t n,
                                Reader reader);
// The report of the list, with `notes` (on linked runtimes) under it.
vok_turn::report::Report report_with(const std::vector<Item>& items,
                                     const std::vector<std::string>& notes);

// ---- across linked runtimes ----

// `list` and the linked runtimes' items, in list order (this computer's first among equals).
std::vector<Item> everywhere_at(const Engine& engine, const Labels& labels,
                                const links::Links& links, std::uint64_t now);
std::vector<Item> everywhere(const Engine& engine, const Labels& labels, const links::Links& links);
// The same over `try_list`: its error is returned as is and no linked items are read then.
Result<std::vector<Item>> try_everywhere(const Engine& engine, const Labels& labels,
                                         const links::Links& links);
// The linked runtimes that are down and have items, names ascending.
std::vector<std::string> away(const links::Links& links);
// One note per linked runtime that needs saying: too old, signed out, and (with `down`) not
// answering while it has items.
std::vector<std::string> link_notes(const links::Links& links, bool down);

}  // namespace vok_interact::attention
