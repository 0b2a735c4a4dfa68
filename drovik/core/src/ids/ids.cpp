// The identifier rules of sessions and agents.
#include "drovik_core/ids/ids.hpp"

namespace drovik_core::session {

namespace {

Result<void> check_id(std::string_view id, const char* message, const char* hint) {
  bool ok = !id.empty() && id.size() <= 64;
  for (const char c : id)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_');
  if (ok) return {};
  return std::unexpected(AdapterError(ErrorCode::invalid_args, message)
                             .with_suggestion(hint)
                             .with_delivery(DeliveryDisposition::not_delivered)
                             .with_retry(RetryDisposition::unsafe));
}

}  // namespace

Result<void> validate_session_id(std::string_view id) {
  return check_id(id, "Session id must be 1-64 chars using letters, numbers, '-' or '_'",
                  "Use a short filesystem-safe session id such as run_1 or agent-a.");
}

Result<void> validate_agent_id(std::string_view id) {
  return check_id(id, "Agent id must be 1-64 chars using letters, numbers, '-' or '_'",
                  "Use a stable filesystem-safe id such as agent-a.");
}

}  // namespace drovik_core::session
