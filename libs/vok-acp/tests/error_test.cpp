// AcpError: the fixed display text of every kind.
#include "vok_acp/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vok_acp::AcpError;

// Many of these texts are the end of a sentence that opens with the worker's label: "stopped" is
// shown as "Codex stopped". Those that carry the label themselves, such as NotInstalled, read as
// whole sentences.
TEST(AcpError, DisplaysTheFixedTexts) {
  struct Case {
    AcpError error;
    std::string text;
  };
  // Kinds with an optional field appear twice. Agent adds its details in parentheses, or nothing
  // when there are none; UncheckedVersion writes "of unknown version" in place of a missing
  // number. ReadFailed passes the system's text on unchanged, and ModelRefused wraps the finished
  // text of another error, here one in the form that Agent gives.
  const std::vector<Case> cases = {
      {AcpError::NotPrepared{.label = "Grok", .why = "Permission denied"},
       "could not prepare Grok: Permission denied"},
      {AcpError::NoSetupAction{.kind = "update", .label = "Codex"},
       "no setup action `update` for Codex"},
      {AcpError::NotInstalled{"Grok"}, "Grok is not installed here"},
      {AcpError::InputStopped{"Broken pipe"}, "stopped taking input (Broken pipe)"},
      {AcpError::TooLarge{}, "sent a message too large to read"},
      {AcpError::ReadFailed{"Bad file descriptor"}, "Bad file descriptor"},
      {AcpError::Cancelled{}, "cancelled"},
      {AcpError::Stopped{}, "stopped"},
      {AcpError::Agent{.step = "working", .message = "boom", .details = "why"},
       "failed while working: boom (why)"},
      {AcpError::Agent{.step = "starting", .message = "no", .details = std::nullopt},
       "failed while starting: no"},
      {AcpError::UnrecognizedPermission{"Browse"},
       "sent an unrecognized permission request (Browse)"},
      {AcpError::UncheckedVersion{.connector = "codex-acp", .version = "0.9.1", .checked = "0.3"},
       "is not used: VOK was not checked with this version of its connector (codex-acp 0.9.1; "
       "checked: 0.3), and its changes could skip VOK's questions"},
      {AcpError::UncheckedVersion{
           .connector = "codex-acp", .version = std::nullopt, .checked = "0.3, 0.4"},
       "is not used: VOK was not checked with this version of its connector (codex-acp of "
       "unknown version; checked: 0.3, 0.4), and its changes could skip VOK's questions"},
      {AcpError::NoSession{}, "opened no session"},
      {AcpError::ModelRefused{.model = "gpt-5", .cause = "failed while choosing its model: no"},
       "would not use model `gpt-5` (failed while choosing its model: no)"},
      {AcpError::AskModeRefused{"stopped"}, "would not ask before changes (stopped)"},
      {AcpError::OutputLimit{}, "stopped: it reached its output limit"},
      {AcpError::StepLimit{}, "stopped: it reached its step limit"},
      {AcpError::TaskRefused{}, "refused the task"},
      {AcpError::StopReason{"weird"}, "stopped (weird)"},
  };
  // EXPECT and not ASSERT, so one changed text does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
