// What the files tool declares: its five actions with their summaries, risk tiers and input
// schemas.
#include <nlohmann/json.hpp>

#include "vok_files/tool/files.hpp"
#include "vok_tools/action_cache.hpp"

namespace vok_files::tool {

namespace {

using vok_core::RiskTier;
using vok_tools::ActionDescriptor;
using Json = vok_tools::Value;

Json type(std::string_view t) {
  return Json{{"type", t}};
}

Json described(std::string_view t, std::string_view description) {
  return Json{{"type", t}, {"description", description}};
}

// An open object: properties it does not name are not forbidden. files.read depends on this for
// `from_line`, which it honours although the schema does not declare it. With nothing required,
// the `required` key is left out altogether.
Json object_schema(std::vector<std::string> required, Json properties) {
  Json s = Json::object();
  s["type"] = "object";
  if (!required.empty()) s["required"] = required;
  s["properties"] = std::move(properties);
  return s;
}

// Unlike object_schema, this refuses any property it does not name. That keeps the edit forms
// apart: an edit with `cell`, `value` and `rows` together fits neither of the two cell forms.
Json closed(std::vector<std::string> required, Json properties) {
  return Json{{"type", "object"},
              {"required", std::move(required)},
              {"properties", std::move(properties)},
              {"additionalProperties", false}};
}

// Builds a descriptor and derives its flag from the tier: files.write and files.edit, declared as
// Mutate, get auto_eligible, while the three Read actions do not.
ActionDescriptor action(std::string name, std::string summary, RiskTier risk, Json schema) {
  auto d = ActionDescriptor::create(std::move(name), std::move(summary), risk)
               .with_input_schema(std::move(schema));
  d.auto_eligible = risk == RiskTier::Mutate;
  return d;
}

}  // namespace

// An array of rows, each an array of plain values; null is allowed for a value. The description is
// added only when given, so nested uses can go without one.
Json rows_schema(std::optional<std::string_view> description) {
  Json s{{"type", "array"},
         {"items",
          Json{{"type", "array"},
               {"items", Json{{"type", Json::array({"string", "number", "boolean", "null"})}}}}}};
  if (description) s["description"] = *description;
  return s;
}

// One closed form for each kind of edit, joined by anyOf. An edit has to fit a form exactly, with
// its required keys and no foreign ones. The forms should stay in step with what
// model::Edit::parse accepts, because files.edit hands its list to that parser.
Json edit_schema() {
  // The value of a single cell cannot be null here, although a value inside `rows` can.
  const Json scalar{{"type", Json::array({"string", "number", "boolean"})}};
  Json any = Json::array();
  any.push_back(
      closed({"find", "replace"}, Json{{"find", type("string")}, {"replace", type("string")}}));
  any.push_back(
      closed({"cell", "value"},
             Json{{"cell", type("string")}, {"value", scalar}, {"sheet", type("string")}}));
  // The form that fills a block of cells from its top left corner. files.write goes the same way:
  // add_filled parses an edit with these three keys, anchored at A1.
  any.push_back(closed({"cell", "rows"}, Json{{"cell", type("string")},
                                              {"rows", rows_schema(std::nullopt)},
                                              {"sheet", type("string")}}));
  any.push_back(closed({"clear"}, Json{{"clear", type("string")}, {"sheet", type("string")}}));
  any.push_back(closed({"add_sheet"},
                       Json{{"add_sheet", type("string")}, {"rows", rows_schema(std::nullopt)}}));
  any.push_back(closed({"rename_sheet", "to"},
                       Json{{"rename_sheet", type("string")}, {"to", type("string")}}));
  any.push_back(closed({"delete_sheet"}, Json{{"delete_sheet", type("string")}}));
  // Blocks are addressed by integer, sheets by name. That is why `delete` takes a number while
  // `delete_sheet` takes a string.
  any.push_back(
      closed({"block", "text"}, Json{{"block", type("integer")}, {"text", type("string")}}));
  any.push_back(
      closed({"after", "text"}, Json{{"after", type("integer")}, {"text", type("string")}}));
  any.push_back(closed({"delete"}, Json{{"delete", type("integer")}}));
  any.push_back(
      closed({"format", "value"}, Json{{"format", type("string")}, {"value", type("number")}}));
  return Json{{"anyOf", std::move(any)}};
}

// The descriptions, made once (action_list).
static std::vector<ActionDescriptor> files_descriptions() {
  // The names given here are the ones Files::run compares against, so an action added or renamed
  // in one place must be changed in the other.
  std::vector<ActionDescriptor> out;
  // Nothing is required: without a path the request is empty and resolves to the project root.
  out.push_back(action("files.list",
                       "list the files under a folder of the project (default: its root)",
                       RiskTier::Read,
                       object_schema({}, Json{{"path", described("string",
                                                                 "a folder, relative to the "
                                                                 "project root")}})));
  // `sheet` and `range` narrow a spreadsheet, while `from` is a block number for documents and a
  // line number for text. A `from` that is not a whole number of zero or more is dropped rather
  // than refused.
  out.push_back(action(
      "files.read",
      "read a file of the project: text, a spreadsheet (.xlsx, .csv) as rows with cell names, "
      "a document (.docx) as numbered blocks, or the text of a PDF",
      RiskTier::Read,
      object_schema(
          {"path"},
          Json{{"path", described("string", "relative to the project root")},
               {"sheet", described("string", "spreadsheets: one sheet")},
               {"range", described("string", "spreadsheets: cells like A1:F50")},
               {"from", described("integer", "documents: first block; text: first line")}})));
  out.push_back(action(
      "files.search",
      "find text across the project's files, inside spreadsheets and documents too, and files "
      "and folders by name",
      RiskTier::Read,
      object_schema({"query"},
                    Json{{"query", described("string", "text to find (case-insensitive)")},
                         {"path", described("string", "a folder or file to search in")}})));
  // Only `path` is required, because which of `text`, `rows` and `sheets` is needed depends on the
  // file's extension. The schema does not express that; content_from checks it when the action
  // runs.
  out.push_back(action(
      "files.write",
      "create or replace a whole file: text; a document (.docx) from Markdown; a spreadsheet "
      "(.xlsx, .csv) from rows",
      RiskTier::Mutate,
      object_schema(
          {"path"},
          Json{{"path", described("string",
                                  "relative to the project root; the extension picks the format")},
               {"text", described("string",
                                  "the whole text; for .docx, Markdown: # headings, - and 1. "
                                  "lists, | tables, **bold**, *italic*")},
               {"rows", rows_schema("spreadsheets with one sheet: rows of values; a value "
                                    "starting with = is a formula (=SUM(B2:B9))")},
               {"sheets",
                Json{{"type", "array"},
                     {"description", "spreadsheets with several sheets"},
                     {"items", object_schema({}, Json{{"name", type("string")},
                                                      {"rows", rows_schema(std::nullopt)}})}}}})));
  // `version` is optional, and an empty string counts as not given. The description of `edits` is
  // where a caller learns which forms suit sheets, documents or any file, so it has to follow
  // edit_schema.
  out.push_back(action(
      "files.edit",
      "change part of a file and keep the rest (its look, formulas, other sheets): set cells or "
      "add a sheet in a spreadsheet (.xlsx, .csv), replace or insert blocks in a document "
      "(.docx), find and replace text in any file",
      RiskTier::Mutate,
      object_schema(
          {"path", "edits"},
          Json{{"path", type("string")},
               {"edits",
                Json{{"type", "array"},
                     {"description",
                      "Apply in order. Sheets: set {cell,value|rows}; optionally add, clear, "
                      "rename or delete a sheet; use sheet to target one. Documents: "
                      "{block,text}, {after,text}, {delete}; numbers come from read. Set a read "
                      "layout field with {format,value}; spacing is points, margins inches. Any "
                      "file: {find,replace}."},
                     {"items", edit_schema()}}},
               {"version", described("string",
                                     "the version the last read gave; the edit is refused if "
                                     "the file changed since")}})));
  return out;
}

// Returns the list by value. The result is built before the temporary from action_list goes away,
// so it does not depend on it.
std::vector<ActionDescriptor> Files::actions() {
  return *action_list();
}

// The lambda captures nothing, so the list it builds depends on no Files object.
vok_tools::ActionList Files::action_list() {
  return vok_tools::made_once([] { return files_descriptions(); });
}

}  // namespace vok_files::tool
