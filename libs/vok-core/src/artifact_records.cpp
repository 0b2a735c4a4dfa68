// An artifact's summary as JSON, written and read with its field table.
#include "vok_core/artifact_records.hpp"

#include <nlohmann/json.hpp>

namespace vok_core::artifact {

VOK_JSON_CODEC_FROM(ArtifactSummary, records::kSummary)

}  // namespace vok_core::artifact
