// "automation_preview_inputs": the inputs a webhook body would start an automation's revision
// with, checked by the orchestrator against the revision the page shows ("expected"). The
// body the inputs make ({"inputs": …} as compact JSON) is held to what a webhook delivery may
// carry before anything else is read.
#include <array>

#include "resource/call.hpp"
#include "resource/orchestrated.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_host/answers.hpp"
#include "vok_orchestrate/automation/input_value.hpp"
#include "vok_orchestrate/automation/preview.hpp"
#include "vok_orchestrate/orchestrator.hpp"

namespace vok_host::resource {

namespace {

// The most a webhook delivery's body may hold.
constexpr std::size_t kWebhookBodyBytes = 65536;

Result<Value> automation_preview_inputs_kind(const Context& x, const Call& call,
                                             const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  Value body = Value::object();
  body["inputs"] = param(call.input, "inputs");
  if (body.dump(-1, ' ', false, Value::error_handler_t::replace).size() > kWebhookBodyBytes)
    return fail("the webhook body exceeds 64 KiB");
  const std::string automation = text_param(call.input, "automation");
  const std::optional<std::uint64_t> expected = unsigned_param(call.input, "expected");
  if (!expected) return fail("which revision?");
  auto inputs = vok_core::json::from_value<vok_orchestrate::automation::Inputs>(body["inputs"]);
  if (!inputs) return fail(inputs.error().message());
  auto preview = o->webhooks().preview_webhook_inputs(automation, *expected, *inputs);
  if (!preview) return fail(preview.error().message());
  return answers::json_of(*preview);
}

}  // namespace

std::span<const KindRow> input_rows() {
  // A preview changes nothing: a paired device may ask for it, as for the automations it sees.
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::AutomationPreviewInputs).device().by(&automation_preview_inputs_kind),
  });
  return kRows;
}

}  // namespace vok_host::resource
