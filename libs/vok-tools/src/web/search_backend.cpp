// The JSON form of a search hit: {"title", "url", "snippet"}.
#include "vok_tools/web/search_backend.hpp"

#include "vok_core/json/record.hpp"

namespace vok_tools::web {

namespace {

constexpr auto kHit = vok_core::json::record<Hit>(
    "struct Hit", vok_core::json::field("title", &Hit::title),
    vok_core::json::field("url", &Hit::url), vok_core::json::field("snippet", &Hit::snippet));

}  // namespace

VOK_JSON_CODEC_FROM(Hit, kHit)

}  // namespace vok_tools::web
