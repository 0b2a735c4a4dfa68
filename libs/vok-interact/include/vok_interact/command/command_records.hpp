// The field table of a command's reply (command.hpp), for whoever declares its JSON shape (the
// host's answer records) beside the codec that writes it. Include it from sources: it brings
// in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_interact/command/command.hpp"

namespace vok_interact::command::records {

inline constexpr auto kReply =
    vok_core::json::record<Reply>("struct Reply", vok_core::json::field("report", &Reply::report),
                                  vok_core::json::field("effect", &Reply::effect).optional());

}  // namespace vok_interact::command::records
