// The input rules and texts the calendar and mail tools share. Pure functions.
//
//   addresses  null: none; a text: split at ","; a list: its text elements (others skipped).
//              Each part trimmed, empty ones dropped; one with a line break or without "@"
//              fails "`{part}` is not an email address"; any other kind "addresses are text".
//   one_line   the text trimmed; one holding a line break fails "`{field}` must be one line".
//   list       a list's text elements joined with ", "; anything else "".
//   time_field a date (ten bytes, the fifth "-") {"date"}; an RFC 3339 time with an offset
//              {"dateTime"}; a time with "T" and a zone {"dateTime", "timeZone"}; else it
//              fails "`{text}` needs an offset (2026-10-05T15:00:00-03:00) or a `time_zone`".
//   when       an event time's "dateTime", else its "date", else "".
//   rfc3339    a UTC time as "YYYY-MM-DDTHH:MM:SS[.fraction]Z" ("" outside years 0 to 9999).
//   message    the base64url Internet message the mail tool sends (see mail.hpp).
// Failures are AdapterError::BadInput for the action named.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/value_fwd.hpp"
#include "vok_core/time/date_time.hpp"
#include "vok_tools/error.hpp"

namespace vok_services::google {

vok_tools::Result<std::vector<std::string>> addresses(std::string_view action,
                                                      const vok_core::json::Value& value);
vok_tools::Result<std::string> one_line(std::string_view action, std::string_view field,
                                        std::string_view text);
std::string list(const vok_core::json::Value& value);
vok_tools::Result<vok_core::json::Value> time_field(std::string_view text,
                                                    const std::optional<std::string>& zone);
std::string when(const vok_core::json::Value& value);
std::string rfc3339(const vok_core::time::DateTime& utc);
std::string message(const std::vector<std::string>& to, const std::vector<std::string>& cc,
                    std::string_view subject, std::string_view body);

}  // namespace vok_services::google
