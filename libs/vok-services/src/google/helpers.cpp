// The shared input rules and texts of the Google tools (see helpers.hpp).
#include "vok_services/google/helpers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_net/base64.hpp"

namespace vok_services::google {

using vok_core::json::Value;
using vok_tools::AdapterError;

namespace {

bool has_line_break(std::string_view s) {
  return s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos;
}

}  // namespace

// Accepts null, one comma separated text or an array. Null, blank text and an empty array all give
// an empty list, not an error, so a caller that needs a recipient checks for that itself. Order
// and duplicates are kept.
vok_tools::Result<std::vector<std::string>> addresses(std::string_view action, const Value& value) {
  std::vector<std::string> parts;
  if (value.is_null()) return parts;
  if (value.is_string()) {
    std::string_view text = value.get_ref<const std::string&>();
    while (true) {
      // Without a comma `substr(0, npos)` takes all that is left, so the last piece is stored
      // before the loop ends. `a@x,,b@y` gives three pieces, and the empty one is dropped further
      // down.
      const auto comma = text.find(',');
      parts.emplace_back(text.substr(0, comma));
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
  } else if (value.is_array()) {
    // Elements that are not text are skipped silently: `["a@x", 5]` gives one address.
    for (const auto& e : value)
      if (e.is_string()) parts.push_back(e.get<std::string>());
  } else {
    return std::unexpected(AdapterError::bad_input(action, "addresses are text"));
  }
  std::vector<std::string> out;
  for (const auto& part : parts) {
    const std::string_view trimmed = vok_core::text::trim_white_space(part);
    if (trimmed.empty()) continue;
    // Addresses are written into header lines by `message`, where an inner line break would begin
    // another header. Breaks at the ends are already trimmed off here.
    if (has_line_break(trimmed) || trimmed.find('@') == std::string_view::npos)
      return std::unexpected(
          AdapterError::bad_input(action, fmt::format("`{}` is not an email address", trimmed)));
    out.emplace_back(trimmed);
  }
  return out;
}

vok_tools::Result<std::string> one_line(std::string_view action, std::string_view field,
                                        std::string_view text) {
  // Looks at the text before trimming, so even a trailing line break is refused.
  if (has_line_break(text))
    return std::unexpected(
        AdapterError::bad_input(action, fmt::format("`{}` must be one line", field)));
  return std::string(vok_core::text::trim_white_space(text));
}

std::string list(const Value& value) {
  std::string out;
  if (!value.is_array()) return out;
  for (const auto& e : value) {
    if (!e.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += e.get<std::string>();
  }
  return out;
}

vok_tools::Result<Value> time_field(std::string_view text, const std::optional<std::string>& zone) {
  const std::string_view t = vok_core::text::trim_white_space(text);
  // A ten character text with a dash at index 4, such as `2026-10-05`, is taken as a whole day,
  // and the zone is left out.
  if (t.size() == 10 && t[4] == '-') return Value{{"date", std::string(t)}};
  // A time that carries its own offset wins over the zone. Only a text that does not parse this
  // way, but has a `T`, is paired with the zone.
  if (vok_core::time::parse_rfc3339(t)) return Value{{"dateTime", std::string(t)}};
  if (zone && t.find('T') != std::string_view::npos)
    return Value{{"dateTime", std::string(t)}, {"timeZone", *zone}};
  return std::unexpected(AdapterError::bad_input(
      "calendar.create",
      fmt::format("`{}` needs an offset (2026-10-05T15:00:00-03:00) or a `time_zone`", t)));
}

std::string when(const Value& value) {
  if (!value.is_object()) return {};
  if (auto d = value.find("dateTime"); d != value.end() && d->is_string())
    return d->get<std::string>();
  if (auto d = value.find("date"); d != value.end() && d->is_string()) return d->get<std::string>();
  return {};
}

std::string rfc3339(const vok_core::time::DateTime& utc) {
  vok_core::time::DateTime t = utc;
  // With the offset at zero the text ends in `Z`. A time that cannot be formatted becomes empty
  // text.
  t.offset_seconds = 0;
  return vok_core::time::format_rfc3339(t).value_or(std::string());
}

std::string message(const std::vector<std::string>& to, const std::vector<std::string>& cc,
                    std::string_view subject, std::string_view body) {
  auto joined = [](const std::vector<std::string>& list) {
    std::string out;
    for (const auto& a : list) {
      if (!out.empty()) out += ", ";
      out += a;
    }
    return out;
  };
  // The cast matters where `char` is signed: a byte such as 0xC3 would be negative there and pass
  // for ASCII. One byte of 0x80 or above puts the whole subject in the encoded form.
  const bool ascii = std::all_of(subject.begin(), subject.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const std::string subject_value =
      ascii ? std::string(subject) : fmt::format("=?UTF-8?B?{}?=", vok_net::base64(subject));
  std::string text = fmt::format("To: {}\r\n", joined(to));
  if (!cc.empty()) text += fmt::format("Cc: {}\r\n", joined(cc));
  text += fmt::format(
      "Subject: {}\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n",
      subject_value);
  const std::string encoded = vok_net::base64(body);
  // Cuts the body into lines of 76 characters: 136 encoded characters make one line of 76 and one
  // of 60. An empty body adds no line.
  for (std::size_t i = 0; i < encoded.size(); i += 76) {
    text += encoded.substr(i, 76);
    text += "\r\n";
  }
  // The finished message, headers and encoded body together, is encoded once more in the URL
  // alphabet for the `raw` member of the request.
  return vok_net::base64url(text);
}

}  // namespace vok_services::google
