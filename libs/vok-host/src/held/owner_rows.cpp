// The holding side of a chat placed here from another computer, for its resources: the rows
// "chat_resource" (one resource operation under the chat's own authority) and
// "chat_forget_resources" (the chat lets go of its resource subscriptions). The operations run
// in the resource router as calls from another computer, so what only a person at this
// computer may use is refused there.
#include <array>

#include "../conversations.hpp"
#include "../feature_rows.hpp"
#include "../params.hpp"
#include "../resource/call.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/resource.hpp"
#include "vok_core/resource_operation.hpp"
#include "vok_host/answers.hpp"

namespace vok_host {

struct ChatResourceParams {
  std::string session;
  Value ref;
  Value operation;
};

namespace {

constexpr auto kChatResourceParams =
    params::record<ChatResourceParams>(params::field("session", &ChatResourceParams::session),
                                       params::field("ref", &ChatResourceParams::ref),
                                       params::field("operation", &ChatResourceParams::operation));

Result<Value> chat_resource(const Context& x, const ChatResourceParams& p,
                            const vok_os::sync::CancelToken& cancel) {
  auto ref = vok_core::json::from_value<vok_core::resource::ResourceRef>(p.ref);
  if (!ref) return fail(ref.error().message());
  if (ref->location.session != p.session) return fail("the resource belongs to another chat");
  auto op = vok_core::json::from_value<vok_core::resource::ResourceOperation>(p.operation);
  if (!op) return fail(op.error().message());
  if (!vok_core::resource::accepts(op->kind, ref->kind))
    return fail(vok_core::resource::not_valid_for(op->kind, ref->kind));
  const resource::KindRow& row = resource::row_of(op->kind);
  if (!row.handler) return fail("resource operations are not available in this program yet");
  resource::Call entered = VOK_TRY(resource::enter(
      x, std::move(*ref), op->kind, std::move(*op->input), true, "chat:" + p.session));
  // Only the owner's other computers reach the chat family.
  entered.by_owner = true;
  return row.handler(x, entered, cancel);
}

struct Forgotten {
  bool forgotten = true;
};
constexpr auto kForgotten =
    answers::record<Forgotten>(vok_core::json::field("forgotten", &Forgotten::forgotten));

Result<Value> chat_forget_resources(const Context& x, const ChatResourceParams& p,
                                    const vok_os::sync::CancelToken&) {
  x.resources().subscribers().remove_session(p.session);
  return answers::of(kForgotten, Forgotten{});
}

}  // namespace

std::span<const rows::Row> held_owner_rows() {
  static constexpr auto kRows = std::to_array<rows::Row>({
      rows::row("chat_resource").owner().by(params::reads<kChatResourceParams, &chat_resource>),
      rows::row("chat_forget_resources")
          .owner()
          .by(params::reads<kChatResourceParams, &chat_forget_resources>)
          .returns(answers::shape<kForgotten>),
  });
  return kRows;
}

}  // namespace vok_host
