// The JSON value of the whole system: an ordered JSON value, whose object members keep the
// order they were inserted in. Include this header wherever a Value is held by value, built
// or taken apart; a header that only names the type (a reference, a pointer, a declaration)
// includes value_fwd.hpp instead.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vok_core::json {

using Value = nlohmann::ordered_json;

}  // namespace vok_core::json

// The JSON library is all inline templates, so each source would otherwise compile its own
// copy of every member it calls (an unoptimised test source emits every one). The value's
// classes, and those of the unordered `nlohmann::json` some tests and helpers use, are
// compiled once in src/json/value.cpp instead; the declarations below tell every source that
// sees them to call that copy. Optimised code still inlines them where it would.
// (J names the class by its template, as an explicit instantiation must.)
#define VOK_JSON_INSTANCES_OF(KEYWORD, J)                                                          \
  KEYWORD class J;                                                                                 \
  KEYWORD class std::vector<J>;                                                                    \
  KEYWORD class nlohmann::detail::iter_impl<const J>;                                              \
  KEYWORD class nlohmann::detail::serializer<J>;                                                   \
  KEYWORD class nlohmann::detail::json_sax_dom_parser<J>;                                          \
  KEYWORD class nlohmann::detail::json_sax_dom_callback_parser<J>;                                 \
  KEYWORD class nlohmann::detail::lexer<J, nlohmann::detail::iterator_input_adapter<const char*>>; \
  KEYWORD class nlohmann::detail::parser<J,                                                        \
                                         nlohmann::detail::iterator_input_adapter<const char*>>;   \
  KEYWORD class nlohmann::detail::lexer<                                                           \
      J, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;                   \
  KEYWORD class nlohmann::detail::parser<                                                          \
      J, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>

#define VOK_JSON_INSTANCES(KEYWORD)                                            \
  VOK_JSON_INSTANCES_OF(KEYWORD, nlohmann::basic_json<nlohmann::ordered_map>); \
  KEYWORD struct nlohmann::ordered_map<std::string, nlohmann::ordered_json>;   \
  VOK_JSON_INSTANCES_OF(KEYWORD, nlohmann::basic_json<>)

VOK_JSON_INSTANCES(extern template);
