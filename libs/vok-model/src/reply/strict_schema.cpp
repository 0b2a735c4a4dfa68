// Rewriting a JSON schema into the strict subset of structured-output modes, with the
// decoding plan that turns a strict reply back into the value the schema describes.
#include "reply/strict_schema.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"

namespace vok_model::reply {

namespace {

// Translates a JSON schema into a closed, all-required form and builds beside it a Decode tree
// that undoes the changes in a reply. Callers use node, which tries strict and falls back to a
// JSON-text string; strict screens the keywords and strict_inner picks the rewriter, which
// recurses through node or strict. One SchemaBudget is passed through the whole walk and also
// keeps what abandoned attempts added. Decode::apply later follows the tree over the reply, so
// plan and schema must come from the same rewrite.
constexpr std::array<std::string_view, 16> kRefused = {"$ref",
                                                       "$defs",
                                                       "definitions",
                                                       "not",
                                                       "if",
                                                       "then",
                                                       "else",
                                                       "patternProperties",
                                                       "dependentSchemas",
                                                       "dependentRequired",
                                                       "dependencies",
                                                       "prefixItems",
                                                       "unevaluatedProperties",
                                                       "unevaluatedItems",
                                                       "propertyNames",
                                                       "contains"};

constexpr std::array<std::string_view, 5> kScalars = {"null", "string", "number", "integer",
                                                      "boolean"};
constexpr std::uint32_t kMaxDepth = 10;

bool has(const Value& v, std::string_view key) {
  return v.is_object() && v.contains(key);
}

bool is_scalar_name(std::string_view n) {
  return std::find(kScalars.begin(), kScalars.end(), n) != kScalars.end();
}

Value type_only(std::string_view name) {
  Value v = Value::object();
  v["type"] = name;
  return v;
}

// Declared early because type_list calls it and is itself called from it.
std::optional<Rewritten> strict_inner(const Value& schema, std::uint32_t depth,
                                      SchemaBudget& budget);

// Derives the type from the values and ignores any type written beside the enum. ["a", 10, null]
// gives the types string, integer and null and adds 1 + 2 + 4 = 7 characters. Objects and arrays
// among the values, or an empty list, have no strict form.
std::optional<Rewritten> enumeration(const Value& values, SchemaBudget& budget) {
  if (!values.is_array() || values.empty()) return std::nullopt;
  std::vector<std::string_view> types;
  auto note = [&](std::string_view t) {
    if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
  };
  std::uint64_t total = 0;
  for (const auto& v : values) {
    if (v.is_object() || v.is_array()) return std::nullopt;
    if (v.is_null())
      note("null");
    else if (v.is_boolean())
      note("boolean");
    else if (v.is_number_float())
      note("number");
    else if (v.is_number())
      note("integer");
    else if (v.is_string())
      note("string");
    total +=
        v.is_string() ? v.get_ref<const std::string&>().size() : vok_core::json::dump(v).size();
  }
  // "number" already covers whole numbers, so [1, 2.5] is typed as number alone.
  if (std::find(types.begin(), types.end(), "number") != types.end())
    std::erase(types, std::string_view("integer"));
  budget.enum_values += values.size();
  budget.chars += total;
  // Both bounds must be passed: 300 short values do not set the flag. ReplyShape::typed gives up
  // the typed schema once it is set.
  if (values.size() > 250 && total > 15000) budget.large_enum = true;
  Value out = Value::object();
  if (types.size() == 1) {
    out["type"] = types.front();
  } else {
    Value list = Value::array();
    for (auto t : types) list.push_back(t);
    out["type"] = std::move(list);
  }
  out["enum"] = values;
  return Rewritten{std::move(out), Decode::unchanged()};
}

std::optional<Rewritten> object(const Value& schema, std::uint32_t depth, SchemaBudget& budget) {
  if (depth > kMaxDepth) return std::nullopt;
  const bool closed = has(schema, "additionalProperties");
  // An explicit true or a schema here means an open map, which the closed form cannot express.
  // When the keyword is absent, listed properties are taken as the full set.
  if (closed && schema["additionalProperties"] != Value(false)) return std::nullopt;
  Value out = Value::object();
  out["type"] = "object";
  out["additionalProperties"] = false;
  if (!has(schema, "properties")) {
    // With neither properties nor a closing false the object may hold anything, so it is left to
    // the JSON-text fallback.
    if (!closed) return std::nullopt;
    out["properties"] = Value::object();
    out["required"] = Value::array();
    return Rewritten{std::move(out), Decode::unchanged()};
  }
  const Value& props = schema["properties"];
  if (!props.is_object()) return std::nullopt;
  std::set<std::string> required;
  // Without a required array the set stays empty and each property is treated as optional.
  if (const auto& r = schema.contains("required") ? schema["required"] : Value(); r.is_array())
    for (const auto& e : r)
      if (e.is_string()) required.insert(e.get<std::string>());
  Value rewritten_props = Value::object();
  Value names = Value::array();
  std::vector<Field> fields;
  for (const auto& [name, sub] : props.items()) {
    budget.properties += 1;
    budget.chars += name.size();
    // node always yields something, so a property without a strict form becomes a string by itself
    // and the rest of the object stays typed.
    auto [s, d] = node(sub, depth + 1, budget);
    bool optional = false;
    if (!required.contains(name)) {
      // A null is dropped on decoding just when the original schema would not take one. For an
      // optional {"type":"string"}, the reply {"a":null} decodes to {}; for an optional
      // ["string","null"] the null is kept, as it may be a real value.
      optional = !accepts_null(sub);
      s = or_null(std::move(s));
    }
    rewritten_props[name] = std::move(s);
    names.push_back(name);
    // Properties that need neither decoding nor null removal are left out; with none listed the
    // object's plan stays Unchanged.
    if (d.kind != Decode::Kind::Unchanged || optional)
      fields.push_back(Field{std::move(d), name, optional});
  }
  out["properties"] = std::move(rewritten_props);
  out["required"] = std::move(names);
  Decode decode;
  if (!fields.empty()) {
    decode.kind = Decode::Kind::Fields;
    decode.fields = std::move(fields);
  }
  return Rewritten{std::move(out), std::move(decode)};
}

std::optional<Rewritten> array(const Value& schema, std::uint32_t depth, SchemaBudget& budget) {
  if (depth > kMaxDepth) return std::nullopt;
  // A missing items, or a boolean one, leaves the elements undescribed, so the array has no strict
  // form.
  if (!has(schema, "items") || !schema["items"].is_object()) return std::nullopt;
  auto [s, d] = node(schema["items"], depth + 1, budget);
  Value out = Value::object();
  out["type"] = "array";
  out["items"] = std::move(s);
  Decode decode;
  if (d.kind != Decode::Kind::Unchanged) {
    decode.kind = Decode::Kind::Items;
    decode.item.push_back(std::move(d));
  }
  return Rewritten{std::move(out), std::move(decode)};
}

std::optional<Rewritten> type_list(const Value& schema, const Value& types, std::uint32_t depth,
                                   SchemaBudget& budget) {
  for (const auto& t : types)
    if (!t.is_string()) return std::nullopt;
  bool all_scalar = !types.empty();
  for (const auto& t : types)
    all_scalar = all_scalar && is_scalar_name(t.get_ref<const std::string&>());
  // A list such as ["string","null"] is already strict and is copied as it stands.
  if (all_scalar) {
    Value out = Value::object();
    out["type"] = types;
    return Rewritten{std::move(out), Decode::unchanged()};
  }
  std::vector<std::string> non_scalar, scalar;
  for (const auto& t : types) {
    const auto& n = t.get_ref<const std::string&>();
    (is_scalar_name(n) ? scalar : non_scalar).push_back(n);
  }
  // What remains is one container type, alone or with "null": ["object","null"] passes, while
  // ["array","string"] and ["object","array"] are refused.
  if (non_scalar.size() != 1) return std::nullopt;
  if (!(scalar.empty() || (scalar.size() == 1 && scalar[0] == "null"))) return std::nullopt;
  Value copy = schema;
  copy["type"] = non_scalar[0];
  // Goes to strict_inner rather than strict, because the caller has already screened the keywords
  // and will apply nullable itself.
  auto r = strict_inner(copy, depth, budget);
  if (!r) return std::nullopt;
  if (!scalar.empty()) r->first = or_null(std::move(r->first));
  return r;
}

std::optional<Rewritten> alternatives(const Value& schema, const Value& members,
                                      std::uint32_t depth, SchemaBudget& budget) {
  // These keywords would constrain the members from outside, and the rewritten anyOf has no place
  // for them.
  for (std::string_view k : {"type", "properties", "items", "additionalProperties", "enum"})
    if (has(schema, k)) return std::nullopt;
  if (!members.is_array() || members.empty()) return std::nullopt;
  std::vector<Rewritten> rewritten;
  for (const auto& m : members) {
    // Uses strict, not node: a member turned into JSON text could not be told from an ordinary
    // string in the reply. One member without a strict form therefore refuses the whole group.
    auto r = strict(m, depth, budget);
    if (!r) return std::nullopt;
    rewritten.push_back(std::move(*r));
  }
  std::vector<std::optional<std::set<std::string>>> sets;
  for (const auto& [s, d] : rewritten) {
    // Collects the property names of plain object members. A member wrapped by or_null has anyOf
    // at its top instead of type, so it gets no set.
    if (s.is_object() && s.contains("type") && s["type"] == Value("object")) {
      std::set<std::string> names;
      if (s.contains("properties") && s["properties"].is_object())
        for (const auto& [k, v] : s["properties"].items()) names.insert(k);
      sets.emplace_back(std::move(names));
    } else {
      sets.emplace_back(std::nullopt);
    }
  }
  std::vector<Branch> branches;
  for (std::size_t i = 0; i < rewritten.size(); ++i) {
    if (rewritten[i].second.kind == Decode::Kind::Unchanged) continue;
    // A member that needs decoding must be recognisable by its keys, so changed arrays and
    // nullable objects are refused.
    if (!sets[i]) return std::nullopt;
    std::size_t same = 0;
    for (const auto& s : sets) same += s && *s == *sets[i];
    // The count includes the member itself, so 2 means another one has the same keys. Members with
    // {a} and {a, b} can be told apart; two with {id} cannot, even if the second needs no
    // decoding.
    if (same > 1) return std::nullopt;
    branches.push_back(Branch{*sets[i], rewritten[i].second});
  }
  Value list = Value::array();
  for (auto& r : rewritten) list.push_back(std::move(r.first));
  Value out = Value::object();
  out["anyOf"] = std::move(list);
  Decode decode;
  if (!branches.empty()) {
    decode.kind = Decode::Kind::Branches;
    decode.branches = std::move(branches);
  }
  return Rewritten{std::move(out), std::move(decode)};
}

std::optional<Rewritten> strict_inner(const Value& schema, std::uint32_t depth,
                                      SchemaBudget& budget) {
  // A single-member allOf with no shape keywords beside it is unwrapped; several members would
  // need merging and are refused.
  if (has(schema, "allOf")) {
    const Value& all = schema["allOf"];
    if (all.is_array() && all.size() == 1 && !has(schema, "type") && !has(schema, "properties") &&
        !has(schema, "items") && !has(schema, "additionalProperties"))
      return strict(all[0], depth, budget);
    return std::nullopt;
  }
  if (has(schema, "anyOf")) return alternatives(schema, schema["anyOf"], depth, budget);
  // The result is written as anyOf, so the exactly-one rule of oneOf is not carried over.
  if (has(schema, "oneOf")) return alternatives(schema, schema["oneOf"], depth, budget);
  if (has(schema, "enum")) return enumeration(schema["enum"], budget);
  if (has(schema, "const")) return enumeration(Value::array({schema["const"]}), budget);
  if (has(schema, "type")) {
    const Value& t = schema["type"];
    if (t.is_string()) {
      const auto& name = t.get_ref<const std::string&>();
      if (name == "object") return object(schema, depth, budget);
      if (name == "array") return array(schema, depth, budget);
      // Just the type survives: {"type":"string","minLength":3} becomes {"type":"string"}.
      if (is_scalar_name(name)) return Rewritten{type_only(name), Decode::unchanged()};
      return std::nullopt;
    }
    if (t.is_array()) return type_list(schema, t, depth, budget);
    return std::nullopt;
  }
  // A schema without a type is read as an object or array from the keyword it does have.
  if (has(schema, "properties")) return object(schema, depth, budget);
  if (has(schema, "items")) return array(schema, depth, budget);
  return std::nullopt;
}

// Paths are built with a leading dot, so ".a.b[2]" is shown as `a.b[2]`, and the empty path is the
// root.
std::string location(const std::string& path) {
  std::string_view p = path;
  while (!p.empty() && p.front() == '.') p.remove_prefix(1);
  if (p.empty()) return "the arguments";
  return "`" + std::string(p) + "`";
}

}  // namespace

std::optional<Rewritten> strict(const Value& schema, std::uint32_t depth, SchemaBudget& budget) {
  if (!schema.is_object() || schema.empty()) return std::nullopt;
  // One of these keywords at this level refuses the schema, even beside parts that could be
  // rewritten; nested schemas are checked when the walk reaches them.
  for (auto k : kRefused)
    if (schema.contains(k)) return std::nullopt;
  auto r = strict_inner(schema, depth, budget);
  if (!r) return std::nullopt;
  // Applied after the rewrite, since strict_inner does not look at nullable.
  if (schema.contains("nullable") && schema["nullable"] == Value(true))
    r->first = or_null(std::move(r->first));
  return r;
}

Rewritten node(const Value& schema, std::uint32_t depth, SchemaBudget& budget) {
  if (auto r = strict(schema, depth, budget)) return std::move(*r);
  Value s = Value::object();
  s["type"] = "string";
  s["description"] = "JSON, written as a string";
  return Rewritten{std::move(s), Decode::json_text()};
}

// Reads rewritten schemas, where null shows up in type or anyOf; enumeration lists "null" among
// its types, so the enum values need no check.
bool allows_null(const Value& s) {
  if (!s.is_object()) return false;
  if (s.contains("type")) {
    const Value& t = s["type"];
    if (t == Value("null")) return true;
    if (t.is_array())
      for (const auto& e : t)
        if (e == Value("null")) return true;
  }
  if (s.contains("anyOf") && s["anyOf"].is_array())
    for (const auto& m : s["anyOf"])
      if (allows_null(m)) return true;
  return false;
}

bool accepts_null(const Value& s) {
  // As a schema, true accepts every value, null included, and false accepts none.
  if (!s.is_object()) return s.is_boolean() && s.get<bool>();
  if (s.empty()) return true;
  if (s.contains("nullable") && s["nullable"] == Value(true)) return true;
  if (s.contains("type")) {
    const Value& t = s["type"];
    if (t == Value("null")) return true;
    if (t.is_array())
      for (const auto& e : t)
        if (e == Value("null")) return true;
  }
  if (s.contains("enum") && s["enum"].is_array())
    for (const auto& e : s["enum"])
      if (e.is_null()) return true;
  if (s.contains("const") && s["const"].is_null()) return true;
  for (std::string_view k : {"anyOf", "oneOf"})
    if (s.contains(k) && s[k].is_array())
      for (const auto& m : s[k])
        if (accepts_null(m)) return true;
  return false;
}

// Applying it twice adds nothing: a property that is both nullable and not required is wrapped
// once.
Value or_null(Value s) {
  if (allows_null(s)) return s;
  Value out = Value::object();
  out["anyOf"] = Value::array({std::move(s), type_only("null")});
  return out;
}

// Takes the value over and changes it in place where it can. The first error ends the decoding and
// is passed up unchanged, with its path.
vok_core::Expected<Value, std::string> Decode::apply(Value value, const std::string& path) const {
  switch (kind) {
    case Kind::Unchanged:
      return value;
    case Kind::JsonText: {
      if (!value.is_string())
        return std::unexpected(fmt::format("{} should be JSON written as a string, got {}",
                                           location(path), vok_core::json::dump(value)));
      auto parsed = vok_core::json::parse(value.get_ref<const std::string&>());
      if (!parsed)
        return std::unexpected(
            fmt::format("{} is not JSON: {}", location(path), parsed.error().message()));
      return std::move(*parsed);
    }
    case Kind::Fields: {
      // Nullable objects arrive here as null and pass through; the same holds for arrays in the
      // Items case.
      if (!value.is_object()) return value;
      for (const auto& f : fields) {
        auto it = value.find(f.name);
        if (it == value.end()) continue;
        Value v = std::move(*it);
        // Taken out before decoding and put back after, so decoded properties move behind the
        // untouched ones in the ordered object.
        value.erase(it);
        if (v.is_null()) {
          // The null was a value the original schema accepts, so it goes back without being given
          // to the nested plan.
          if (!f.optional) value[f.name] = nullptr;
          continue;
        }
        auto d = f.decode.apply(std::move(v), path + "." + f.name);
        if (!d) return d;
        value[f.name] = std::move(*d);
      }
      return value;
    }
    case Kind::Items: {
      if (!value.is_array() || item.empty()) return value;
      Value out = Value::array();
      for (std::size_t i = 0; i < value.size(); ++i) {
        auto d = item.front().apply(std::move(value[i]), fmt::format("{}[{}]", path, i));
        if (!d) return d;
        out.push_back(std::move(*d));
      }
      return out;
    }
    case Kind::Branches: {
      if (!value.is_object()) return value;
      std::set<std::string> keys;
      for (const auto& [k, v] : value.items()) keys.insert(k);
      // Strict objects carry all their properties, so the exact key set identifies the member. It
      // must be matched before decoding, which may drop nulls; with no match the value is returned
      // undecoded.
      for (const auto& b : branches)
        if (b.names == keys) return b.decode.apply(std::move(value), path);
      return value;
    }
  }
  return value;
}

// The three comparisons call each other through the nested vectors, so whole plans are compared
// and the order of fields and branches counts.
bool operator==(const Decode& a, const Decode& b) {
  return a.kind == b.kind && a.fields == b.fields && a.item == b.item && a.branches == b.branches;
}
bool operator==(const Field& a, const Field& b) {
  return a.optional == b.optional && a.name == b.name && a.decode == b.decode;
}
bool operator==(const Branch& a, const Branch& b) {
  return a.names == b.names && a.decode == b.decode;
}

}  // namespace vok_model::reply
