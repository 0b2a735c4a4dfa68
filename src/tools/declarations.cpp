// Prints the program's own feature handlers' declarations as one JSON document, for the page's
// wire types and tests: {"handlers": [{"name", "place": "window" or "project", "returns": the
// members of the answer's record, each {"name", "type", "optional"}, or null, "answer_type": the
// page's type of an answer that is no record of its own, or null}]}, in the order of the
// features; "records": the records the page reads inside those answers ({"name", "members"});
// and "design": the definitions of the design's records as the design tools' JSON
// Schemas describe them (the document, its nodes and values, a command and its receipt, a
// component's resolution, and the proposal), by name, which
// the page's wire types make its design types from. The host's rows, events and kinds are
// vok_host_declarations'.
#include <iostream>
#include <span>

#include <nlohmann/json.hpp>

#include "vok_cloud/handlers.hpp"
#include "vok_design/model/schema.hpp"
#include "vok_design_host/handlers/handlers.hpp"
#include "vok_desktop/account/account.hpp"
#include "vok_desktop/account/phone_pairing.hpp"
#include "vok_desktop/git/handlers.hpp"
#include "vok_desktop/login/login.hpp"
#include "vok_desktop/setup/handlers.hpp"
#include "vok_host/handlers.hpp"

namespace {

using Json = nlohmann::ordered_json;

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
  using Place = vok_host::HandlerDeclaration::Place;
  Json handlers = Json::array();
  for (const auto declared : {vok_desktop::setup::declared(), vok_desktop::git::declared(),
                              vok_desktop::login::declared(), vok_desktop::account::declared(),
                              vok_desktop::account::phone_pairing_declared(), vok_cloud::declared(),
                              vok_design_host::declared()})
    for (const auto& handler : declared)
      handlers.push_back(Json{{"name", std::string(handler.name)},
                              {"place", handler.place == Place::project ? "project" : "window"},
                              {"returns", shape_json(handler.answer)},
                              {"answer_type", handler.answer_page_type.empty()
                                                  ? Json()
                                                  : Json(std::string(handler.answer_page_type))}});
  // The records the page reads inside these answers, as the host's declarations print theirs.
  Json records = Json::array();
  for (const auto feature : {vok_desktop::git::page_records(), vok_desktop::account::page_records(),
                             vok_cloud::page_records()})
    for (const auto& record : feature)
      records.push_back(
          Json{{"name", std::string(record.name)}, {"members", shape_json(record.shape)}});
  vok_design::model::SchemaGenerator design;
  design.ref("Document");
  design.ref("Proposal");
  design.ref("Command");
  design.ref("Receipt");
  design.ref("Resolution");
  std::cout << Json{{"handlers", std::move(handlers)},
                    {"records", std::move(records)},
                    {"design", design.definitions()}}
                   .dump(2)
            << '\n';
}
