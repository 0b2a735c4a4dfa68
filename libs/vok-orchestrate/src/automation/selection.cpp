// The frozen selection's field table (see selection.hpp).
#include "vok_orchestrate/automation/selection.hpp"

#include "vok_core/json/record.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;

namespace {

constexpr auto kAutoSelection = json::record<FrozenSelection>(
    "struct FrozenSelection", json::field("model", &FrozenSelection::model),
    json::field("agent", &FrozenSelection::agent));

}  // namespace

VOK_JSON_CODEC_FROM(FrozenSelection, kAutoSelection)

}  // namespace vok_orchestrate::automation
