// The installer approver (see installer.hpp).
#include "vok_interact/installs/installer.hpp"

#include <fmt/format.h>

#include "vok_core/json/value.hpp"
#include "vok_proc/shell.hpp"

namespace vok_interact::installs {

using vok_runtime::approval::ApprovalDecision;
using vok_runtime::approval::ApprovalRequest;

namespace {

// The input must be present, as it is dereferenced unchecked. A missing or non-text member reads
// as empty text.
std::string text_member(const ApprovalRequest& request, std::string_view key) {
  const auto& input = *request.input;
  if (!input.is_object()) return {};
  auto it = input.find(key);
  return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// No value means the inner approver gave no answer, which callers pass on as it is. Any answer
// other than Deny counts as yes.
std::optional<bool> Installer::ask_install(const ApprovalRequest& request,
                                           const vok_proc::install::Tool& tool,
                                           const std::string& command,
                                           const vok_os::sync::CancelToken& cancel) {
  // Works on a copy, so the caller's request keeps its own summary and preview.
  ApprovalRequest asked = request;
  asked.summary = fmt::format(
      "Install {} so VOK can {}. It runs this on your computer, and you can watch it in "
      "Processes:\n  {}",
      tool.label, tool.says, command);
  asked.preview = fmt::format("Install {}", tool.label);
  const auto answer = inner_->decide(asked, cancel);
  if (!answer) return std::nullopt;
  return *answer != ApprovalDecision::Deny;
}

std::optional<ApprovalDecision> Installer::decide(const ApprovalRequest& request,
                                                  const vok_os::sync::CancelToken& cancel) {
  if (request.action == "acquire_capability") {
    const auto plan = installs_->plan(text_member(request, "need"));
    if (!plan) return inner_->decide(request, cancel);
    // There is nothing to ask about when the tool is already there or no way to install it is
    // known.
    if (plan->installed || !plan->way) return ApprovalDecision::AllowOnce;
    const auto yes = ask_install(request, plan->tool, *plan->way, cancel);
    if (!yes) return std::nullopt;
    return *yes ? ApprovalDecision::AllowOnce : ApprovalDecision::Deny;
  }
  if (request.action != "process.start") return inner_->decide(request, cancel);

  const std::string command = text_member(request, "command");
  const auto plan = installs_->plan_for_command(command);
  if (!plan || plan->installed || !plan->way) return inner_->decide(request, cancel);
  // The install is put as a request of its own, with the tool's id as the need. ask_each_time
  // marks it as a question to ask anew, apart from the one about the command.
  ApprovalRequest install = request;
  install.action = "acquire_capability";
  install.input = vok_core::json::Value{{"need", plan->tool.id}};
  install.ask_each_time = true;
  const auto yes = ask_install(install, plan->tool, *plan->way, cancel);
  if (!yes) return std::nullopt;
  // Refusing the install also refuses the command that needs the tool.
  if (!*yes) return ApprovalDecision::Deny;
  // The outcome shows in the plan read again, and in what the process service records.
  (void)installs_->acquire(plan->tool.id, true, cancel);
  if (cancel.cancelled()) return std::nullopt;
  // A yes to the install does not answer for the command: once the tool is there, the original
  // request still goes to the inner approver.
  const auto after = installs_->plan(plan->tool.id);
  if (after && after->installed) return inner_->decide(request, cancel);
  return ApprovalDecision::AllowOnce;
}

}  // namespace vok_interact::installs
