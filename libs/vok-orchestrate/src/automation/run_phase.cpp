// Run phases and owners (see run_phase.hpp).
#include "vok_orchestrate/automation/run_phase.hpp"

#include <unistd.h>

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/automation/records.hpp"
#include "vok_runtime/process/writer.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;

namespace {

// Names the phases of a run, sorts them into active and final ones, and ties a run to the process
// that owns it. An owner is recorded with own and later tested with is_live, possibly from another
// process.
constexpr auto kAutoRunPhase = json::vocabulary<RunPhase>({
    {"pending", RunPhase::pending},
    {"running", RunPhase::running},
    {"waiting_approval", RunPhase::waiting_approval},
    {"completed", RunPhase::completed},
    {"failed", RunPhase::failed},
    {"cancelled", RunPhase::cancelled},
    {"interrupted", RunPhase::interrupted},
});

}  // namespace

VOK_JSON_CODEC_FROM(RunPhase, kAutoRunPhase)
VOK_JSON_CODEC_FROM(RunOwner, records::kRunOwner)

bool is_active(RunPhase phase) {
  return phase == RunPhase::pending || phase == RunPhase::running ||
         phase == RunPhase::waiting_approval;
}

bool is_final(RunPhase phase) {
  // An interrupted run is neither final nor active, so one test is not the negation of the other.
  return phase == RunPhase::completed || phase == RunPhase::failed || phase == RunPhase::cancelled;
}

RunOwner RunOwner::own(std::string token) {
  // The start is kept beside the pid because the system reuses pids.
  return {.token = std::move(token),
          .pid = static_cast<std::uint32_t>(::getpid()),
          .pid_start = vok_runtime::process::own_start()};
}

bool RunOwner::is_live() const {
  return vok_runtime::process::writer_alive(pid, pid_start);
}

}  // namespace vok_orchestrate::automation
