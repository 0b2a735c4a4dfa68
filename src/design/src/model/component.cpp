// Component definitions: their codec.
#include "vok_design/model/component.hpp"

#include "model/read_forms.hpp"

namespace vok_design::model {

namespace json = vok_core::json;

namespace {

// root_id is read as a plain field: nothing here checks that it names an existing node.
constexpr auto kComponentDefTable = json::record<ComponentDef>(
    "struct ComponentDef", detail::kClosedObject, json::field("name", &ComponentDef::name),
    json::field("root_id", &ComponentDef::root_id), json::field("version", &ComponentDef::version));

}  // namespace

VOK_JSON_CODEC_FROM(ComponentDef, kComponentDefTable)

}  // namespace vok_design::model
