// The display texts of AcpError (error.hpp).
#include "vok_acp/error.hpp"

#include <fmt/format.h>

namespace vok_acp {

// Some texts name the program through their label; others begin with a verb, such as "stopped" or
// "refused the task", and leave the subject to whoever shows them. Keep that form when adding a
// kind.
std::string AcpError::message() const {
  // Plain literals are wrapped in std::string so that every lambda returns the same type.
  return visit(
      [](const NotPrepared& e) { return fmt::format("could not prepare {}: {}", e.label, e.why); },
      [](const NoSetupAction& e) {
        return fmt::format("no setup action `{}` for {}", e.kind, e.label);
      },
      [](const NotInstalled& e) { return fmt::format("{} is not installed here", e.label); },
      [](const InputStopped& e) { return fmt::format("stopped taking input ({})", e.why); },
      [](const TooLarge&) { return std::string("sent a message too large to read"); },
      [](const ReadFailed& e) { return e.text; },
      [](const Cancelled&) { return std::string("cancelled"); },
      [](const Stopped&) { return std::string("stopped"); },
      [](const Agent& e) {
        // The step comes from step() in conn.cpp. Step "choosing its model", message "bad id" and
        // details "no such model" give "failed while choosing its model: bad id (no such model)";
        // without details the brackets go too.
        return fmt::format("failed while {}: {}{}", e.step, e.message,
                           e.details ? fmt::format(" ({})", *e.details) : std::string());
      },
      [](const UnrecognizedPermission& e) {
        return fmt::format("sent an unrecognized permission request ({})", e.preview);
      },
      [](const UncheckedVersion& e) {
        // A missing version reads "of unknown version" after the connector's name, so the sentence
        // still holds.
        return fmt::format(
            "is not used: VOK was not checked with this version of its connector ({} {}; "
            "checked: {}), and its changes could skip VOK's questions",
            e.connector, e.version.value_or("of unknown version"), e.checked);
      },
      [](const NoSession&) { return std::string("opened no session"); },
      [](const ModelRefused& e) {
        return fmt::format("would not use model `{}` ({})", e.model, e.cause);
      },
      [](const AskModeRefused& e) {
        return fmt::format("would not ask before changes ({})", e.cause);
      },
      [](const OutputLimit&) { return std::string("stopped: it reached its output limit"); },
      [](const StepLimit&) { return std::string("stopped: it reached its step limit"); },
      [](const TaskRefused&) { return std::string("refused the task"); },
      [](const StopReason& e) { return fmt::format("stopped ({})", e.reason); });
}

}  // namespace vok_acp
