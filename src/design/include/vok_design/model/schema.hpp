// The JSON Schemas (draft 2020-12) under which the design tools describe design types to
// agents. Each named type is one definition under "$defs", made the first time a schema
// refers to it and referred to as {"$ref":"#/$defs/<Name>"} ever after; optional values are
// {"anyOf":[<ref>,{"type":"null"}]}, lists are arrays in place. The schemas describe the
// reading shape only: no numeric bounds, patterns or lengths (the document check holds
// those), and only `Detachment` and the proposal draft carry a description.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vok_core/json/value_fwd.hpp"

namespace vok_design::model {

class SchemaGenerator {
 public:
  SchemaGenerator();
  ~SchemaGenerator();
  SchemaGenerator(const SchemaGenerator&) = delete;
  SchemaGenerator& operator=(const SchemaGenerator&) = delete;

  // {"$ref":"#/$defs/<name>"}, registering the definition (and those it uses) once.
  vok_core::json::Value ref(std::string_view name);
  // The definitions made so far, by name.
  const vok_core::json::Value& definitions() const;
  // The root schema of a named type: "$schema", "title", the type's own schema, "$defs".
  vok_core::json::Value root(std::string_view name);

 private:
  struct Defs;
  std::unique_ptr<Defs> defs_;
};

}  // namespace vok_design::model
