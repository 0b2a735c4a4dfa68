// One immediate store transaction on the core's project, for the General work sources.
#pragma once

#include <utility>

#include "vok_orchestrate/core/inner.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::general::detail {

template <class F>
auto transact(const core::Inner& core, F&& body) {
  return core.store().records().transact(core.project(), std::forward<F>(body));
}

}  // namespace vok_orchestrate::general::detail
