// What the application hands every window to call back: the builders of the status view's
// sections, and what to do when the project changes or a link is to be opened.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "vok_core/project.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_turn/report/report_fwd.hpp"

namespace vok_interact::interaction {

// Report blocks of one section of the status view, from the facade and the current project.
// A class of its own (rather than an alias) so that the controller's header can name it
// without the callable's library.
struct SectionBuilder : std::function<std::vector<vok_turn::report::Block>(
                            const vok_sdk::Vok&, const vok_core::Project&)> {
  using function::function;
};
using ProjectChanged = std::function<void(const vok_core::Project&)>;
using UrlOpener = std::function<void(std::string_view)>;

}  // namespace vok_interact::interaction
