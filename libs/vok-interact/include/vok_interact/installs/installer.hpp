// The installer approver: in front of a conversation's approver when the application has the
// install service. It turns two requests into a question about installing a missing
// developer tool of the install catalog, and passes every other request on unchanged:
//
//   "acquire_capability" whose need the catalog knows: a missing tool with an install command
//       asks "Install {label} so VOK can {says}. It runs this on your computer, and you can
//       watch it in Processes:" and, on the next line after two blanks, the command exactly as
//       it will run (the card shows it whole); allow once or deny. A tool already there, or
//       one without a usable way to install it, is allowed once without asking.
//   "process.start" of a program that is missing but installable: the same question first
//       (as an "acquire_capability" for the tool, asked each time); "Not now" denies the start;
//       "Install" runs the install (watched in Processes) and, once the program is there, asks
//       about the command itself; when the install did not make it available, allows once and
//       lets the start say why.
//
// Install questions are answered allow once or deny only, so no grant is ever kept for an
// install. Stateless; may be asked from several threads at once.
#pragma once

#include <memory>

#include "vok_proc/install/installs.hpp"
#include "vok_runtime/approval/approver.hpp"

namespace vok_interact::installs {

class Installer final : public vok_runtime::approval::Approver {
 public:
  Installer(std::shared_ptr<vok_runtime::approval::Approver> inner,
            std::shared_ptr<vok_proc::install::Installs> installs)
      : inner_(std::move(inner)), installs_(std::move(installs)) {}

  std::optional<vok_runtime::approval::ApprovalDecision> decide(
      const vok_runtime::approval::ApprovalRequest& request,
      const vok_os::sync::CancelToken& cancel) override;

 private:
  // Asks the person whether to install `tool` with `command`: allow once or deny (none when
  // the wait was cancelled).
  std::optional<bool> ask_install(const vok_runtime::approval::ApprovalRequest& request,
                                  const vok_proc::install::Tool& tool, const std::string& command,
                                  const vok_os::sync::CancelToken& cancel);

  std::shared_ptr<vok_runtime::approval::Approver> inner_;
  std::shared_ptr<vok_proc::install::Installs> installs_;
};

}  // namespace vok_interact::installs
