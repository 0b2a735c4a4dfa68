// The mail tool "mail": sends one plain-text email from the person's Google account
// (`mail.send`, mutate: the approval gate asks first). It cannot read mail. The message is
// built here (`message`): "To:", "Cc:" when there are copies, "Subject:" (one RFC 2047
// "=?UTF-8?B?…?=" word when it is not ASCII), MIME-Version, a UTF-8 text/plain base64 body in
// lines of 76; no From, Date or Message-ID (Gmail adds them). The whole goes base64url
// without padding as {"raw"} to "{base}/users/me/messages/send", the base being the
// connections' override for "google.mail", else Gmail's "https://gmail.googleapis.com/gmail/v1".
// Headers cannot be broken into: addresses and the subject refuse line breaks, the body is
// base64.
//
// Input: `to` (at least one address), `cc`, `subject` (one line, may be empty), `body`.
// Answer: {"sent": true, "id", "to", "subject"}.
#pragma once

#include "vok_services/google/ctx.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_services::google {

class Mail final : public vok_tools::Adapter {
 public:
  explicit Mail(Ctx ctx) : ctx_(std::move(ctx)) {}

  std::string name() override { return "mail"; }
  std::vector<vok_tools::ActionDescriptor> actions() override;
  vok_tools::ActionList action_list() override;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;

  vok_tools::Result<vok_tools::Value> send(const vok_tools::Value& input,
                                           const vok_os::sync::CancelToken& cancel) const;

 private:
  Ctx ctx_;
};

}  // namespace vok_services::google
