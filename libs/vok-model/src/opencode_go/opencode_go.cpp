// The OpenCode Go adapter: supported models, binding a conversation to its session value,
// the per-call chat-completions adapter and the rewriting of its errors.
#include "vok_model/opencode_go/opencode_go.hpp"

#include <algorithm>
#include <array>

#include "opencode_go/session.hpp"
#include "text_util.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/version.hpp"
#include "vok_model/opencode_go/model_list.hpp"

namespace vok_model::opencode_go {

namespace {

// Serves supported models by passing each call to a newly built chat-completions adapter. A
// conversation must be bound first: for_conversation returns a copy that holds the session value,
// and transport refuses to work without one. transport returns the adapter together with its key,
// because complete and complete_streaming need that key to strike it from error texts through
// redact.
constexpr const auto& kModels = kSupported;
constexpr std::string_view kRedacted = "[redacted]";

}  // namespace

ProviderError failure(std::string message) {
  return ProviderError::api("opencode-go", std::move(message));
}

// The same conversation always gives the same value, and the identifier itself is not sent, only
// its hash. Changing the prefix or the order of the updates would give existing conversations new
// session values.
std::string session_value(std::string_view conversation_id) {
  vok_core::hash::Blake3 h;
  static constexpr char kDomain[] = "vok-conversation-v1";
  h.update(kDomain, sizeof kDomain);  // the 19 characters and the terminating zero byte
  h.update(conversation_id);
  return h.finalize_hex();
}

Result<OpenCodeGo> OpenCodeGo::create(OpenCodeGoOptions options) {
  // The name must equal a listed one exactly, including case.
  if (std::find(kModels.begin(), kModels.end(), options.model) == kModels.end())
    return std::unexpected(
        failure("This OpenCode Go model is not supported. Choose a listed model."));
  OpenCodeGo p;
  p.model_ = std::move(options.model);
  p.base_ = std::move(options.base);
  p.account_ = std::move(options.account);
  p.key_ = std::move(options.key);
  p.config_ = options.http;
  p.client_ = p.config_.client();
  return p;
}

Result<SharedProvider> OpenCodeGo::for_conversation(std::string_view conversation_id) const {
  if (conversation_id.empty())
    return std::unexpected(failure("OpenCode Go needs a nonempty conversation identifier."));
  std::string value = session_value(conversation_id);
  for (char c : value)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
      return std::unexpected(failure("Could not encode the conversation identifier."));
  // Binds a copy and leaves this object unchanged, so one provider can serve several conversations
  // side by side.
  auto bound = std::make_shared<OpenCodeGo>(*this);
  bound->session_ = std::move(value);
  return SharedProvider(std::move(bound));
}

Result<std::pair<openai::OpenAi, std::string>> OpenCodeGo::transport() const {
  if (!session_)
    return std::unexpected(failure(
        "OpenCode Go needs a conversation. Use ask_session, ask, or harness_for_conversation."));
  std::string key;
  // An account takes precedence over the key_ callback. The key is looked up on every call, so a
  // changed key is used from the next call on; an unset callback and one that returns nothing both
  // end as a missing credential.
  if (account_) {
    key = VOK_TRY(accounts::key(*account_));
  } else {
    auto k = key_ ? key_() : std::nullopt;
    if (!k) return std::unexpected(ProviderError::missing_credential("OPENCODE_GO_API_KEY"));
    key = std::move(*k);
  }
  // The key is copied into the adapter rather than moved, because the same text is also returned
  // to the caller. With redact set, a 402 or 410 stays a Status error, which the redact function
  // below can rewrite.
  openai::OpenAi a = openai::OpenAi::create({
      .base = base_,
      .model = model_,
      .key = key,
      .name = "opencode-go",
      .headers = {{"user-agent", std::string("vok/").append(vok_core::kVersion)},
                  {"x-opencode-session", *session_}},
      .http = config_,
      .redact = true,
      .client = client_,
  });
  return std::pair{std::move(a), std::move(key)};
}

ProviderError redact(ProviderError error, std::string_view key) {
  auto fix = [&](std::string& provider, std::string& detail) {
    provider = "opencode-go";
    // With the key "abc", the detail "bad key abc" becomes "bad key [redacted]". An empty key is
    // skipped, as it gives nothing to search for.
    if (!key.empty()) detail = text::replace_all(detail, key, kRedacted);
  };
  // A reference into error, so the changes made through fix are part of the returned value. Kinds
  // not named below pass unchanged, so a new kind that carries a detail text needs its own branch.
  auto& k = error.kind();
  if (auto* e = std::get_if<ProviderError::Api>(&k))
    fix(e->provider, e->detail);
  else if (auto* e = std::get_if<ProviderError::Status>(&k))
    fix(e->provider, e->detail);
  else if (auto* e = std::get_if<ProviderError::Overloaded>(&k))
    fix(e->provider, e->detail);
  else if (auto* e = std::get_if<ProviderError::Malformed>(&k))
    fix(e->provider, e->detail);
  else if (auto* e = std::get_if<ProviderError::Refused>(&k))
    fix(e->provider, e->detail);
  return error;
}

Result<Completion> OpenCodeGo::complete(std::string_view system, std::span<const Message> messages,
                                        std::span<const ToolDef> tools,
                                        const CancelToken& cancel) const {
  auto [adapter, key] = VOK_TRY(transport());
  auto done = adapter.complete(system, messages, tools, cancel);
  // Only errors are rewritten; a successful Completion is returned as the adapter made it.
  if (!done) return std::unexpected(redact(std::move(done).error(), key));
  return done;
}

Result<Completion> OpenCodeGo::complete_streaming(std::string_view system,
                                                  std::span<const Message> messages,
                                                  std::span<const ToolDef> tools,
                                                  const OnText& on_text,
                                                  const CancelToken& cancel) const {
  auto [adapter, key] = VOK_TRY(transport());
  auto done = adapter.complete_streaming(system, messages, tools, on_text, cancel);
  // This covers the returned error only; text already passed to on_text during the stream has not
  // gone through redact.
  if (!done) return std::unexpected(redact(std::move(done).error(), key));
  return done;
}

}  // namespace vok_model::opencode_go
