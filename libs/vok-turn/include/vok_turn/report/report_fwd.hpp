// The report's types by name only (report.hpp): for a header that declares functions giving
// or taking a report, a block or a table, without the report's JSON value and codec.
#pragma once

namespace vok_turn::report {

struct Table;
struct Block;
struct Report;

}  // namespace vok_turn::report
