// A running invocation as read for crash recovery: the row's project, the parsed record and
// the row's JSON text byte for byte. The text is the guard of the interrupt: the row is
// failed only while it still holds exactly this text.
#pragma once

#include <string>

#include "vok_core/invocation.hpp"

namespace vok_store {

struct ObservedInvocation {
  std::string project_id;
  vok_core::Invocation invocation;
  std::string json;
};

}  // namespace vok_store
