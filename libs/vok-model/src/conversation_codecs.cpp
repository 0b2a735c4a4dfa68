// The stored JSON forms of the conversation records: Usage, ToolDef and WebHit.
#include <nlohmann/json.hpp>

#include "vok_core/json/record.hpp"
#include "vok_model/tool_def.hpp"
#include "vok_model/usage.hpp"
#include "vok_model/web_hit.hpp"

namespace vok_model {

namespace json = vok_core::json;

namespace {

// Counts are read strictly (non-negative integers within 32 bits); the cache counts may
// be left out. Unknown keys are skipped; a known key given twice is refused.
constexpr auto kUsage =
    json::record<Usage>("struct Usage", json::field("prompt_tokens", &Usage::prompt_tokens),
                        json::field("completion_tokens", &Usage::completion_tokens),
                        json::field("measured", &Usage::measured),
                        json::field("cached_tokens", &Usage::cached_tokens).or_default(),
                        json::field("cache_write_tokens", &Usage::cache_write_tokens).or_default());

constexpr auto kToolDef =
    json::record<ToolDef>("struct ToolDef", json::field("name", &ToolDef::name),
                          json::field("description", &ToolDef::description),
                          json::field("parameters", &ToolDef::parameters));

constexpr auto kWebHit = json::record<WebHit>(
    "struct WebHit", json::field("title", &WebHit::title), json::field("url", &WebHit::url),
    json::field("snippet", &WebHit::snippet).or_default());

}  // namespace

VOK_JSON_CODEC_FROM(Usage, kUsage)
VOK_JSON_CODEC_FROM(ToolDef, kToolDef)
VOK_JSON_CODEC_FROM(WebHit, kWebHit)

std::vector<WebHit> hits_from(const nlohmann::ordered_json& results, std::size_t limit) {
  std::vector<WebHit> out;
  if (!results.is_array()) return out;
  for (const auto& element : results) {
    if (out.size() >= limit) break;
    auto hit = json::from_value<WebHit>(element);
    if (!hit) continue;
    if (!hit->url.starts_with("http://") && !hit->url.starts_with("https://")) continue;
    out.push_back(std::move(*hit));
  }
  return out;
}

}  // namespace vok_model
