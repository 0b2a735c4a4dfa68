// AcpError: why preparing an agent program, talking to its connector or driving its session
// failed. The run words it after the program's label ("Codex stopped"), so every display text
// is fixed:
//
//   NotPrepared             "could not prepare {label}: {why}"
//   NoSetupAction           "no setup action `{kind}` for {label}"
//   NotInstalled            "{label} is not installed here"
//   InputStopped            "stopped taking input ({why})"
//   TooLarge                "sent a message too large to read"
//   ReadFailed              the system's text of the failed read
//   Cancelled               "cancelled"
//   Stopped                 "stopped" (the connector closed its output)
//   Agent                   "failed while {step}: {message}[ ({details})]"
//   UnrecognizedPermission  "sent an unrecognized permission request ({preview})"
//   UncheckedVersion        "is not used: VOK was not checked with this version of its
//                           connector ({connector} {version}; checked: {checked}), and its
//                           changes could skip VOK's questions" ("of unknown version" when
//                           the connector named none)
//   NoSession               "opened no session"
//   ModelRefused            "would not use model `{model}` ({cause})"
//   AskModeRefused          "would not ask before changes ({cause})"
//   OutputLimit             "stopped: it reached its output limit"
//   StepLimit               "stopped: it reached its step limit"
//   TaskRefused             "refused the task"
//   StopReason              "stopped ({reason})"
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "vok_core/error_kinds.hpp"

namespace vok_acp {

class AcpError : public vok_core::ErrorKinds<AcpError> {
 public:
  struct NotPrepared {
    std::string label;
    std::string why;
  };
  struct NoSetupAction {
    std::string kind;
    std::string label;
  };
  struct NotInstalled {
    std::string label;
  };
  struct InputStopped {
    std::string why;
  };
  struct TooLarge {};
  struct ReadFailed {
    std::string text;
  };
  struct Cancelled {};
  struct Stopped {};
  struct Agent {
    std::string step;
    std::string message;
    std::optional<std::string> details;
  };
  struct UnrecognizedPermission {
    std::string preview;
  };
  struct UncheckedVersion {
    std::string connector;
    std::optional<std::string> version;
    std::string checked;  // the versions checked with, ", "-joined
  };
  struct NoSession {};
  struct ModelRefused {
    std::string model;
    std::string cause;  // the display text of the refused call
  };
  struct AskModeRefused {
    std::string cause;
  };
  struct OutputLimit {};
  struct StepLimit {};
  struct TaskRefused {};
  struct StopReason {
    std::string reason;
  };
  using Kind =
      std::variant<NotPrepared, NoSetupAction, NotInstalled, InputStopped, TooLarge, ReadFailed,
                   Cancelled, Stopped, Agent, UnrecognizedPermission, UncheckedVersion, NoSession,
                   ModelRefused, AskModeRefused, OutputLimit, StepLimit, TaskRefused, StopReason>;

  // From one of the kinds: `return AcpError::Stopped{};`.
  template <class K>
  requires std::is_constructible_v<Kind, K&&> AcpError(K&& kind)
      : kind_(std::forward<K>(kind)) {}  // NOLINT: kinds read as errors

  // The display text (table above).
  std::string message() const;

 private:
  friend class vok_core::ErrorKinds<AcpError>;
  Kind kind_;
};

}  // namespace vok_acp
