// The sign-in port over the tracker (see sign_in.hpp).
#include "vok_desktop/ui/sign_in.hpp"
#include "vok_server/sign_in.hpp"

#include <limits>

#include "vok_model/authorization/tracker.hpp"

namespace vok_desktop::ui {

namespace auth = vok_model::authorization;
using vok_server::SignInError;
using vok_server::SignInOwner;
using vok_server::SignInProgram;
using vok_server::SignInResult;
using vok_server::serve::ProviderAttemptView;
using vok_server::serve::ProviderState;

namespace {

// Puts the authorization tracker behind the server's SignInPort. A call's program is turned into
// the tracker's Cli value, its owner is spread into route, device and listener ids, and the
// tracker's answer comes back through the mapping functions, which turn its states, phases and
// errors into the server's own types. The adapter stores no sign-in state besides the tracker it
// owns, so an answer reflects what the tracker reports at that call. Callers see only the port
// interface, which they get from sign_in_port.
vok_model::cli::Cli cli_of(SignInProgram program) {
  // Any program other than codex becomes Claude, so a program added to the enum goes to Claude
  // until this test is extended.
  return program == SignInProgram::codex ? vok_model::cli::Cli::Codex : vok_model::cli::Cli::Claude;
}

ProviderState state_of(auth::ConnectionStatus status) {
  switch (status) {
    case auth::ConnectionStatus::Ready:
      return ProviderState::connected;
    case auth::ConnectionStatus::NeedsAuthorization:
      return ProviderState::needs_sign_in;
    case auth::ConnectionStatus::Authorizing:
      return ProviderState::signing_in;
    case auth::ConnectionStatus::Unavailable:
      // Leaves the switch for the shared return below, which also covers a value outside the
      // listed statuses.
      break;
  }
  return ProviderState::unavailable;
}

SignInError error_of(const auth::AuthorizationError& error) {
  using From = auth::AuthorizationError::Kind;
  using To = SignInError::Kind;
  // Starts at failed, so a kind that no case matches still reaches the caller as an error.
  To kind = To::failed;
  switch (error.kind()) {
    case From::InvalidRequest:
      kind = To::invalid_request;
      break;
    case From::InvalidCode:
      kind = To::invalid_code;
      break;
    case From::Missing:
      kind = To::missing;
      break;
    case From::InProgress:
      kind = To::in_progress;
      break;
    case From::CodeUsed:
      kind = To::code_used;
      break;
    case From::AlreadyConnected:
      kind = To::already_connected;
      break;
    case From::Unavailable:
      kind = To::unavailable;
      break;
    case From::Capacity:
      kind = To::capacity;
      break;
    case From::Failed:
      kind = To::failed;
      break;
  }
  // Only a capacity error carries the tracker's retry time; other kinds answer 0.
  return SignInError{kind, kind == To::capacity ? error.retry_after() : 0};
}

vok_server::serve::AttemptState attempt_state_of(auth::AttemptPhase phase) {
  using vok_server::serve::AttemptState;
  switch (phase) {
    case auth::AttemptPhase::WaitingForCode:
      return AttemptState::waiting_for_code;
    case auth::AttemptPhase::WaitingForBrowser:
      return AttemptState::waiting_for_browser;
    case auth::AttemptPhase::Verifying:
      return AttemptState::verifying;
    case auth::AttemptPhase::Ready:
      return AttemptState::ready;
    case auth::AttemptPhase::Failed:
      return AttemptState::failed;
    case auth::AttemptPhase::Cancelled:
      return AttemptState::cancelled;
    case auth::AttemptPhase::Expired:
      // Expired shares the return below with any value outside the listed phases.
      break;
  }
  return AttemptState::expired;
}

SignInResult<ProviderAttemptView> view_of(const auth::AuthResult<auth::AttemptView>& view) {
  // Tested first because the fields below may be read only when the result holds a view.
  if (!view) return std::unexpected(error_of(view.error()));
  // An expiry past what the signed seconds hold stays out of range for the answer.
  constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The minimum is taken while the value is still unsigned, before the cast: an expiry of 2^63
  // becomes 2^63 - 1 instead of turning negative, and smaller values pass unchanged.
  return ProviderAttemptView{view->id,
                             view->connection,
                             view->display,
                             view->authorization_url,
                             view->user_code,
                             attempt_state_of(view->phase),
                             static_cast<std::int64_t>(std::min(view->expires_at, kMost))};
}

class TrackerPort final : public vok_server::SignInPort {
 public:
  explicit TrackerPort(auth::ClaudeAuthorization tracker) : tracker_(std::move(tracker)) {}

  ProviderState state(SignInProgram program) override {
    return state_of(tracker_.connection_for(cli_of(program)));
  }
  SignInResult<ProviderState> disconnect(SignInProgram program) override {
    if (auto done = tracker_.disconnect_for(cli_of(program)); !done)
      return std::unexpected(error_of(done.error()));
    // Asks the tracker again after the disconnect instead of assuming a state, so the caller gets
    // whatever the tracker reports now.
    return state(program);
  }
  SignInResult<ProviderAttemptView> begin(SignInProgram program, const SignInOwner& owner,
                                          std::string_view request_id) override {
    // Names a program because no attempt exists yet; attempt, cancel and submit pass an attempt id
    // instead. The owner's ids go in the order route, device, listener in all four calls.
    return view_of(tracker_.begin_for(owner.route_id, owner.device_id, owner.listener_id,
                                      cli_of(program), request_id));
  }
  SignInResult<ProviderAttemptView> attempt(const SignInOwner& owner,
                                            std::string_view id) override {
    return view_of(tracker_.attempt(owner.route_id, owner.device_id, owner.listener_id, id));
  }
  SignInResult<ProviderAttemptView> cancel(const SignInOwner& owner, std::string_view id) override {
    return view_of(tracker_.cancel(owner.route_id, owner.device_id, owner.listener_id, id));
  }
  SignInResult<ProviderAttemptView> submit(const SignInOwner& owner, std::string_view id,
                                           std::string_view code) override {
    return view_of(tracker_.submit(owner.route_id, owner.device_id, owner.listener_id, id, code));
  }
  void cancel_listener(std::string_view listener_id) override {
    tracker_.cancel_listener(listener_id);
  }
  void cancel_if_owner_revoked(std::string_view listener_id,
                               const std::function<bool(std::string_view)>& device_known) override {
    // The callback is handed on as it is; this adapter never calls it.
    tracker_.cancel_if_owner_revoked(listener_id, device_known);
  }

 private:
  // Moved in by the constructor and destroyed with the port.
  auth::ClaudeAuthorization tracker_;
};

}  // namespace

// TrackerPort is local to this file, so other code gets one through here. Ownership is shared: the
// tracker inside lives until the last holder of the port lets go.
std::shared_ptr<vok_server::SignInPort> sign_in_port(auth::ClaudeAuthorization tracker) {
  return std::make_shared<TrackerPort>(std::move(tracker));
}

}  // namespace vok_desktop::ui
