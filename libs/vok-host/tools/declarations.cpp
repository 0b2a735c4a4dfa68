// Prints the host's declarations as one JSON document, for the page's tests: every method row
// ({"name", "scope", "relay", "prefix", "answer"}: "handler", "fixed" for a fixed refusal,
// "unknown" for one answered as an unknown method here; a row answered none of these ways is
// a fault of its declaration, and the list is not printed; and
// "params" and "returns", the members of its params and answer records, each
// {"name", "type", "optional"}, or null where the row declares none; "answer_type", the page's
// type of an answer that is no record of the host's, or null) and every
// feed event's kind with its members in order
// ("members"), those written only when they hold something ("optional"), whether the feed
// numbers it ("numbered"), and its record as the page reads it ("record", its name there, and
// "shape", its members' wire types, each {"name", "type", "optional"}: left out when empty);
// and every operation kind of the method "resource" ({"kind", the
// kind's JSON name, "scope", "built": whether it has a handler, "params" and "returns", the
// members of its input and answer records or null, "answer_type", the page's type of its
// answer, or null); and the records the page reads inside answers ({"name", "members"}),
// whose types the page's wire types make.
// The page's contract test and its fake runtime hold themselves to this list, so the page
// knows the methods and events the program declares, not a copy of them.
#include <algorithm>
#include <iostream>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "event_shapes.hpp"
#include "resource/call.hpp"
#include "vok_core/resource_operation.hpp"
#include "vok_host/events.hpp"
#include "vok_host/rows.hpp"

namespace {

using Json = nlohmann::ordered_json;

// How the row is answered; none for a row that says not how.
std::optional<std::string_view> answer_name(const vok_host::rows::Row& row) {
  if (row.handler != nullptr || row.family != nullptr) return "handler";
  if (!row.refusal.empty()) return "fixed";
  if (row.unknown) return "unknown";
  return std::nullopt;
}

// The members of a row's record, or null for a row that declares none.
Json shape_json(vok_host::rows::Shape shape) {
  if (shape == nullptr) return nullptr;
  Json members = Json::array();
  for (const auto& member : shape())
    members.push_back(Json{{"name", std::string(member.name)},
                           {"type", std::string(member.type)},
                           {"optional", member.optional}});
  return members;
}

}  // namespace

int main() {
  Json methods = Json::array();
  for (const auto& row : vok_host::rows::all()) {
    const auto answer = answer_name(row);
    if (!answer) {
      std::cerr << "vok_host_declarations: the row `" << row.name
                << "` says not how it is answered\n";
      return 1;
    }
    Json scope;  // null: a row that says no scope (the rows test fails on it)
    if (row.scope) scope = *row.scope == vok_server::CallerScope::device ? "device" : "owner";
    methods.push_back(
        Json{{"name", std::string(row.name)},
             {"scope", std::move(scope)},
             {"relay", std::string(vok_host::rows::relay_name(row.relay))},
             {"prefix", row.is_prefix},
             {"answer", std::string(*answer)},
             {"params", shape_json(row.params_shape)},
             {"returns", shape_json(row.answer_shape)},
             {"answer_type",
              row.answer_page_type.empty() ? Json() : Json(std::string(row.answer_page_type))}});
  }
  Json events = Json::array();
  for (const auto& kind : vok_host::events::kinds()) {
    Json members = Json::array();
    for (const auto member : kind.members) members.push_back(std::string(member));
    Json optional = Json::array();
    for (const auto member : kind.optional) optional.push_back(std::string(member));
    const auto& record = *std::ranges::find(vok_host::events::event_shapes(), kind.kind,
                                            &vok_host::events::EventShape::kind);
    Json shape = Json::array();
    for (const auto& member : record.members)
      shape.push_back(Json{{"name", std::string(member.name)},
                           {"type", std::string(member.type)},
                           {"optional", member.optional}});
    events.push_back(Json{{"kind", std::string(kind.kind)},
                          {"members", std::move(members)},
                          {"optional", std::move(optional)},
                          {"numbered", kind.numbered},
                          {"record", std::string(record.record)},
                          {"shape", std::move(shape)}});
  }
  Json kinds = Json::array();
  for (const auto& row : vok_host::resource::kinds()) {
    Json scope;
    if (row.scope) scope = *row.scope == vok_server::CallerScope::device ? "device" : "owner";
    kinds.push_back(
        Json{{"kind", std::string(vok_core::resource::json_name(row.kind))},
             {"scope", std::move(scope)},
             {"built", row.handler != nullptr},
             {"params", shape_json(row.params_shape)},
             {"returns", shape_json(row.answer_shape)},
             {"answer_type",
              row.answer_page_type.empty() ? Json() : Json(std::string(row.answer_page_type))}});
  }
  Json records = Json::array();
  for (const auto& record : vok_host::rows::page_records())
    records.push_back(
        Json{{"name", std::string(record.name)}, {"members", shape_json(record.shape)}});
  std::cout << Json{{"methods", std::move(methods)},
                    {"events", std::move(events)},
                    {"kinds", std::move(kinds)},
                    {"records", std::move(records)}}
                   .dump()
            << '\n';
  return 0;
}
