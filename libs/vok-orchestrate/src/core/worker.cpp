// Worker specs and the program an agent's model names; see worker.hpp.
#include "vok_orchestrate/core/worker.hpp"

#include <fmt/format.h>

#include "vok_core/json/record.hpp"

#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/worker_records.hpp"

namespace vok_orchestrate::core {

namespace worker {

// Turns the model name of an agent into the external program that runs it, and defines the JSON
// codecs of the worker types. parse_spec splits at the first colon after the prefix:
// "agent:foo:bar:baz" gives worker "foo" and model "bar:baz", "agent:foo:" gives no model, and
// "agent:" is no spec. Owners::worker_for looks the parsed name up; a null result means the model
// names no worker, while a well-formed name that cannot be found is an error.
std::optional<Spec> parse_spec(std::string_view model) {
  constexpr std::string_view kPrefix = "agent:";
  if (model.size() < kPrefix.size() || !model.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = model.substr(kPrefix.size());
  const std::size_t colon = rest.find(':');
  const std::string_view name = rest.substr(0, colon);
  if (name.empty()) return std::nullopt;
  Spec spec{.worker = std::string(name), .model = std::nullopt};
  if (colon != std::string_view::npos && colon + 1 < rest.size())
    spec.model = std::string(rest.substr(colon + 1));
  return spec;
}

namespace {

namespace json = vok_core::json;

// The codec below uses these words for the states, so changing one changes the JSON form.
constexpr auto kWorkerStateWords = json::vocabulary<WorkerState>({
    {"ready", WorkerState::ready},
    {"missing", WorkerState::missing},
    {"connector_missing", WorkerState::connector_missing},
    {"signed_out", WorkerState::signed_out},
    {"needs_update", WorkerState::needs_update},
    {"timed_out", WorkerState::timed_out},
    {"unsupported", WorkerState::unsupported},
});

}  // namespace

VOK_JSON_CODEC_FROM(WorkerState, kWorkerStateWords)
VOK_JSON_CODEC_FROM(WorkerModel, records::kWorkerModel)
VOK_JSON_CODEC_FROM(WorkerAction, records::kWorkerAction)
VOK_JSON_CODEC_FROM(WorkerOffer, records::kWorkerOffer)

}  // namespace worker

Result<std::shared_ptr<worker::Worker>> Owners::worker_for(
    const std::optional<std::string>& model) const {
  if (!model) return nullptr;
  const auto spec = worker::parse_spec(*model);
  if (!spec) return nullptr;
  // Reads `spec` by reference, so it may be called only past the check above.
  const auto unknown = [&] {
    return std::unexpected(OrchError::not_allowed(
        fmt::format("`agent:{}` names nothing this app can run", spec->worker)));
  };
  if (!core_.workers_) return unknown();
  auto found = core_.workers_->worker(spec->worker);
  if (!found) return std::unexpected(OrchError::not_allowed(found.error().message()));
  // The look-up has two layers: its own failure keeps its message, while success with a null
  // worker means the name is unknown.
  if (!*found) return unknown();
  return std::move(*found);
}

}  // namespace vok_orchestrate::core
