// Running a CAD program: the pinned FreeCAD with the program text in the sandbox (no
// network, no writes outside the stage, the system folders read-only) under the runner's
// quotas (run_on.hpp): 300 s, 120 s of CPU, 2 GiB, 128 entries and 64 MiB in the stage,
// 32 MiB per file. The program's results are what it leaves in the stage.
//
// The environment is exactly HOME, TMPDIR and MPLCONFIGDIR (the canonical stage), PATH
// "/usr/bin:/bin", PYTHONUNBUFFERED, PYTHONDONTWRITEBYTECODE, MPL_IGNORE_SYSTEM_FONTS and
// OPENBLAS_NUM_THREADS. A non-zero exit fails with "CAD output not changed: " and the trimmed
// standard error; a runner failure is passed on unchanged.
#pragma once

#include <filesystem>
#include <string_view>

#include "vok_cad/error.hpp"
#include "vok_cad/pins.hpp"
#include "vok_cad/process/run_on.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_cad {

// The limits of a contained CAD run.
inline constexpr process::Limits kContainedLimits{.cpu_seconds = 120,
                                                  .memory_bytes = 2ull << 30,
                                                  .max_files = 128,
                                                  .max_bytes = 64ull << 20,
                                                  .max_file_bytes = 32ull << 20};

// Runs `program` in `stage` (see above); its standard output on success.
Result<std::string> contained(const Pins& pins, std::string_view program,
                              const std::filesystem::path& stage,
                              const vok_os::sync::CancelToken& cancel);

}  // namespace vok_cad
