// The field tables of a plug-in's status (definition.hpp) and of a marketplace choice
// (marketplace.hpp), for whoever declares their JSON shapes (the host's page records) beside the
// codecs that write them. Include it from sources: it brings in the record codec.
#pragma once

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/time/date_time.hpp"
#include "vok_runtime/plugins/definition.hpp"
#include "vok_runtime/plugins/marketplace.hpp"

namespace vok_runtime::plugins::records {

// A time as nine integers: year, day of the year, hour, minute, second, nanosecond, and the
// UTC offset's hours, minutes and seconds (each part carrying the offset's sign); reading takes
// each part in its calendar range.
struct NineNumberTime {
  static vok_core::json::Status write(vok_core::json::Writer& w, const vok_core::time::DateTime& t);
  static vok_core::json::Status read(const vok_core::json::In& in, vok_core::time::DateTime& out);
};

inline constexpr auto kPluginStatus = vok_core::json::record<PluginStatus>(
    "struct PluginStatus", vok_core::json::field("name", &PluginStatus::name),
    vok_core::json::field("command", &PluginStatus::command),
    vok_core::json::field("args", &PluginStatus::args),
    vok_core::json::field("env_keys", &PluginStatus::env_keys),
    vok_core::json::field("running", &PluginStatus::running),
    vok_core::json::field("tools", &PluginStatus::tools),
    vok_core::json::field("error", &PluginStatus::error));

inline constexpr auto kMarketplacePlugin = vok_core::json::record<MarketplacePlugin>(
    "struct MarketplacePlugin", vok_core::json::field("id", &MarketplacePlugin::id),
    vok_core::json::field("added_at", &MarketplacePlugin::added_at).with_codec<NineNumberTime>());

}  // namespace vok_runtime::plugins::records
