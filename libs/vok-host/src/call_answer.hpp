// What one tool call's detail answers ("call_detail" of a chat turn, "task_call" of a task):
// the call as the trace shows it, its stored invocation (null when none was kept) and the
// trace's entries of that call, each written by its codec. Internal to the component.
#pragma once

#include <array>

#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
#include "vok_host/answers.hpp"

namespace vok_host {

struct CallAnswer {
  vok_core::json::Value call;
  vok_core::json::Value invocation;
  vok_core::json::Value entries;
};
inline constexpr auto kCallAnswer =
    answers::record<CallAnswer>(vok_core::json::field("call", &CallAnswer::call),
                                vok_core::json::field("invocation", &CallAnswer::invocation),
                                vok_core::json::field("entries", &CallAnswer::entries));
// The call and its entries as the page records "CallView" and "TraceEntry"; the invocation as
// the page reads it.
inline constexpr auto kCallAnswerTypes = std::to_array<answers::PageType>({
    {.member = "call", .type = "CallView"},
    {.member = "invocation", .type = "InvocationRecord | null"},
    {.member = "entries", .type = "TraceEntry[]"},
});

}  // namespace vok_host
