// Opening the host over the window's first conversation.
#pragma once

#include <memory>

#include "vok_host/host.hpp"
#include "vok_host/setup.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_turn/approval/channel.hpp"

namespace vok_host {

// Opens the host over the window's first conversation, whose approver sends into `approvals`
// (made by ChannelApprover::channel before the conversation was opened). Refreshes the
// window's picture and starts the approval forwarder.
std::shared_ptr<Host> open_host(vok_interact::interaction::Interaction first,
                                vok_turn::approval::ApprovalReceiver approvals,
                                HostSetup setup = {});

}  // namespace vok_host
