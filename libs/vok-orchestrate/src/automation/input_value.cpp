// Input values and their readers (see input_value.hpp).
#include "vok_orchestrate/automation/input_value.hpp"

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_orchestrate/automation/closed.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;

namespace {

// The "kind" member picks the alternative: {"kind":"text","value":"hi"} reads as value::Text,
// while "files" expects its list under "ids".
constexpr auto kAutoInputValue = json::tagged<std::variant<value::Text, value::Files>>(
    "internally tagged enum InputValue", "kind",
    json::variant<value::Text>(
        "text", json::record<value::Text>("struct variant InputValue::Text", detail::kClosed,
                                          json::field("value", &value::Text::value))),
    json::variant<value::Files>(
        "files", json::record<value::Files>("struct variant InputValue::Files", detail::kClosed,
                                            json::field("ids", &value::Files::ids))));

// The body of a webhook delivery: an object of its one member "inputs", never an array.
struct WebhookBody {
  Inputs inputs;
};
// An extra member beside "inputs" makes the read fail instead of being dropped, so a sender learns
// that a misspelled or unsupported key was not used.
constexpr json::Policy kWebhookBodyPolicy{.refuse_unknown_keys = true, .accept_array_form = false};
constexpr auto kAutoWebhookBody = json::record<WebhookBody>(
    "struct Inputs", kWebhookBodyPolicy, json::field("inputs", &WebhookBody::inputs));

}  // namespace

VOK_JSON_CODEC_FROM(InputValue, kAutoInputValue)

vok_core::Expected<Inputs, std::string> webhook_inputs(std::string_view body) {
  const auto doc = json::Doc::parse(body, json::ValueErrors::defer);
  // Text that does not parse and a document of the wrong shape give the same fixed message, so the
  // reply does not tell the two apart.
  if (!doc) return std::unexpected(std::string(kInvalidWebhookInputs));
  WebhookBody read;
  if (!kAutoWebhookBody.read(json::In(*doc, json::Doc::root, json::Mode::text), read))
    return std::unexpected(std::string(kInvalidWebhookInputs));
  // Moving out is fine because the body is a local that ends here.
  return std::move(read.inputs);
}

}  // namespace vok_orchestrate::automation
