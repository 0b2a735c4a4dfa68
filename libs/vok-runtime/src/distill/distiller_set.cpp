// The distiller set's default and the VOK_WHOLE_RESULT_TOKENS setting.
#include "vok_os/env.hpp"
#include "vok_runtime/distill/distiller.hpp"

namespace vok_runtime::distill {

std::uint32_t whole_below_from(const vok_os::env::Vars& vars) {
  return vars.unsigned_var<std::uint32_t>("VOK_WHOLE_RESULT_TOKENS").value_or(0);
}

DistillerSet DistillerSet::defaults() {
  DistillerSet set;
  set.whole_below = whole_below_from(vok_os::env::Vars::process());
  return set;
}

}  // namespace vok_runtime::distill
