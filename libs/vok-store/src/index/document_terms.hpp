// How the five index fields map onto the engine's documents: exact-token fields become one
// boolean term each (a field prefix and the whole value); analysed fields are indexed as
// words with positions under their prefix; the four stored fields are document values.
// The query parser is given the same prefixes, so `kind:json` in a query names exactly the
// term `add` made.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include <xapian.h>

namespace vok_store::index::terms {

inline constexpr std::string_view kProjectPrefix = "XP";
inline constexpr std::string_view kArtifactPrefix = "XA";
inline constexpr std::string_view kKindPrefix = "XK";
inline constexpr std::string_view kNamePrefix = "XN";
inline constexpr std::string_view kBodyPrefix = "";

enum Slot : Xapian::valueno { project_slot = 0, artifact_slot = 1, name_slot = 2, kind_slot = 3 };

// The fields a query may name.
inline constexpr std::string_view kFields[] = {"project_id", "artifact_id", "name", "kind", "body"};

inline bool is_field(std::string_view name) {
  return std::find(std::begin(kFields), std::end(kFields), name) != std::end(kFields);
}
// The fields whose value is one exact token rather than analysed words.
inline bool is_exact_field(std::string_view name) {
  return name == "project_id" || name == "artifact_id" || name == "kind";
}

// The schema recorded in the index's metadata; an index holding another one is refused.
inline constexpr std::string_view kSchemaKey = "vok.schema";
inline constexpr std::string_view kSchema =
    "project_id:exact:stored,artifact_id:exact:stored,name:text:stored,kind:exact:stored,"
    "body:text;v1";

// The term of an exact value. The engine's query parser separates a multi-letter prefix
// from a value that begins with an upper-case letter by ":", so the indexed term does too.
inline std::string exact(std::string_view prefix, std::string_view value) {
  std::string term(prefix);
  if (prefix.size() > 1 && !value.empty() && value.front() >= 'A' && value.front() <= 'Z')
    term.push_back(':');
  term.append(value);
  return term;
}

}  // namespace vok_store::index::terms
