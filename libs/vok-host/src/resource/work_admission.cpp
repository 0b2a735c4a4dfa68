// Work admission through the router: a client's request admitted once per request key under
// the origin "manual" (new work, or a follow-up of an admitted execution), the receipt a
// request earned, and admitted work started. Admitted work of the default chat agent has no
// task: its turn is started here, on the conversation its receipt names, as a turn the person
// started in that chat.
#include <utility>

#include "conversations.hpp"
#include "resource/orchestrated.hpp"
#include "resource/work_kinds.hpp"
#include "roles.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_host/answers.hpp"
#include "vok_orchestrate/general/lifecycle.hpp"

namespace vok_host::resource {

namespace {

using vok_orchestrate::admission::WorkReceipt;
using vok_orchestrate::admission::WorkTarget;

Result<Value> work_receipt_json(const WorkReceipt& receipt) {
  return answers::json_of(receipt);
}

template <class T>
Result<T> read_work_input(const Value& value) {
  auto read = vok_core::json::from_value<T>(value);
  if (!read) return fail(read.error().message());
  return std::move(*read);
}

// General work still pending: its turn started on its conversation, unless one runs there.
Status start_general_work(const Context& x, const Roles& roles, const WorkReceipt& receipt,
                          const CancelToken& cancel) {
  SharedConv conv =
      VOK_TRY(x.conversations.chat_conv(receipt.conversation, std::nullopt, true, cancel));
  if (conv->is_running()) return fail("this conversation is already working");
  auto pictures = roles.admission().general_pictures(receipt.id);
  if (!pictures) return fail(pictures.error().message());
  auto input = roles.admission().general_input(receipt.id);
  if (!input) return fail(input.error().message());
  return x.conversations.turns().start_with(
      conv, std::move(*input), true,
      Attachments{.images = std::move(pictures->paths), .pictures = std::move(pictures->pictures)});
}

}  // namespace

Result<Value> work_admit_kind(const Context& x, const Call& call, const WorkAdmitInput& input,
                              const CancelToken& cancel) {
  const Roles roles(VOK_TRY(resource_orchestrator(x, call, cancel)));
  const WorkTarget target = VOK_TRY(read_work_input<WorkTarget>(input.target));
  const vok_orchestrate::spec::TaskSpec task =
      VOK_TRY(read_work_input<vok_orchestrate::spec::TaskSpec>(input.task));
  // Only a string names the execution followed up, even an empty one.
  const std::optional<std::string>& followup = input.receipt;
  const std::string& request = input.request_id;
  auto admitted =
      roles.admission().admit(target, task, kWorkOrigin, request,
                              followup ? std::optional<std::string_view>(*followup) : std::nullopt);
  if (!admitted) return fail(admitted.error().message());
  return work_receipt_json(*admitted);
}

Result<Value> work_receipt_kind(const Context& x, const Call& call, const WorkRequestInput& input,
                                const CancelToken& cancel) {
  const Roles roles(VOK_TRY(resource_orchestrator(x, call, cancel)));
  auto found = roles.admission().receipt(kWorkOrigin, input.request_id);
  if (!found) return fail(found.error().message());
  if (!*found) return Value();
  return work_receipt_json(**found);
}

Result<Value> work_execute_kind(const Context& x, const Call& call, const WorkExecuteInput& input,
                                const CancelToken& cancel) {
  const Roles roles(VOK_TRY(resource_orchestrator(x, call, cancel)));
  auto found = roles.admission().receipt_by_id(input.receipt);
  if (!found) return fail(found.error().message());
  if (!*found) return fail("the admitted work is unavailable");
  const WorkReceipt& receipt = **found;
  if (receipt.task) {
    auto started = roles.admission().execute(receipt.id);
    if (!started) return fail(started.error().message());
    return work_receipt_json(*started);
  }
  auto state = roles.admission().general_state(receipt.id);
  if (!state) return fail(state.error().message());
  // Work that left the pending state was started already: a repeat starts nothing.
  if (*state == vok_orchestrate::general::GeneralWorkState::Pending)
    VOK_TRY(start_general_work(x, roles, receipt, cancel));
  return work_receipt_json(receipt);
}

}  // namespace vok_host::resource
