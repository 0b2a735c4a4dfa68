// What a new conversation is made for (sessions.hpp), a record of its own so that the rows'
// codecs below the sections take it too.
//
// The conversations of an automation run (its own, its steps' and its children's) are bound
// by `work_item` to the run's work item, which names the run for good: none of them is ever
// the person's own chat. The store keeps that mark beside the record for as long as the
// record stays bound to the same item (a write that binds it to another item or to none
// drops the mark, which nothing sets again), and `chats_page` passes over marked rows without
// reading them.
#pragma once

#include <cstdint>

namespace vok_store {

enum class SessionMark : std::uint8_t { none, automation_run };

}  // namespace vok_store
