// Breakpoints: their codec.
#include "vok_design/model/breakpoint.hpp"

#include "model/read_forms.hpp"

namespace vok_design::model {

namespace json = vok_core::json;

namespace {

// The table maps members only; whether a layout's numbers are in range is a separate test, made by
// layout() on a Layout and not during reading.
constexpr auto kBreakpointTable = json::record<Breakpoint>(
    "struct Breakpoint", detail::kClosed, json::field("min_width", &Breakpoint::min_width),
    json::field("width", &Breakpoint::width), json::field("height", &Breakpoint::height),
    json::field("layout", &Breakpoint::layout), json::field("visible", &Breakpoint::visible));

}  // namespace

VOK_JSON_CODEC_FROM(Breakpoint, kBreakpointTable)

}  // namespace vok_design::model
