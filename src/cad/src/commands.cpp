// Sandboxed CAD commands (commands.hpp).
#include "vok_cad/commands.hpp"

#include <string>
#include <vector>

#include "vok_cad/process/call_filter.hpp"
#include "vok_cad/process/sandbox.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_os/dirs.hpp"

namespace vok_cad {

// Runs one Python program text under the pinned FreeCAD inside a bubblewrap sandbox, around a
// stage folder the caller supplies, and returns what it printed. The stage path is resolved first,
// then FreeCAD and bubblewrap are looked up, so a missing piece ends the call before anything
// starts. A non-zero exit becomes an error built from the trimmed stderr.
Result<std::string> contained(const Pins& pins, std::string_view program,
                              const std::filesystem::path& stage,
                              const vok_os::sync::CancelToken& cancel) {
  auto canonical = vok_os::dirs::canonicalize(stage);
  if (!canonical) return std::unexpected(Error(canonical.error()));
  const auto freecad = VOK_TRY(pinned_program(pins));
  const auto bwrap = VOK_TRY(process::bubblewrap());
  const std::string where = canonical->string();
  // HOME, TMPDIR and MPLCONFIGDIR all lead to the stage, so home, temporary and Matplotlib files
  // land there.
  process::Env env = {{"HOME", where},
                      {"TMPDIR", where},
                      {"PATH", "/usr/bin:/bin"},
                      {"PYTHONUNBUFFERED", "1"},
                      {"PYTHONDONTWRITEBYTECODE", "1"},
                      {"MPLCONFIGDIR", where},
                      {"MPL_IGNORE_SYSTEM_FONTS", "1"},
                      {"OPENBLAS_NUM_THREADS", "1"}};
  const std::vector<std::string> args = {"-c", std::string(program)};
  // The CAD program may not start processes, make hard links or change modes or owners.
  const auto filter = VOK_TRY(process::contained_call_filter());
  const auto spec =
      process::confined(bwrap, {.stage = *canonical, .readable = {}, .call_filter = true}, freecad,
                        args, std::move(env), std::chrono::seconds(300));
  // The filter is passed by pointer and must outlive this call; the spec was built with
  // call_filter set to match it.
  auto run = VOK_TRY(process::run_on(*canonical, spec, kContainedLimits, cancel, &filter));
  if (run.code != 0)
    return std::unexpected(
        Error("CAD output not changed: " + std::string(vok_core::text::trim_ascii(run.stderr))));
  return run.stdout;
}

}  // namespace vok_cad
