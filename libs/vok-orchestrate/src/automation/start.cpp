// The start and save records' field tables (see start.hpp).
#include "vok_orchestrate/automation/start.hpp"

#include "vok_core/json/record.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;

namespace {

constexpr auto kAutoManualStart = json::record<ManualStart>(
    "struct ManualStart", json::field("previous", &ManualStart::previous),
    json::field("automation", &ManualStart::automation),
    json::field("expected", &ManualStart::expected), json::field("request", &ManualStart::request),
    json::field("inputs", &ManualStart::inputs));

constexpr auto kAutoSaveReceipt = json::record<SaveReceipt>(
    "struct SaveReceipt", json::field("automation", &SaveReceipt::automation),
    json::field("revision", &SaveReceipt::revision), json::field("digest", &SaveReceipt::digest));

constexpr auto kAutoStartReceipt = json::record<StartReceipt>(
    "struct StartReceipt", json::field("request", &StartReceipt::request),
    json::field("run", &StartReceipt::run), json::field("work", &StartReceipt::work));

}  // namespace

VOK_JSON_CODEC_FROM(ManualStart, kAutoManualStart)
VOK_JSON_CODEC_FROM(SaveReceipt, kAutoSaveReceipt)
VOK_JSON_CODEC_FROM(StartReceipt, kAutoStartReceipt)

}  // namespace vok_orchestrate::automation
