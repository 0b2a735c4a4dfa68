// Bringing a project copy back from a place, internal to the component: the preview of what
// changed in the place's copy (with the paths changed on both sides and whether it is big),
// and the bring itself, which pulls the changes the person takes, settles them with the place
// and sends back the versions the person keeps here. A bring cut off after its pack was
// applied here resumes on the next call before anything new is planned.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vok_core/json/value_decl.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/copy/plan.hpp"
#include "vok_host/error.hpp"
#include "vok_host/rows.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_host {

struct Context;

namespace copying {

// What the preview answers: how many paths the place changed since the last settled copy and
// those changes, the paths changed on both sides, whether bringing them asks first, and the
// place's copy epoch (null when it has none).
struct PlaceChanges {
  std::uint64_t count = 0;
  copy::Changes changes;
  std::vector<std::string> both;
  bool too_big = false;
  vok_core::json::Value epoch;
};
inline constexpr auto kPlaceChanges =
    answers::record<PlaceChanges>(vok_core::json::field("count", &PlaceChanges::count),
                                  vok_core::json::field("changes", &PlaceChanges::changes),
                                  vok_core::json::field("both", &PlaceChanges::both),
                                  vok_core::json::field("too_big", &PlaceChanges::too_big),
                                  vok_core::json::field("epoch", &PlaceChanges::epoch));
inline constexpr auto kPlaceChangesTypes =
    std::to_array<answers::PageType>({{"changes", "CopyChanges"}, {"epoch", "number | null"}});
// {"count", "changes", "both", "too_big", "epoch"} (kPlaceChanges); changes nothing on either
// side.
Result<vok_core::json::Value> place_changes(const Context& x,
                                            const vok_interact::held::HeldChat& held);

// What a big bring asks the person to agree to: the bytes and the number of files it brings.
struct BringAsk {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};
inline constexpr auto kBringAsk =
    answers::record<BringAsk>(vok_core::json::field("bytes", &BringAsk::bytes),
                              vok_core::json::field("files", &BringAsk::files));

// What "new_session" on another computer answers while the project's first copy there is large
// and waits for the person's yes: the copy's ask (kBringAsk) and the computer's name. Asked
// again with "big", the chat is made and its summary answered.
struct NewChatAsk {
  vok_core::json::Value ask;
  std::string place;
};
inline constexpr auto kNewChatAsk =
    answers::record<NewChatAsk>(vok_core::json::field("ask", &NewChatAsk::ask),
                                vok_core::json::field("place", &NewChatAsk::place));
inline constexpr auto kNewChatAskTypes = std::to_array<answers::PageType>({{"ask", "BringAsk"}});

// What the bring answers: what it wrote and deleted here, the paths the pack could not apply
// ([path, why] pairs), the paths kept as this computer's and sent back and those that wait for
// a choice; or only "ask" (kBringAsk) for a big bring the person has not agreed to.
struct PlaceBrought {
  std::optional<std::vector<std::string>> written{};
  std::optional<std::vector<std::string>> deleted{};
  std::optional<vok_core::json::Value> refused{};
  std::optional<std::vector<std::string>> kept_mine{};
  std::optional<std::vector<std::string>> waiting{};
  std::optional<vok_core::json::Value> ask{};
};
inline constexpr auto kPlaceBrought = answers::record<PlaceBrought>(
    vok_core::json::field("written", &PlaceBrought::written).optional(),
    vok_core::json::field("deleted", &PlaceBrought::deleted).optional(),
    vok_core::json::field("refused", &PlaceBrought::refused).optional(),
    vok_core::json::field("kept_mine", &PlaceBrought::kept_mine).optional(),
    vok_core::json::field("waiting", &PlaceBrought::waiting).optional(),
    vok_core::json::field("ask", &PlaceBrought::ask).optional());
inline constexpr auto kPlaceBroughtTypes =
    std::to_array<answers::PageType>({{"refused", "[string, string][]"}, {"ask", "BringAsk"}});

// A path's choice where both sides changed: "theirs" takes the place's version, "mine"
// keeps this computer's and sends it back; a path without one waits.
using Choices = std::map<std::string, std::string, std::less<>>;
// Reads "choices" as a map of texts; anything else gives no choices.
Choices choices_of(const vok_core::json::Value& value);

// {"written", "deleted", "refused", "kept_mine", "waiting"}, or {"ask": {"bytes", "files"}}
// for a big bring the person has not agreed to (`big`) (kPlaceBrought). Holds the copy's "origin"
// lock. A new bring that ends hands `left_waiting` the number of paths that wait for a choice
// (a resumed one does not).
Result<vok_core::json::Value> place_bring(
    const Context& x, const vok_interact::held::HeldChat& held, const Choices& choices, bool big,
    const vok_os::sync::CancelToken& cancel,
    const std::function<void(std::size_t)>& left_waiting = {});

}  // namespace copying

}  // namespace vok_host
