// The person's marketplace choices: the ids of plug-ins picked from a plug-in marketplace,
// each with the time it was picked, kept in `marketplace.json` in the store folder. A
// choice starts nothing; the interaction layer reads the list.
//
// MarketplacePlugin's JSON members, in this order: "id", "added_at". The time is written
// as an array of nine integers: year, day of the year (1 to 366), hour, minute, second,
// nanosecond, then the UTC offset's hours, minutes and seconds (0, 0, 0 as written here,
// in UTC). Reading accepts only that array form, each part in its calendar range.
//
// MarketplaceFile's JSON members, in this order: "schema_version" (the only version is 1)
// and "plugins" (the choices in the order they were made); both are required, other members
// are skipped and not written back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/time/date_time.hpp"

namespace vok_runtime::plugins {

struct MarketplacePlugin {
  std::string id;
  vok_core::time::DateTime added_at;

  friend bool operator==(const MarketplacePlugin&, const MarketplacePlugin&) = default;
};
VOK_JSON_CODEC(MarketplacePlugin);

struct MarketplaceFile {
  std::uint16_t schema_version = 0;
  std::vector<MarketplacePlugin> plugins;

  friend bool operator==(const MarketplaceFile&, const MarketplaceFile&) = default;
};
VOK_JSON_CODEC(MarketplaceFile);

}  // namespace vok_runtime::plugins
