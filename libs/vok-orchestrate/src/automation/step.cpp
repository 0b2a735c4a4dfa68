// The step graph's codecs (see step.hpp; the tables of an input and a step: records.hpp).
#include "vok_orchestrate/automation/step.hpp"

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/automation/closed.hpp"
#include "vok_orchestrate/automation/records.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;

namespace {

// Defines how the parts of a step graph are written as JSON: the ports, the bindings that feed a
// step and the action it performs. Bindings and actions are variants told apart by a "kind" field
// stored among their own fields. The helpers at the end give other code the port names and an
// action's bindings without having to know which kind it holds.
constexpr auto kAutoPort = json::vocabulary<Port>({{"text", Port::text}, {"files", Port::files}});

// The "kind" value picks the alternative: {"kind": "step", "step": "s1", "port": "text"} reads as
// a binding to the text port of step s1. The same word may name both a kind and a field, as here.
constexpr auto kAutoBinding =
    json::tagged<std::variant<binding::Literal, binding::Artifact, binding::Input, binding::Step>>(
        "internally tagged enum Binding", "kind",
        json::variant<binding::Literal>(
            "literal",
            json::record<binding::Literal>("struct variant Binding::Literal", detail::kClosed,
                                           json::field("text", &binding::Literal::text))),
        json::variant<binding::Artifact>(
            "artifact",
            json::record<binding::Artifact>("struct variant Binding::Artifact", detail::kClosed,
                                            json::field("id", &binding::Artifact::id))),
        json::variant<binding::Input>(
            "input", json::record<binding::Input>("struct variant Binding::Input", detail::kClosed,
                                                  json::field("name", &binding::Input::name),
                                                  json::field("port", &binding::Input::port))),
        json::variant<binding::Step>(
            "step", json::record<binding::Step>("struct variant Binding::Step", detail::kClosed,
                                                json::field("step", &binding::Step::step),
                                                json::field("port", &binding::Step::port))));

// Agent and approval steps may leave out their inputs and then get an empty list; a result step
// has to give them.
constexpr auto kAutoAction =
    json::tagged<std::variant<action::Agent, action::Approval, action::Result>>(
        "internally tagged enum StepAction", "kind",
        json::variant<action::Agent>(
            "agent", json::record<action::Agent>(
                         "struct variant StepAction::Agent", detail::kClosed,
                         json::field("target", &action::Agent::target),
                         json::field("prompt", &action::Agent::prompt),
                         json::field("inputs", &action::Agent::inputs).or_default())),
        json::variant<action::Approval>(
            "approval", json::record<action::Approval>(
                            "struct variant StepAction::Approval", detail::kClosed,
                            json::field("title", &action::Approval::title),
                            json::field("inputs", &action::Approval::inputs).or_default())),
        json::variant<action::Result>(
            "result",
            json::record<action::Result>("struct variant StepAction::Result", detail::kClosed,
                                         json::field("inputs", &action::Result::inputs))));

}  // namespace

VOK_JSON_CODEC_FROM(Port, kAutoPort)
VOK_JSON_CODEC_FROM(Input, records::kInput)
VOK_JSON_CODEC_FROM(Binding, kAutoBinding)
VOK_JSON_CODEC_FROM(StepAction, kAutoAction)
VOK_JSON_CODEC_FROM(Step, records::kStep)

std::string_view port_text(Port port) {
  // Uses the codec's own table, so the text always equals the stored one.
  return kAutoPort.text(port);
}

const std::vector<Binding>& StepAction::inputs() const {
  // The written return type matters: a plain auto lambda would return a copy, and the reference
  // handed out would dangle. As it stands, the list lives as long as the action it was taken from.
  // A new kind of action must have an inputs member of this type to compile.
  return std::visit([](const auto& a) -> const std::vector<Binding>& { return a.inputs; }, *this);
}

}  // namespace vok_orchestrate::automation
