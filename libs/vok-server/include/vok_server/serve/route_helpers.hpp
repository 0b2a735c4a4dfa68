// Pure helpers of the client routes: a device's identities derived from its access token,
// the pairing answer, recognition of parameterised paths, the provider sign-in views, and
// safe names and content types for result downloads. No state, no files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vok_protocol/provider.hpp"
#include "vok_server/error.hpp"
#include "vok_server/sign_in_records.hpp"

namespace vok_server::serve {

// The device id: lower-case hexadecimal SHA-256 of the token's bytes (64 characters).
std::string client_device_id(std::string_view token);
// The mutation epoch: lower-case hexadecimal SHA-256 of a fixed 25-byte label, one zero byte
// and the token's bytes. It changes only when the token does.
std::string client_mutation_epoch(std::string_view token);

// The PairResponse of an issued credential as compact JSON: deviceId and mutationEpoch of
// the token, the token itself, its expiry as RFC 3339 in UTC (a fraction only when the
// milliseconds are not zero) and nextMutationCounter "1". An expiry after the last
// millisecond of the year 9999 is an error.
ServerResult<std::string> client_pair_response(std::string_view token, std::uint64_t expires_ms);

// The only paths a client-listener connection may use: "/health", "/client/bootstrap",
// and everything under "/client/v1/" and "/webhooks/v1/".
bool client_listener_path(std::string_view path);
// "/client/v1/chats/<chat>/results/<result>": (chat, result), both non-empty without "/",
// split at the first "/results/"; not decoded.
std::optional<std::pair<std::string, std::string>> client_result_path(std::string_view path);
// "/client/v1/agents/<project>/<agent>/conversations": both parts percent-decoded, the project
// 1 to 128 bytes and the agent 1 to 64 bytes, only ASCII letters, digits, ".", "-" and "_".
std::optional<std::pair<std::string, std::string>> client_agent_conversations_path(
    std::string_view path);
// "/client/v1/connections/<provider>".
std::optional<std::string> provider_connection_path(std::string_view path);
// "/client/v1/connections/<provider>/authorizations".
std::optional<std::string> provider_authorization_begin_path(std::string_view path);
// "/client/v1/authorizations/<attempt>".
std::optional<std::string> provider_authorization_attempt_path(std::string_view path);
// "/client/v1/authorizations/<attempt>/code".
std::optional<std::string> provider_authorization_code_path(std::string_view path);

// "claude" / "Claude subscription", or for codex "codex" / "ChatGPT subscription (Codex)",
// with the state's text and sentence.
vok_protocol::ProviderConnectionSummary provider_connection(bool codex, ProviderState state);

// The attempt for the client; an expiry below 0 or after 253402300799 is an error.
ServerResult<vok_protocol::ProviderAuthorizationAttempt> provider_attempt(
    const ProviderAttemptView& view);

// A download name that keeps only ASCII letters, digits, " ", ".", "-" and "_" (at most 120),
// trimmed of "." and " " at both ends; "result" when nothing is left.
std::string safe_download_name(std::string_view name);
// The content type of a result file: by the extension of `name` (ASCII case ignored), else by
// the result's kind ("text", "source", "json"), else "application/octet-stream".
std::string_view client_result_mime(std::string_view kind, std::string_view name);

}  // namespace vok_server::serve
