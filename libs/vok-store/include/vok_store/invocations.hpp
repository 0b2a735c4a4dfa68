// Unsettled invocations (running, or awaiting approval) as read for crash recovery.
//
// An ObservedInvocation is the row's project, the parsed record and the row's JSON text
// byte for byte. The text is the guard of the interrupt: the row is failed only while it
// still holds exactly this text.
//
// Recovery settles every such row it can read; a row it cannot (its JSON does not read
// as an invocation, or names another id than its row) is reported with its project, id and
// error and left as it is, so one damaged row never keeps the others running for ever.
#pragma once

#include <string>
#include <vector>

#include "vok_core/invocation.hpp"
#include "vok_store/error.hpp"

namespace vok_store {

struct ObservedInvocation {
  std::string project_id;
  vok_core::Invocation invocation;
  std::string json;
};

// A running row recovery cannot settle.
struct UnreadableInvocation {
  std::string project_id;
  std::string id;
  StoreError error;
};

// The result of Store::list_running_invocations_for_recovery.
struct RunningInvocations {
  std::vector<ObservedInvocation> readable;
  std::vector<UnreadableInvocation> unreadable;
};

}  // namespace vok_store
