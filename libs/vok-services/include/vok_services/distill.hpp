// The distiller of the connected-account tools: the short text the model reads for a
// result of `calendar.events` ("{n} event(s) from {from} to {to}", then at most 25 event
// lines and, past 25, where the rest is), `calendar.create` ("added \"{title}\", {start} to
// {end}", with who was invited; its identifier is the event's link) and `mail.send` ("sent
// \"{subject}\" to {to}"). Any other action, or events that are not a list, gives none.
#pragma once

#include "vok_runtime/distill/distiller.hpp"

namespace vok_services {

std::optional<vok_runtime::distill::Distilled> distill(std::string_view action,
                                                       const vok_core::json::Value& result);
// `distill` as the facade adds it to the agent's distillers.
vok_runtime::distill::Distiller distiller();

}  // namespace vok_services
