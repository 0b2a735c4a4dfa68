// The words of a schedule rule for the labels: the least of the scheduler's rule (`When`)
// that wording needs, until the scheduler's own rule is in the tree. A rule is read from a
// call input's keys "every_minutes", "at", "days", "date", "cron", "tz" and "once",
// normalised as the scheduler normalises it (a time of day with weekdays or one date, an
// interval of at least 5 minutes, or a five-field cron text; a time zone the tz database
// knows) and described in words. Cron texts are checked for their five fields only, and
// described as "on the times `{cron}` gives".
#pragma once

#include <string>

#include "vok_core/json/value.hpp"

namespace vok_turn::labels::schedule_rule {

// The rule's words, followed by " ({tz})" when it names a time zone; empty when the input
// does not read as a rule or the rule does not normalise.
std::string words(const vok_core::json::Value& input);

}  // namespace vok_turn::labels::schedule_rule
