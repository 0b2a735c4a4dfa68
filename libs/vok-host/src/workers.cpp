// "worker_offers": the external agent programs this runtime offers and how far each is set
// up, from the catalog the host was given (`HostSetup::workers`); without one, the empty list.
// "worker_setup": the set-up step the person chose on an offer ("spec", "action"), checked by
// the catalog ("this runtime offers no agent programs" without one, "that agent program is not
// offered here", the catalog's own refusals: the offer's state changed, it is ready already),
// then run in a Terminal of the chat's project that the chat reaches by its id alone
// (resource/setup_terminals.hpp), answered as the Terminal opened with its "ref".
#include <array>
#include <cstdint>
#include <optional>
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
#include "vok_host/answers.hpp"
#include "vok_host/setup.hpp"
#include "vok_orchestrate/core/worker.hpp"
#include "vok_orchestrate/core/worker_records.hpp"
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

// The set-up step chosen on an offer, and the Terminal's size (80 by 24 without one).
struct SetupParams {
  std::string spec;
  std::string action;
  std::optional<std::uint64_t> cols;
  std::optional<std::uint64_t> rows;
};
constexpr auto kSetupParams = params::record<SetupParams>(
    params::field("spec", &SetupParams::spec), params::field("action", &SetupParams::action),
    params::field("cols", &SetupParams::cols), params::field("rows", &SetupParams::rows));

// The set-up of the chat `session`: one Terminal per agent program, which a second chat asking
// for it attaches to while it runs.
Result<Value> open_worker_setup(const Context& ctx, const std::string& session,
                                const SetupParams& params) {
  if (!ctx.setup().workers) return fail("this runtime offers no agent programs");
  auto setup = ctx.setup().workers->setup(params.spec, params.action);
  if (!setup) return fail(setup.error().message());
  if (!*setup) return fail("that agent program is not offered here");
  vok_orchestrate::core::worker::WorkerSetup& run = **setup;
  const auto size = [](const std::optional<std::uint64_t>& n, std::uint64_t otherwise) {
    return static_cast<std::uint16_t>(params::clamped(n, otherwise));
  };
  std::filesystem::path folder = run.folder;
  if (folder.empty())
    folder = vok_os::dirs::home().value_or(std::filesystem::temp_directory_path());
  return resource::open_program_setup(
      ctx, session, params.spec,
      terminal::ProgramSpec{
          .cwd = std::move(folder),
          .subscriber = {},
          .argv = std::move(run.command),
          .env = std::move(run.env),
          .size = {.cols = size(params.cols, 80), .rows = size(params.rows, 24)},
          .clear_env = run.isolated,
      });
}

// "worker_setup": for the window's chat.
Result<Value> worker_setup(const Context& ctx, const SetupParams& params,
                           const vok_os::sync::CancelToken&) {
  return open_worker_setup(ctx, ctx.conversations.session_id(), params);
}

// "chat_worker_setup": the same for the chat "session" names (a chat placed here by another
// computer asks through it); a call that names none is the stored chat's refusal, after the
// catalog's.
struct ChatSetupParams {
  std::string session;
  std::string spec;
  std::string action;
  std::optional<std::uint64_t> cols;
  std::optional<std::uint64_t> rows;
};
constexpr auto kChatSetupParams = params::record<ChatSetupParams>(
    params::field("session", &ChatSetupParams::session),
    params::field("spec", &ChatSetupParams::spec),
    params::field("action", &ChatSetupParams::action),
    params::field("cols", &ChatSetupParams::cols), params::field("rows", &ChatSetupParams::rows));

Result<Value> chat_worker_setup(const Context& ctx, const ChatSetupParams& params,
                                const vok_os::sync::CancelToken&) {
  return open_worker_setup(
      ctx, params.session,
      SetupParams{
          .spec = params.spec, .action = params.action, .cols = params.cols, .rows = params.rows});
}

// An offer as the page reads it: its state by its text, its models and its set-up step as
// records of their own.
constexpr auto kOfferPageTypes = std::to_array<answers::PageType>({
    {.member = "state", .type = "string"},
    {.member = "models", .type = "WorkerModel[]"},
    {.member = "action", .type = "WorkerAction"},
});

}  // namespace

std::span<const rows::PageRecord> worker_records() {
  namespace records = vok_orchestrate::core::worker::records;
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"WorkerOffer", answers::typed_record_shape<records::kWorkerOffer, kOfferPageTypes>},
      {"WorkerModel", answers::record_shape<records::kWorkerModel>},
      {"WorkerAction", answers::record_shape<records::kWorkerAction>},
  });
  return kRecords;
}

std::span<const rows::Row> worker_rows() {
  static constexpr auto kRows = std::to_array<rows::Row>({
      rows::row("worker_offers")
          .owner()
          .held(rows::Relay::shown_plain)
          .by(params::none(&worker_offers))
          .returns_page("WorkerOffer[]"),
      rows::row("worker_setup")
          .owner()
          .held(rows::Relay::shown_whole)
          .by(params::reads<kSetupParams, &worker_setup>)
          .returns_page("TerminalOpened"),
      rows::row("chat_worker_setup")
          .owner()
          .refused_when_held()
          .by(params::reads<kChatSetupParams, &chat_worker_setup>)
          .returns_page("TerminalOpened"),
  });
  return kRows;
}

}  // namespace vok_host
