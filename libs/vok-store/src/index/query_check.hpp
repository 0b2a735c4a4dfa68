// The checks a query text passes before the engine parses it. The engine's parser is
// lenient (it quietly drops an unbalanced quote or parenthesis and reads an unknown
// `field:` as plain words); the index instead treats such a query as one that does not
// parse, and gives no hits for it.
#pragma once

#include <string_view>

namespace vok_store::index {

// False when `query` has an unclosed quote, unbalanced parentheses outside quotes, or a
// `name:value` term whose name is not one of the index's fields.
bool query_is_well_formed(std::string_view query);

}  // namespace vok_store::index
