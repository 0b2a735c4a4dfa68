// Handing the person's steering messages to the model inside a running turn.
//
// The turn drains its steering queue at the points of a step where a message can join the
// conversation (after the step's tool messages, or after a reply without tool calls) and
// passes what it took here: each input becomes a user message of the step's round, a
// `steered` event and one of the turn's delivered steering texts, in arrival order.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_model/message.hpp"
#include "vok_runtime/events/harness_event.hpp"
#include "vok_runtime/steer/steering.hpp"

namespace vok_runtime::harness {

class Harness;

// The user message that carries one input's model text.
inline constexpr std::string_view kSteeringMessage =
    "The user added this while you were working. Take it into account and continue:\n{}";

// Appends, for each input in order, the steering message of its model text to `round`, emits
// `steered` with its text and context, and appends its model text to `delivered`.
void deliver_steering(const Harness& harness, std::span<const steer::SteeringInput> inputs,
                      std::vector<vok_model::Message>& round, std::vector<std::string>& delivered,
                      const events::EventSink& sink);

}  // namespace vok_runtime::harness
