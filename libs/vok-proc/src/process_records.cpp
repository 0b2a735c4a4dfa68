// A process's record as JSON, written and read with its field table.
#include "vok_proc/process_records.hpp"

#include <nlohmann/json.hpp>

namespace vok_proc {

VOK_JSON_CODEC_FROM(Info, records::kInfo)

}  // namespace vok_proc
