// The check every producer of external events runs before handing an event on, and the
// texts of HookError. The check reports the first failing rule in a fixed order, so a
// producer's refusal is the same whatever else is wrong with the event.
#include "vok_tools/events.hpp"

#include <array>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_tools::events {

namespace {

bool event_text_blank(std::string_view s) {
  return vok_core::text::trim_end_white_space(vok_core::text::trim_start_white_space(s)).empty();
}

// A code point below 32 or from 127 to 159 (C0, DEL and C1). Bytes that are not UTF-8
// decode as U+FFFD and pass.
bool event_text_has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = vok_core::text::next_scalar(s, i);
    if (c < 32 || (c >= 127 && c <= 159)) return true;
  }
  return false;
}

}  // namespace

vok_core::Expected<void, HookError> ExternalEvent::check(const EventLimits& limits) const {
  auto refuse = [](std::string reason) {
    return std::unexpected(HookError(HookError::Malformed{std::move(reason)}));
  };
  const std::array<std::pair<std::string_view, const std::string*>, 4> required = {{
      {"source", &source},
      {"account", &account},
      {"key", &key},
      {"kind", &kind},
  }};
  for (const auto& [name, value] : required) {
    if (event_text_blank(*value)) return refuse(fmt::format("an event needs a {}", name));
    if (value->size() > limits.max_text)
      return refuse(fmt::format("its {} is longer than {} bytes", name, limits.max_text));
  }
  if (fields.size() > limits.max_fields)
    return refuse(fmt::format("{} fields; at most {} are kept", fields.size(), limits.max_fields));
  for (const auto& [field_key, field_value] : fields) {
    // Compared without adding, so two huge lengths cannot wrap around.
    if (field_key.size() > limits.max_text ||
        field_value.size() > limits.max_text - field_key.size())
      return refuse(fmt::format("field `{}` is longer than {} bytes", field_key, limits.max_text));
  }
  const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 2> optional = {{
      {"actor", &actor},
      {"subject", &subject},
  }};
  for (const auto& [name, value] : optional) {
    if (*value && (*value)->size() > limits.max_text)
      return refuse(fmt::format("its {} is longer than {} bytes", name, limits.max_text));
  }
  if (label.size() > limits.max_text)
    return refuse(fmt::format("its label is longer than {} bytes", limits.max_text));

  std::vector<std::pair<std::string_view, std::string_view>> texts = {
      {"source", source}, {"account", account}, {"key", key}, {"kind", kind}};
  if (actor) texts.emplace_back("actor", *actor);
  if (subject) texts.emplace_back("subject", *subject);
  texts.emplace_back("label", label);
  for (const auto& [name, value] : texts) {
    if (event_text_has_control(value))
      return refuse(fmt::format("its {} has a line break or a control character", name));
  }
  if (source.find('/') != std::string::npos) return refuse("a source name has no `/`");
  if (payload && payload->size() > limits.max_payload)
    return refuse(fmt::format("a payload of {} bytes; at most {} are kept", payload->size(),
                              limits.max_payload));
  return {};
}

std::string HookError::message() const {
  switch (kind_.index()) {
    case 0:
      return "not verified: " + std::get<Unverified>(kind_).text;
    case 1:
      return "another account: " + std::get<Unbound>(kind_).text;
    default:
      return "malformed: " + std::get<Malformed>(kind_).text;
  }
}

std::ostream& operator<<(std::ostream& out, const HookError& error) {
  return out << error.message();
}

}  // namespace vok_tools::events
