// The approver a conversation's session asks: the one it was given (the chat's channel
// approver for conversations the page drives), behind the installer approver when the
// application has project processes (their install catalog), behind the turn-on-computer
// approver when it has a switched computer service, and behind the capability connector when
// it has connections, the outermost. Requests reach the given approver after each of them has
// passed them on. The connector opens its sign-in pages with `opener` when one is given (the
// application's own way to open a link), else in the system browser.
#pragma once

#include <memory>

#include "vok_interact/interaction/callbacks.hpp"
#include "vok_runtime/approval/approver.hpp"
#include "vok_sdk/vok.hpp"

namespace vok_interact::interaction {

std::shared_ptr<vok_runtime::approval::Approver> session_approver(
    const vok_sdk::Vok& vok, std::shared_ptr<vok_runtime::approval::Approver> given,
    std::shared_ptr<const UrlOpener> opener = nullptr);

}  // namespace vok_interact::interaction
