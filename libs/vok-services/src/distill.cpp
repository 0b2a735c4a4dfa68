// The distiller of the connected-account tools (see distill.hpp).
#include "vok_services/distill.hpp"

#include <fmt/format.h>

#include "vok_core/json/value.hpp"
#include "vok_services/google/helpers.hpp"

namespace vok_services {

using vok_core::json::Value;
using vok_runtime::distill::Distilled;

namespace {

// Shortens tool results to text, with one branch for each action name. Missing or mistyped fields
// become empty text instead of an error; only a missing event list or an unknown action gives no
// result. The keys read here must stay equal to those the tools write, since a renamed key would
// just leave a gap in the text.
constexpr std::size_t kShownEvents = 25;

std::string text(const Value& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<Distilled> distill(std::string_view action, const Value& result) {
  if (action == "calendar.events") {
    if (!result.is_object()) return std::nullopt;
    auto events = result.find("events");
    if (events == result.end() || !events->is_array()) return std::nullopt;
    // The count covers the whole list, not just the lines shown below.
    std::string out = fmt::format("{} event(s) from {} to {}", events->size(), text(result, "from"),
                                  text(result, "to"));
    std::size_t shown = 0;
    for (const auto& e : *events) {
      // The old value is compared before it is raised: with 30 events, numbers 0 to 24 are printed
      // and the 26th event, seeing 25, ends the loop.
      if (shown++ == kShownEvents) break;
      out += fmt::format("\n- {} to {}: {}", text(e, "start"), text(e, "end"), text(e, "title"));
      if (const std::string where = text(e, "location"); !where.empty())
        out += fmt::format(" ({})", where);
    }
    // Exactly 25 events get no such line, as all were shown.
    if (events->size() > kShownEvents)
      out += "\n(more: get_evidence on this result, path \"events\")";
    return Distilled{std::move(out), {}};
  }
  if (action == "calendar.create") {
    std::string out = fmt::format("added \"{}\", {} to {}", text(result, "title"),
                                  text(result, "start"), text(result, "end"));
    if (result.is_object())
      if (auto a = result.find("attendees"); a != result.end())
        if (const std::string invited = google::list(*a); !invited.empty())
          out += fmt::format(", invited {}", invited);
    return Distilled{std::move(out), {text(result, "link")}};
  }
  if (action == "mail.send") {
    std::string to;
    if (result.is_object())
      if (auto t = result.find("to"); t != result.end()) to = google::list(*t);
    return Distilled{fmt::format("sent \"{}\" to {}", text(result, "subject"), to), {}};
  }
  return std::nullopt;
}

vok_runtime::distill::Distiller distiller() {
  return [](std::string_view action, const Value& result) { return distill(action, result); };
}

}  // namespace vok_services
