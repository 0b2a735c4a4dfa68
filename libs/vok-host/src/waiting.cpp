// The rows of the names with no handler here: the relay's own methods, which carry a call to
// another computer, and the chat family's prefix. Each row says who may call it and what the
// relay does with it; called on this computer, each answers as an unknown method.
#include "waiting.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "copy/bring.hpp"
#include "models.hpp"
#include "params.hpp"
#include "vok_host/answers.hpp"

namespace vok_host::rows {

namespace {

// What the held route reads of the relay's own methods' params: the held chat ("session") or
// the computer ("place") a call goes to, and what it carries there.
struct PlaceParams {
  std::string session;
  std::string place;
  Value choices;
  bool big = false;
  std::string program;
  std::string step;
  std::optional<std::uint64_t> cols;
  std::optional<std::uint64_t> rows;
  std::string provider;
  std::string key;
};
constexpr auto kBringParams = params::record<PlaceParams>(
    params::field("session", &PlaceParams::session),
    params::field("choices", &PlaceParams::choices), params::field("big", &PlaceParams::big));
constexpr auto kChangesParams =
    params::record<PlaceParams>(params::field("session", &PlaceParams::session));
constexpr auto kSetupParams = params::record<PlaceParams>(
    params::field("program", &PlaceParams::program), params::field("step", &PlaceParams::step),
    params::field("cols", &PlaceParams::cols), params::field("rows", &PlaceParams::rows));
constexpr auto kKeyParams = params::record<PlaceParams>(
    params::field("place", &PlaceParams::place), params::field("provider", &PlaceParams::provider),
    params::field("key", &PlaceParams::key));
constexpr auto kModelsParams =
    params::record<PlaceParams>(params::field("place", &PlaceParams::place));

constexpr auto kWaitingRows = std::to_array<Row>({
    // the relay's own methods: no local handler. Those that carry a call to another computer
    // answer what that computer's row declares: "place_key" its "chat_key", "place_models" its
    // "chat_models", "place_setup" its "chat_setup"
    row("place_bring")
        .owner()
        .held(rows::Relay::place_bring)
        .unknown_here()
        .takes(&params::shape<kBringParams>)
        .returns(answers::typed_shape<copying::kPlaceBrought, copying::kPlaceBroughtTypes>),
    row("place_changes")
        .owner()
        .held(rows::Relay::place_changes)
        .unknown_here()
        .takes(&params::shape<kChangesParams>)
        .returns(answers::typed_shape<copying::kPlaceChanges, copying::kPlaceChangesTypes>),
    row("place_setup")
        .owner()
        .held(rows::Relay::setup)
        .unknown_here()
        .takes(&params::shape<kSetupParams>)
        .returns_page("TerminalOpened"),
    row("place_key")
        .owner()
        .held(rows::Relay::place_key)
        .unknown_here()
        .takes(&params::shape<kKeyParams>)
        .returns(answers::shape<models::kKeysSaved>),
    row("place_models")
        .owner()
        .held(rows::Relay::place_models)
        .unknown_here()
        .takes(&params::shape<kModelsParams>)
        .returns_page("Backend[]"),
    // the chat family's own names are rows of chat_methods.cpp and held/owner_rows.cpp. Any
    // other text of these families is unknown (the project copy's family is
    // copy/receiver.cpp's; the account family's, "chat_model_account", models.cpp's)
    row("chat_").owner().refused_when_held().prefix().unknown_here(),
});

}  // namespace

std::span<const Row> waiting() {
  return kWaitingRows;
}

}  // namespace vok_host::rows
