// "places": where this window can send an agent. This computer under its fixed label, then
// every runtime of the person's other computers that it follows (names ascending, with the
// state of its link). Adding a computer is the computers service's, which this program does
// not hold, so "can_add" is false and no place says it opens project Terminals.
#include <array>
#include <string_view>

#include "conversations.hpp"
#include "feature_rows.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_host/answers.hpp"
#include "vok_interact/links/links.hpp"

namespace vok_host {

namespace {

namespace links = vok_interact::links;

struct Places {
  std::string here;
  Value places;
  bool can_add = false;
};
constexpr auto kPlaces = answers::record<Places>(
    vok_core::json::field("here", &Places::here), vok_core::json::field("places", &Places::places),
    vok_core::json::field("can_add", &Places::can_add));
constexpr auto kPlacesPageTypes = std::to_array<answers::PageType>({
    {"places", "Place[]"},
});

constexpr std::string_view kThisComputerLabel = "This Mac";

std::string_view link_state_text(links::State state) {
  switch (state) {
    case links::State::Starting:
      return "starting";
    case links::State::Ok:
      return "ok";
    case links::State::Down:
      return "down";
    case links::State::Refused:
      return "refused";
    case links::State::TooOld:
      return "too_old";
  }
  return "down";
}

Result<Value> places_method(const Context& x, const Value&, const vok_os::sync::CancelToken&) {
  Value entries = Value::array();
  for (const links::Shown& shown : x.followed_links().shown())
    entries.push_back(Value{
        {"name", shown.id}, {"state", link_state_text(shown.state)}, {"project_terminal", false}});
  return answers::of(kPlaces,
                     Places{.here = std::string(kThisComputerLabel), .places = std::move(entries)});
}

}  // namespace

std::span<const rows::Row> place_rows() {
  static constexpr auto kRows = std::to_array<rows::Row>({
      // Answered here whatever chat the window shows: the places are this computer's view.
      rows::row("places")
          .device()
          .local()
          .by(&places_method)
          .returns(answers::typed_shape<kPlaces, kPlacesPageTypes>),
  });
  return kRows;
}

}  // namespace vok_host
