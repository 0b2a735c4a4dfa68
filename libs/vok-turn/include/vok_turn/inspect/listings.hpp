// SessionSummary and ProjectSummary: the one-line records by which conversations and
// projects are listed, and `sessions_report`, the report of a list of conversations (at most
// 20 rows, each offering "/resume {short}" as its command).
//
// Every list of conversations reaches the person newest first: the store lists them by
// `updated_at` from the newest (the most recently written first among equal times), and
// `newest_first` orders a list merged from several projects by instant, keeping the gathered
// order among equal times.
//
// The JSON codecs (src/inspect/listings.cpp) fix the members and their order, which the page
// reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/project.hpp"
#include "vok_core/time/date_time.hpp"
#include "vok_turn/report/report_fwd.hpp"

namespace vok_runtime::session {
struct SessionRecord;
}  // namespace vok_runtime::session

namespace vok_turn::inspect {

struct SessionSummary {
  std::optional<std::vector<std::string>> participants;  // filled by listings that know them
  std::string id;
  std::string short_id;  // the JSON member "short": the id's first 8 characters
  std::string title;
  std::string project;
  std::string project_name;
  vok_core::time::DateTime created_at;
  vok_core::time::DateTime updated_at;
  std::uint32_t turns = 0;
  std::uint64_t tokens = 0;  // prompt plus completion tokens of the conversation
  bool current = false;      // open in the caller's window

  static SessionSummary of(const vok_runtime::session::SessionRecord& record,
                           std::string project_name, bool current);

  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};
VOK_JSON_CODEC(SessionSummary);

struct ProjectSummary {
  std::string id;
  std::string name;
  std::string target;
  bool current = false;
  std::optional<std::string> workspace;

  static ProjectSummary of(const vok_core::Project& project, bool current);

  friend bool operator==(const ProjectSummary&, const ProjectSummary&) = default;
};
VOK_JSON_CODEC(ProjectSummary);

// Orders summaries by `updated_at` from the newest, as instants; a stable sort.
void newest_first(std::vector<SessionSummary>& summaries);

// "No sessions yet." for none; else a table of the first 20 (marker, short id, clipped
// title, turns and age), a line for the rest, the "switch to a session" action and the
// whole list as data "sessions".
// Ages are worded against `now`.
report::Report sessions_report(std::span<const SessionSummary> summaries,
                               const vok_core::time::DateTime& now);
report::Report sessions_report(std::span<const SessionSummary> summaries);

}  // namespace vok_turn::inspect
