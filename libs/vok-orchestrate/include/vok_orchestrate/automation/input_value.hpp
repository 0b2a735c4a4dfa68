// The values a run of an automation is given for its declared inputs: `InputValue`, a text
// ({"kind":"text","value":"…"}) or a list of artifact ids ({"kind":"files","ids":[…]}), and
// the inputs map from input name to value, kept in ascending byte order of the names, so its
// compact form (hashed into a run's input digest, measured by the revision's input check) is
// the same whatever order the values were given in.
//
// Reading takes the object form ("kind" anywhere, no other member than the variant's one
// field: "unknown field `note`, expected `value`") or the array form [tag, field]; anything else
// is "internally tagged enum InputValue"; a map that is not an object is "a map". The readers
// check the form only: counts, lengths and declared names are the revision's input check
// (revision.hpp).
//
// Read from text (`vok_core::json::from_text`), the map is read strictly: a key given twice is
// seen ("duplicate field `kind`"; a name given twice keeps its last value), "trailing comma",
// "trailing characters", nesting past 127 ("recursion limit exceeded") and invalid UTF-8
// ("invalid unicode code point") fail. A webhook body is an object whose one member "inputs"
// holds the map (`webhook_inputs`); an array body fails.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/result.hpp"

namespace vok_orchestrate::automation {

namespace value {

struct Text {
  std::string value{};
  friend bool operator==(const Text&, const Text&) = default;
};
struct Files {
  std::vector<std::string> ids{};  // in the order given; repeats stay
  friend bool operator==(const Files&, const Files&) = default;
};

}  // namespace value

struct InputValue : std::variant<value::Text, value::Files> {
  using variant::variant;
  static InputValue text(std::string v) { return value::Text{std::move(v)}; }
  static InputValue files(std::vector<std::string> ids) { return value::Files{std::move(ids)}; }
};
VOK_JSON_CODEC(InputValue);

// Input name → value, in ascending byte order of the names.
using Inputs = std::map<std::string, InputValue>;

// What a webhook source reports for a body that does not read.
inline constexpr std::string_view kInvalidWebhookInputs = "the webhook inputs are invalid";
// What the webhook endpoint answers then, with "400 Bad Request".
inline constexpr std::string_view kInvalidInputBody = "Invalid input body";

// The inputs of a webhook body, or kInvalidWebhookInputs (the reader's own message is not
// passed on to the sender).
vok_core::Expected<Inputs, std::string> webhook_inputs(std::string_view body);

}  // namespace vok_orchestrate::automation
