// The frozen selection's codec (see selection.hpp), written with its table (records.hpp).
#include "vok_orchestrate/automation/selection.hpp"

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/automation/records.hpp"

namespace vok_orchestrate::automation {

VOK_JSON_CODEC_FROM(FrozenSelection, records::kFrozenSelection)

}  // namespace vok_orchestrate::automation
