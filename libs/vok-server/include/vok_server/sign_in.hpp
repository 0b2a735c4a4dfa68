// What the client server asks of the runtime's subscription sign-ins: whether the claude and
// codex programs are signed in, signing one out, and the sign-in attempts a paired client
// runs from afar (begin, look, hand over a pasted code, cancel). The service itself lives
// with the model layer; the program composes an adapter over it, so this component never
// depends on it.
//
// An attempt belongs to four texts, all compared as opaque: the runtime's route id, the
// device id of the client that began it, the listener id of the server it was begun through,
// and its own id. Asking with any other of them finds nothing (`SignInError::Kind::missing`).
//
// Thread safety: every slot may be called from any thread, concurrently; `state`, `begin`,
// `cancel` and `disconnect` may block (they run or stop the program).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "vok_core/result.hpp"
#include "vok_server/sign_in_records.hpp"

namespace vok_server {

// The two programs a client may sign in.
enum class SignInProgram : std::uint8_t { claude, codex };

// Why the service refused; the routes answer each kind with its fixed code and sentence.
struct SignInError {
  enum class Kind : std::uint8_t {
    invalid_request,
    invalid_code,
    missing,
    in_progress,
    code_used,
    already_connected,
    unavailable,
    capacity,  // `retry_after_s` says when a new start may be tried
    failed,
  };
  Kind kind = Kind::failed;
  std::uint64_t retry_after_s = 0;
};
template <class T>
using SignInResult = vok_core::Expected<T, SignInError>;

// Who asks about an attempt.
struct SignInOwner {
  std::string_view route_id;
  std::string_view device_id;
  std::string_view listener_id;
};

class SignInPort {
 public:
  virtual ~SignInPort() = default;

  // Whether the program is signed in with the subscription (or being signed in now).
  virtual serve::ProviderState state(SignInProgram program) = 0;
  // Signs the program out; its state afterwards. `failed` when signing out did not take.
  virtual SignInResult<serve::ProviderState> disconnect(SignInProgram program) = 0;
  // Starts an attempt, or joins the one the same owner began with the same request id.
  virtual SignInResult<serve::ProviderAttemptView> begin(SignInProgram program,
                                                         const SignInOwner& owner,
                                                         std::string_view request_id) = 0;
  virtual SignInResult<serve::ProviderAttemptView> attempt(const SignInOwner& owner,
                                                           std::string_view attempt_id) = 0;
  // Cancels the attempt and waits a little for its program to be gone.
  virtual SignInResult<serve::ProviderAttemptView> cancel(const SignInOwner& owner,
                                                          std::string_view attempt_id) = 0;
  // Hands a code the person pasted to an attempt that waits for one.
  virtual SignInResult<serve::ProviderAttemptView> submit(const SignInOwner& owner,
                                                          std::string_view attempt_id,
                                                          std::string_view code) = 0;
  // Cancels the running attempt begun through that listener (the listener stops).
  virtual void cancel_listener(std::string_view listener_id) = 0;
  // Cancels the running attempt begun through that listener when `device_known` says its
  // device no longer holds access. `device_known` must not call the port.
  virtual void cancel_if_owner_revoked(
      std::string_view listener_id, const std::function<bool(std::string_view)>& device_known) = 0;
};

}  // namespace vok_server
