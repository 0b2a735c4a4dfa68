// The capability connector (see connector.hpp).
#include "vok_interact/capabilities/connector.hpp"

#include "need.hpp"

#include <fmt/format.h>

#include "vok_core/json/value.hpp"
#include "vok_os/log.hpp"

namespace vok_interact::capabilities {

using vok_runtime::approval::ApprovalDecision;
using vok_runtime::approval::ApprovalRequest;

namespace {

constexpr std::string_view kConnectorTarget = "vok_interact::capabilities";

}  // namespace

std::optional<ApprovalDecision> Connector::decide(const ApprovalRequest& request,
                                                  const vok_os::sync::CancelToken& cancel) {
  // Other actions go to the inner approver unchanged; so do needs that match no capability in the
  // catalog, just below.
  if (request.action != "acquire_capability") return inner_->decide(request, cancel);
  const auto* capability = connections_.capability_for(need_of(request));
  if (!capability) return inner_->decide(request, cancel);
  // The account is already there, so the person is not asked again.
  if (connections_.account_for(*capability)) return ApprovalDecision::AllowOnce;
  const auto* provider = connections_.catalog().provider(capability->provider.value_or(""));
  const std::string provider_label = provider ? provider->label : std::string();

  // A copy, as the request is const. Only the wording changes; the inner approver sees the same
  // action and input.
  ApprovalRequest asked = request;
  asked.summary = fmt::format("Connect {0} so VOK can {1}. You sign in on {0}'s own page.",
                              provider_label, capability->says);
  asked.preview = fmt::format("Connect {}", capability->label);
  const auto answer = inner_->decide(asked, cancel);
  // No answer is passed on as no answer, not turned into a denial.
  if (!answer) return std::nullopt;
  if (*answer == ApprovalDecision::Deny) return ApprovalDecision::Deny;

  // The sign-in starts only after the person agreed.
  auto connecting = connections_.begin(capability->id);
  if (!connecting) {
    vok_os::log::warn(kConnectorTarget, fmt::format("{} not connected: {}", capability->label,
                                                    connecting.error().message()));
    return ApprovalDecision::Deny;
  }
  // A page that does not open does not end the sign-in; it is still awaited below.
  if (!opener_(connecting->url()))
    vok_os::log::warn(kConnectorTarget, fmt::format("open this page to connect {}: {}",
                                                    capability->label, connecting->url()));
  auto account = std::move(*connecting).finish(cancel);
  // Tested before the account, so a cancelled wait gives no decision instead of a denial, even if
  // the sign-in ended at the same moment.
  if (cancel.cancelled()) return std::nullopt;
  if (!account) {
    vok_os::log::warn(kConnectorTarget, fmt::format("{} not connected: {}", capability->label,
                                                    account.error().message()));
    return ApprovalDecision::Deny;
  }
  // A session or always answer also ends as AllowOnce, since it was given for this one connection.
  return ApprovalDecision::AllowOnce;
}

}  // namespace vok_interact::capabilities
