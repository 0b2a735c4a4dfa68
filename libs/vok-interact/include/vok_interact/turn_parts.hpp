// The recorded turn's parts (vok_turn) under this layer's names: `vok_interact::labels` is
// `vok_turn::labels`, `vok_interact::trace` is `vok_turn::trace`, and so on for activity,
// approval, fmt, inspect, mode and report, so that the window's code and the code built over
// it reach them by either name.
#pragma once

namespace vok_turn {
namespace activity {}
namespace approval {}
namespace fmt {}
namespace inspect {}
namespace labels {}
namespace mode {}
namespace report {}
namespace trace {}
}  // namespace vok_turn

namespace vok_interact {
namespace activity = vok_turn::activity;
namespace approval = vok_turn::approval;
namespace fmt = vok_turn::fmt;
namespace inspect = vok_turn::inspect;
namespace labels = vok_turn::labels;
namespace mode = vok_turn::mode;
namespace report = vok_turn::report;
namespace trace = vok_turn::trace;
}  // namespace vok_interact
