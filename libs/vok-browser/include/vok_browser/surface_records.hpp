// The field table of a picture of the person's view (surface.hpp), which `to_json` writes with
// and whoever declares its JSON shape (the host's answer records) reads. Include it from
// sources: it brings in the record codec.
#pragma once

#include "vok_browser/surface.hpp"
#include "vok_core/json/record.hpp"

namespace vok_browser::records {

inline constexpr auto kSnapshot = vok_core::json::record<SurfaceSnapshot>(
    "struct SurfaceSnapshot", vok_core::json::field("image", &SurfaceSnapshot::image),
    vok_core::json::field("media_type", &SurfaceSnapshot::media_type),
    vok_core::json::field("url", &SurfaceSnapshot::url),
    vok_core::json::field("title", &SurfaceSnapshot::title),
    vok_core::json::field("loading", &SurfaceSnapshot::loading),
    vok_core::json::field("width", &SurfaceSnapshot::width),
    vok_core::json::field("height", &SurfaceSnapshot::height));

}  // namespace vok_browser::records
