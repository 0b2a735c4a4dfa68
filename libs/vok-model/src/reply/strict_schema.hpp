// Rewriting a JSON schema into the strict subset that structured-output modes accept
// (closed objects, every property required, no open maps, few combinators), together with
// a Decode plan that turns a reply written against the strict schema back into a value the
// original schema describes. A sub-schema that has no strict form becomes a string that
// carries JSON text, and the plan parses it back; a property that was not required becomes
// required but nullable, and the plan drops its null again.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vok_core/result.hpp"

namespace vok_model::reply {

using Value = nlohmann::ordered_json;

// Size counters of one reply shape; they only grow.
struct SchemaBudget {
  std::uint64_t properties = 0;
  std::uint64_t enum_values = 0;
  std::uint64_t chars = 0;
  bool large_enum = false;
};

struct Field;
struct Branch;

struct Decode {
  enum class Kind : std::uint8_t { Unchanged, JsonText, Fields, Items, Branches };
  Kind kind = Kind::Unchanged;
  std::vector<Field> fields;     // Fields
  std::vector<Decode> item;      // Items: exactly one element
  std::vector<Branch> branches;  // Branches

  static Decode unchanged() { return {}; }
  static Decode json_text() { return Decode{Kind::JsonText, {}, {}, {}}; }

  // Decodes a reply value; the error text names the place (`a.b[2]` or "the arguments").
  vok_core::Expected<Value, std::string> apply(Value value, const std::string& path) const;
};

struct Field {
  Decode decode;
  std::string name;
  bool optional = false;  // a null in the reply stands for a missing property
};

struct Branch {
  std::set<std::string> names;
  Decode decode;
};

bool operator==(const Decode& a, const Decode& b);
bool operator==(const Field& a, const Field& b);
bool operator==(const Branch& a, const Branch& b);

using Rewritten = std::pair<Value, Decode>;

// The strict form of a schema, or none when it has none.
std::optional<Rewritten> strict(const Value& schema, std::uint32_t depth, SchemaBudget& budget);
// The strict form, or the JSON-text string when there is none.
Rewritten node(const Value& schema, std::uint32_t depth, SchemaBudget& budget);

// Whether a strict schema admits null / whether a given schema accepts null.
bool allows_null(const Value& strict_schema);
bool accepts_null(const Value& schema);
Value or_null(Value strict_schema);

}  // namespace vok_model::reply
