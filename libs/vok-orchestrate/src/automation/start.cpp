// The start and save records' codecs (see start.hpp; their tables: records.hpp).
#include "vok_orchestrate/automation/start.hpp"

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/automation/records.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;

VOK_JSON_CODEC_FROM(ManualStart, records::kManualStart)
VOK_JSON_CODEC_FROM(SaveReceipt, records::kSaveReceipt)
VOK_JSON_CODEC_FROM(StartReceipt, records::kStartReceipt)

}  // namespace vok_orchestrate::automation
