// "worker_offers": the external agent programs this runtime offers and how far each is set
// up, from the catalog the host was given (`HostSetup::workers`); without one, the empty list.
#include <array>

#include "conversations.hpp"
#include "feature_rows.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/core/worker.hpp"

namespace vok_host {

namespace {

Result<Value> worker_offers(const Context& ctx, const Value&, const vok_os::sync::CancelToken&) {
  Value list = Value::array();
  if (!ctx.setup().workers) return list;
  for (const auto& offer : ctx.setup().workers->offers()) {
    auto written = vok_core::json::to_value(offer, vok_core::json::InvalidUtf8::replace);
    if (!written) return fail(written.error().message());
    list.push_back(std::move(*written));
  }
  return list;
}

}  // namespace

std::span<const rows::Row> worker_rows() {
  static constexpr auto kRows = std::to_array<rows::Row>({
      rows::row("worker_offers").owner().chat_scoped().by(&worker_offers),
  });
  return kRows;
}

}  // namespace vok_host
