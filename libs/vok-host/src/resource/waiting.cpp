// The operation kinds this program does not serve yet: each says who may call it, and
// answers "resource operations are not available in this program yet" (its row has no
// handler). A kind that comes moves its row to its feature's file.
//
// Scopes, as for the host's methods: a paired device reads what the page shows and drives
// the chats and the team (views, agents, tasks, work, schedules, the board, artifacts,
// focus); Terminals (a shell with the person's rights), the project's folder, automations'
// activation and webhooks, an agent's folder, installs and removals, pictures of this
// computer, actions, feature extensions and the browser are the owner's.
#include <array>

#include "resource/call.hpp"

namespace vok_host::resource {

std::span<const KindRow> waiting_rows() {
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::AutomationPreview).device(),
      kind_row(OperationKind::AutomationRevoke).owner(),
      kind_row(OperationKind::AutomationSave).owner(),
      kind_row(OperationKind::AutomationLayout).owner(),
      kind_row(OperationKind::AutomationPrepare).owner(),
      kind_row(OperationKind::AutomationActivate).owner(),
      kind_row(OperationKind::AutomationPause).owner(),
      kind_row(OperationKind::AutomationValidate).device(),
  });
  return kRows;
}

}  // namespace vok_host::resource
