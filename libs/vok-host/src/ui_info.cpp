// The JSON form of the page description (ui_info.hpp).
#include "vok_host/ui_info.hpp"

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"

namespace vok_host {

namespace json = vok_core::json;

// The one table pairs each theme with its word, and the codec made from it below is what puts a
// Theme into JSON as text.
constexpr auto kThemeWords = json::vocabulary<Theme>({
    {"light", Theme::light},
    {"dark", Theme::dark},
    {"system", Theme::system},
});
VOK_JSON_CODEC_FROM(Theme, kThemeWords)

// A suggestion is written as the pair [title, prompt].
json::Status json_write(json::Writer& w, const Suggestion& v) {
  VOK_TRY(w.begin_array());
  VOK_TRY(json::Codec<std::string>::write(w, v.title));
  VOK_TRY(json::Codec<std::string>::write(w, v.prompt));
  return w.end_array();
}

// Undoes json_write for the pair. The kind is checked before the count, so an object or a text is
// reported as a wrong type and an array of one or three elements as a wrong length.
json::Status json_read(const json::In& in, Suggestion& out) {
  constexpr std::string_view kExpected = "an array of two texts";
  if (in.kind() != json::Kind::array) return std::unexpected(json::invalid_type(in, kExpected));
  if (in.count() != 2) return std::unexpected(json::invalid_length(in.count(), kExpected));
  std::size_t i = 0;
  return in.each([&](const json::In& e) -> json::Status {
    // The counter is read before it is raised: element 0 fills the title, element 1 the prompt. If
    // the prompt is not a text the read fails with the title already replaced.
    return json::Codec<std::string>::read(e, i++ == 0 ? out.title : out.prompt);
  });
}

constexpr auto kWelcomeRecord = json::record<Welcome>(
    "struct Welcome", json::field("title", &Welcome::title),
    json::field("subtitle", &Welcome::subtitle), json::field("suggestions", &Welcome::suggestions));
VOK_JSON_CODEC_FROM(Welcome, kWelcomeRecord)

constexpr auto kUiInfoRecord = json::record<UiInfo>(
    "struct UiInfo", json::field("accent", &UiInfo::accent), json::field("theme", &UiInfo::theme),
    json::field("logo", &UiInfo::logo), json::field("welcome", &UiInfo::welcome),
    json::field("scripts", &UiInfo::scripts), json::field("styles", &UiInfo::styles));
VOK_JSON_CODEC_FROM(UiInfo, kUiInfoRecord)

}  // namespace vok_host
