// The kinds that put an automation's grant in force, in the order the page uses them:
// "automation_prepare" (the current revision the person reviewed, `expected`, frozen into a
// grant stored for review; answers the `Activation` with its id and digest, after waiting on
// the orchestrator's model lanes), "automation_activate" (that grant by `activation` and
// `digest` put in force; answers the `Definition`), "automation_pause" (the automation and its
// schedule switched off; the `Definition`) and "automation_revoke" (a grant by `activation`
// and `digest` withdrawn; exactly {}). Preparing and activating a grant are the owner's: a grant
// decides what an automation may do unattended, so a device that put one in force would give
// itself authority that acts with nobody asked. Pausing and revoking only take authority away,
// and a paired device runs them too. The orchestrator decides everything; its refusals are
// answered with its words.
#include <array>

#include "resource/call.hpp"
#include "resource/kind_params.hpp"
#include "resource/orchestrated.hpp"
#include "vok_host/answers.hpp"
#include "vok_orchestrate/automation/activation.hpp"
#include "vok_orchestrate/automation/definition.hpp"
#include "vok_orchestrate/orchestrator.hpp"

namespace vok_host::resource {

namespace {

template <class T>
Result<T> activation_answer(vok_orchestrate::Result<T> got) {
  if (!got) return fail(got.error().message());
  return std::move(*got);
}

// The four kinds' input: the automation, the revision reviewed ("expected", for a grant
// prepared), and the grant by "activation" and "digest".
struct ActivationInput {
  std::string automation;
  std::optional<std::uint64_t> expected;
  std::string activation;
  std::string digest;
};
constexpr auto kActivationInput =
    params::record<ActivationInput>(params::field("automation", &ActivationInput::automation),
                                    params::field("expected", &ActivationInput::expected),
                                    params::field("activation", &ActivationInput::activation),
                                    params::field("digest", &ActivationInput::digest));

Result<Value> automation_prepare_kind(const Context& x, const Call& call,
                                      const ActivationInput& input, const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  if (!input.expected) return fail("which revision?");
  return answers::json_of(VOK_TRY(activation_answer(
      o->automations().prepare_activation(input.automation, *input.expected, cancel))));
}

Result<Value> automation_activate_kind(const Context& x, const Call& call,
                                       const ActivationInput& input, const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  return answers::json_of(VOK_TRY(activation_answer(
      o->automations().activate(input.automation, input.activation, input.digest))));
}

Result<Value> automation_pause_kind(const Context& x, const Call& call,
                                    const ActivationInput& input, const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  return answers::json_of(VOK_TRY(activation_answer(o->automations().pause(input.automation))));
}

Result<Value> automation_revoke_kind(const Context& x, const Call& call,
                                     const ActivationInput& input, const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  if (auto revoked = o->automations().revoke(input.activation, input.digest); !revoked)
    return fail(revoked.error().message());
  return Value::object();
}

}  // namespace

std::span<const KindRow> activation_rows() {
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::AutomationRevoke)
          .device()
          .by(inputs::reads<kActivationInput, &automation_revoke_kind>)
          .returns(answers::shape<answers::kDone>),
      kind_row(OperationKind::AutomationPrepare)
          .owner()
          .by(inputs::reads<kActivationInput, &automation_prepare_kind>)
          .returns_page("Activation"),
      kind_row(OperationKind::AutomationActivate)
          .owner()
          .by(inputs::reads<kActivationInput, &automation_activate_kind>)
          .returns_page("AutomationDefinition"),
      kind_row(OperationKind::AutomationPause)
          .device()
          .by(inputs::reads<kActivationInput, &automation_pause_kind>)
          .returns_page("AutomationDefinition"),
  });
  return kRows;
}

}  // namespace vok_host::resource
