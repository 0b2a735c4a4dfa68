// Canvas layouts: their codecs, their check and their store reads (see layout.hpp, records.hpp).
#include "vok_orchestrate/automation/layout.hpp"

#include <cmath>
#include <limits>

#include "stored.hpp"
#include "vok_core/json/record.hpp"
#include "vok_orchestrate/automation/closed.hpp"
#include "vok_orchestrate/automation/definition.hpp"
#include "vok_orchestrate/automation/records.hpp"
#include "vok_orchestrate/automation/revision.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;

namespace {

constexpr std::size_t kMaxPositions = 8;
constexpr double kCanvasEdge = 100'000;

bool on_canvas(double v) {
  // The edges are included: 100000 and -100000 pass, 100000.5 does not. NaN and the infinities are
  // refused.
  return std::isfinite(v) && std::fabs(v) <= kCanvasEdge;
}

Result<Layout> stored_layout(vok_store::records::RecordTransaction& tx,
                             std::string_view automation) {
  auto stored = VOK_TRY(detail::get<Layout>(tx, kLayoutKind, automation));
  // An automation whose canvas was never saved reads as a default Layout. Its version is therefore
  // the one the first save has to expect.
  return stored ? std::move(*stored) : Layout{};
}

}  // namespace

VOK_JSON_CODEC_FROM(Position, records::kPosition)
VOK_JSON_CODEC_FROM(Layout, records::kLayout)

vok_core::Expected<void, std::string> Layout::validate(const Revision& revision) const {
  const auto refused = [] {
    return std::unexpected(
        std::string("canvas positions must name existing steps and stay within the canvas"));
  };
  // Checked first, so the nested search below runs for at most eight positions.
  if (positions.size() > kMaxPositions) return refused();
  for (const auto& [id, at] : positions) {
    bool named = false;
    // A position whose id matches no step refuses the whole layout. The reverse is allowed: a step
    // may have no position.
    for (const Step& step : revision.draft.steps) named = named || step.id == id;
    if (!named || !on_canvas(at.x) || !on_canvas(at.y)) return refused();
  }
  return {};
}

Result<Layout> load_layout(vok_store::records::RecordTransaction& tx, std::string_view automation) {
  // The definition is read only to tell two cases apart: an unknown automation is refused, while a
  // known one without a layout gets the default.
  if (!VOK_TRY(read_definition(tx, automation)))
    return std::unexpected(OrchError::not_allowed("the automation is unavailable"));
  return stored_layout(tx, automation);
}

Result<Layout> save_layout(vok_store::records::RecordTransaction& tx, std::string_view automation,
                           std::uint64_t expected, Layout layout) {
  const auto definition = VOK_TRY(read_definition(tx, automation));
  if (!definition) return std::unexpected(OrchError::not_allowed("the automation is unavailable"));
  const Layout stored = VOK_TRY(stored_layout(tx, automation));
  // Optimistic check against lost moves. If two editors load version 4 and the first saves,
  // version 5 is stored; the second still expects 4 and is refused.
  if (stored.version != expected)
    return std::unexpected(
        OrchError::not_allowed("the canvas changed; reload before moving its steps"));
  // Positions are checked against the steps of the definition's current revision, read in the same
  // transaction as the layout.
  const Revision revision = VOK_TRY(read_revision(tx, automation, definition->revision));
  if (auto valid = layout.validate(revision); !valid)
    return std::unexpected(OrchError::not_allowed(std::move(valid).error()));
  // Must come before the addition below, since the largest value plus one would wrap to 0.
  if (expected == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(OrchError::not_allowed("the layout version limit was reached"));
  // Replaces whatever version the caller's layout carried. The returned layout holds the new
  // number, which is what the next save must expect.
  layout.version = expected + 1;
  VOK_TRY(detail::put(tx, kLayoutKind, automation, layout));
  return layout;
}

}  // namespace vok_orchestrate::automation
