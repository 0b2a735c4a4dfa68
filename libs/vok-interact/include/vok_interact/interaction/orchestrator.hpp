// What the interaction core needs of an orchestrator: the interface, its roles and the factory
// of the orchestrator component (vok_orchestrate/orchestrator.hpp), named here in the
// interaction layer's namespace. This layer only holds the handles, carries the events and calls
// the operations; an orchestrator's errors (`OrchError`) convert into the layer's own
// `InteractError` by their text.
#pragma once

#include "vok_orchestrate/orchestrator.hpp"

namespace vok_interact::interaction {

using vok_orchestrate::ApprovalDecision;
using vok_orchestrate::BoardRole;
using vok_orchestrate::ChatMessage;
using vok_orchestrate::ChatTurn;
using vok_orchestrate::GeneralWorkRole;
using vok_orchestrate::GeneralWorkStart;
using vok_orchestrate::GeneralWorkState;
using vok_orchestrate::Orchestrator;
using vok_orchestrate::OrchestratorFactory;
using vok_orchestrate::OrchEvent;
using vok_orchestrate::OrchEvents;
using vok_orchestrate::ReportsRole;
using vok_orchestrate::SchedulesRole;
using vok_orchestrate::SharedOrchestrator;
using vok_orchestrate::TaskQuestion;
using vok_orchestrate::TeamRole;
using vok_orchestrate::ThreadsRole;
using vok_orchestrate::ToolsRole;
using vok_orchestrate::WorkReceipt;

}  // namespace vok_interact::interaction
