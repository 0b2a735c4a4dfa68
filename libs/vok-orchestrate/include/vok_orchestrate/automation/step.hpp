// The step graph an automation is drawn from: its declared inputs (`Input`, each carrying a
// `Port`, "text" or "files"), its steps (`Step`: an id, a display name and a `StepAction`:
// an agent turn, an approval by the person, or the run's result), and the bindings that feed
// each step (`Binding`: a literal text, a stored artifact, a declared input, or a port of the
// step just before).
//
// These records are saved with every draft and revision, so their compact JSON enters the
// draft digest byte for byte. Every field is always written, in declared order, an empty list
// as []; a tagged record writes "kind" first and reads it anywhere. Reading (from a parsed
// value, objects or arrays of the fields by position):
//   Input       name, port, required (false when missing); other keys refused
//               ("unknown field `x`, expected one of `name`, `port`, `required`")
//   Step        id, name, action, all required; other keys refused
//   StepAction  "agent" {target, prompt, inputs=[]}, "approval" {title, inputs=[]},
//               "result" {inputs}; a key of another variant is refused; "internally tagged
//               enum StepAction" for anything but an object or array
//   Binding     "literal" {text}, "artifact" {id}, "input" {name, port}, "step" {step, port}:
//               every field required, other keys refused. A binding stands in the buffered
//               content of its step action, so its tag may also be the variant's index (0 to 3)
//               and its port a one-key map holding {}.
// The limits on the content (counts, identifiers, which step a binding may name) are the
// draft validation's (draft.hpp), not the reader's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/spec/work_target.hpp"

namespace vok_orchestrate::automation {

enum class Port : std::uint8_t { text, files };
VOK_JSON_CODEC(Port);
std::string_view port_text(Port port);

// One declared input of an automation.
struct Input {
  std::string name{};
  Port port = Port::text;
  bool required = false;

  friend bool operator==(const Input&, const Input&) = default;
};
VOK_JSON_CODEC(Input);

namespace binding {

struct Literal {
  std::string text{};
  friend bool operator==(const Literal&, const Literal&) = default;
};
struct Artifact {
  std::string id{};
  friend bool operator==(const Artifact&, const Artifact&) = default;
};
struct Input {
  std::string name{};  // a declared input
  Port port = Port::text;
  friend bool operator==(const Input&, const Input&) = default;
};
struct Step {
  std::string step{};  // the id of the step just before
  Port port = Port::text;
  friend bool operator==(const Step&, const Step&) = default;
};

}  // namespace binding

struct Binding : std::variant<binding::Literal, binding::Artifact, binding::Input, binding::Step> {
  using variant::variant;
};
VOK_JSON_CODEC(Binding);

namespace action {

// One agent turn on the target, with the prompt and the bound input.
struct Agent {
  spec::WorkTarget target{};
  std::string prompt{};
  std::vector<Binding> inputs{};
  friend bool operator==(const Agent&, const Agent&) = default;
};
// A question to the person, titled, showing the bound input.
struct Approval {
  std::string title{};
  std::vector<Binding> inputs{};
  friend bool operator==(const Approval&, const Approval&) = default;
};
// The bound input becomes the run's result.
struct Result {
  std::vector<Binding> inputs{};
  friend bool operator==(const Result&, const Result&) = default;
};

}  // namespace action

struct StepAction : std::variant<action::Agent, action::Approval, action::Result> {
  using variant::variant;
  // The bindings of whichever action this is.
  const std::vector<Binding>& inputs() const;
};
VOK_JSON_CODEC(StepAction);

struct Step {
  std::string id{};
  std::string name{};
  StepAction action{};

  friend bool operator==(const Step&, const Step&) = default;
};
VOK_JSON_CODEC(Step);

}  // namespace vok_orchestrate::automation
