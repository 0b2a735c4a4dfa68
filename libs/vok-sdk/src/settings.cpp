// The JSON form of the facade's Settings.
#include "vok_sdk/settings.hpp"

#include "vok_core/json/record.hpp"

namespace vok_sdk {

namespace {

namespace json = vok_core::json;

// A path as its text: written only when the text is valid UTF-8 (the writer refuses
// anything else), read back from any text.
struct PathText {
  static json::Status write(json::Writer& w, const std::filesystem::path& path) {
    return w.string(path.native());
  }
  static json::Status read(const json::In& in, std::filesystem::path& out) {
    std::string text;
    VOK_TRY(json::Codec<std::string>::read(in, text));
    out = std::filesystem::path(std::move(text));
    return {};
  }
};

constexpr auto kSettings = json::record<Settings>(
    "struct Settings", json::field("store_root", &Settings::store_root).with_codec<PathText>(),
    json::field("context_budget", &Settings::context_budget),
    json::field("max_steps", &Settings::max_steps).with_codec<json::Usize>(),
    json::field("planner", &Settings::planner), json::field("critic", &Settings::critic),
    json::field("allow_mutate", &Settings::allow_mutate));

}  // namespace

VOK_JSON_CODEC_FROM(Settings, kSettings)

}  // namespace vok_sdk
