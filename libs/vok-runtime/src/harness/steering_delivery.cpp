// Delivery of drained steering inputs into a step's round: the user messages, the `steered`
// events and the turn's delivered steering texts.
#include "vok_runtime/harness/steering_delivery.hpp"

#include <utility>

#include <fmt/format.h>

namespace vok_runtime::harness {

void deliver_steering(const Harness& /*harness*/, std::span<const steer::SteeringInput> inputs,
                      std::vector<vok_model::Message>& round, std::vector<std::string>& delivered,
                      const events::EventSink& sink) {
  for (const auto& input : inputs) {
    std::string text = input.model_text();
    round.push_back(vok_model::Message::user(fmt::format(fmt::runtime(kSteeringMessage), text)));
    sink(events::HarnessEvent{
        events::HarnessEvent::Steered{.text = input.text, .context = input.context}});
    delivered.push_back(std::move(text));
  }
}

}  // namespace vok_runtime::harness
