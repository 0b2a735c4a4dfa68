// The JSON of the model's state; see provider.hpp.
#include "vok_transcribe/provider.hpp"

#include "vok_core/json/record.hpp"

namespace vok_transcribe {

namespace {

namespace json = vok_core::json;

// The hyphen in "not-installed" differs from the enumerator's underscore, so the words cannot be
// derived from the names.
constexpr auto kStatusWords = json::vocabulary<Status>({
    {"not-installed", Status::not_installed},
    {"downloading", Status::downloading},
    {"ready", Status::ready},
    {"failed", Status::failed},
});

// A ready state, whose counts are unset, is written as {"status":"ready"} alone.
constexpr auto kState =
    json::record<State>("struct State", json::field("status", &State::status),
                        json::field("downloaded", &State::downloaded).optional(),
                        json::field("total", &State::total).optional());

}  // namespace

// These back the codecs declared in the header, keeping both tables private here.
VOK_JSON_CODEC_FROM(Status, kStatusWords)
VOK_JSON_CODEC_FROM(State, kState)

}  // namespace vok_transcribe
