// "worker_offers": the external agent programs this runtime offers and how far each is set
// up, from the catalog the host was given (`HostSetup::workers`); without one, the empty list.
// "worker_setup": the set-up step the person chose on an offer ("spec", "action"), checked by
// the catalog ("this runtime offers no agent programs" without one, "that agent program is not
// offered here", the catalog's own refusals: the offer's state changed, it is ready already),
// then run in a Terminal of the chat's project that the chat reaches by its id alone
// (resource/setup_terminals.hpp), answered as the Terminal opened with its "ref".
#include <array>
#include <string>
#include <string_view>

#include "context.hpp"
#include "conversations.hpp"
#include "feature_rows.hpp"
#include "params.hpp"
#include "resource/family.hpp"
#include "resource/setup_terminals.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_host/setup.hpp"
#include "vok_orchestrate/core/worker.hpp"
#include "vok_os/dirs.hpp"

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
  vok_orchestrate::core::worker::WorkerSetup& run = **setup;
  if (run.command.empty()) return fail("that agent program has no set-up command");
  const auto size = [&](std::string_view key, std::uint64_t otherwise) {
    std::optional<std::uint64_t> n;
    if (params.is_object())
      if (const auto it = params.find(key);
          it != params.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
        n = it->get<std::uint64_t>();
    return static_cast<std::uint16_t>(params::clamped(n, otherwise));
  };
  std::filesystem::path folder = run.folder;
  if (folder.empty())
    folder = vok_os::dirs::home().value_or(std::filesystem::temp_directory_path());
  return resource::open_setup_terminal(
      ctx, ctx.conversations.session_id(),
      terminal::ProgramSpec{
          .cwd = std::move(folder),
          .subscriber = {},
          .argv = std::move(run.command),
          .env = std::move(run.env),
          .size = {.cols = size("cols", 80), .rows = size("rows", 24)},
          .clear_env = run.isolated,
      },
      resource::SetupReach::sharer);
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
