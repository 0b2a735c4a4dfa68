// The point adapter's actions that reach past proposals: installing a built-in font into the
// project's asset store, inspecting a design for HTML export, and exporting it as an offline
// HTML artifact exactly once per export identity. None of them changes a design.
#pragma once

#include "run/run_steps.hpp"
#include "source/retry.hpp"
#include "vok_design/atomic/project_lock.hpp"

namespace vok_design_tools::detail {

vok_tools::Result<vok_tools::ActionOutput> prepare_font(const DesignSource& design,
                                                        const Opened& run, const Value& input,
                                                        const vok_tools::RunCtx& ctx);
vok_tools::Result<vok_tools::ActionOutput> inspect_html_export(const Opened& run,
                                                               const Value& input);
vok_tools::Result<vok_tools::ActionOutput> export_html(const Opened& run, const Value& input,
                                                       const vok_tools::RunCtx& ctx);

// The export lease key of an export identity.
std::string export_lease_key(std::string_view export_id);
// Takes the lease of `key`, asking again every 10 ms while another run holds it: "Export was
// stopped" once the turn is no longer active (checked before every attempt), "Export is busy;
// retry" when it is still held 10 s after the first attempt.
vok_design::Result<vok_design::atomic::ProjectLock> wait_for_export_lease(
    const CoreSource& source, vok_tools::CommitFence& fence, std::string_view key,
    const Pause& pause);

}  // namespace vok_design_tools::detail
