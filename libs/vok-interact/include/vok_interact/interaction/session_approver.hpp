// The approver a conversation's session asks: the one it was given (the chat's channel
// approver for conversations the page drives), behind the installer approver when the
// application has project processes (their install catalog), behind the turn-on-computer
// approver when it has a switched computer service, and behind the capability connector when
// it has connections, the outermost. Requests reach the given approver after each of them has
// passed them on.
#pragma once

#include <memory>

#include "vok_runtime/approval/approver.hpp"
#include "vok_sdk/vok.hpp"

namespace vok_interact::interaction {

std::shared_ptr<vok_runtime::approval::Approver> session_approver(
    const vok_sdk::Vok& vok, std::shared_ptr<vok_runtime::approval::Approver> given);

}  // namespace vok_interact::interaction
