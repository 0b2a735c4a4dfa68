// "worker_offers": the external agent programs this runtime offers and how far each is set
// up, from the catalog the host was given (`HostSetup::workers`); without one, the empty list.
// "worker_setup": the set-up step the person chose on an offer ("spec", "action"), checked by
// the catalog ("this runtime offers no agent programs" without one, "that agent program is not
// offered here", the catalog's own refusals: the offer's state changed, it is ready already);
// the set-up Terminal that would run it is not opened by this program yet.
#include <array>
#include <string>
#include <string_view>

#include "context.hpp"
#include "feature_rows.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_host/setup.hpp"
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

std::string text_of(const Value& params, std::string_view key) {
  if (!params.is_object()) return {};
  const auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<Value> worker_setup(const Context& ctx, const Value& params,
                           const vok_os::sync::CancelToken&) {
  if (!ctx.setup().workers) return fail("this runtime offers no agent programs");
  auto setup = ctx.setup().workers->setup(text_of(params, "spec"), text_of(params, "action"));
  if (!setup) return fail(setup.error().message());
  if (!*setup) return fail("that agent program is not offered here");
  return fail("`worker_setup` is not available in this program yet");
}

}  // namespace

std::span<const rows::Row> worker_rows() {
  static constexpr auto kRows = std::to_array<rows::Row>({
      rows::row("worker_offers")
          .owner()
          .chat_scoped()
          .by(&worker_offers)
          .returns_page("WorkerOffer[]"),
      rows::row("worker_setup")
          .owner()
          .chat_scoped()
          .by(&worker_setup)
          .returns_page("TerminalOpened"),
  });
  return kRows;
}

}  // namespace vok_host
