// The automations' least forms at start-up: no run to continue, no report to deliver; see
// recovery.hpp.
#include "vok_orchestrate/automation/recovery.hpp"

namespace vok_orchestrate::automation {

Status recover_runs(core::Inner&) {
  return {};
}

Status deliver_reports(core::Inner&) {
  return {};
}

}  // namespace vok_orchestrate::automation
