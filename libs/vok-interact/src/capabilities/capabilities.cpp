// The capability list and its report (see capabilities.hpp).
#include "vok_interact/capabilities/capabilities.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/plugins/plugins.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::capabilities {

namespace {

namespace json = vok_core::json;
using vok_turn::report::Cell;
using vok_turn::report::Row;
using vok_turn::report::Tone;

constexpr auto kListed = json::record<Listed>(
    "struct Listed", json::field("id", &Listed::id), json::field("label", &Listed::label),
    json::field("says", &Listed::says), json::field("state", &Listed::state),
    json::field("why", &Listed::why).optional(),
    json::field("provider", &Listed::provider).optional(),
    json::field("account", &Listed::account).optional(), json::field("added", &Listed::added),
    json::field("switch", &Listed::switchable).optional());

// The built-in capabilities that need no account, in the connections catalog's order, each
// with the tool that makes it ready.
struct Builtin {
  std::string_view id;
  std::string_view label;
  std::string_view says;
  std::string_view tool;
};
constexpr auto kBuiltins = std::to_array<Builtin>({
    {"web", "Web", "search the web and read pages", "web"},
    {"files", "Files", "read and write files in the project folder", "files"},
    {"browser", "Browser", "open sites, click and type in them", "browser"},
    {"computer", "Computer", "use the apps on this computer, one agent at a time", "computer"},
    {"code", "Run code", "run programs on the project's files, without network", "code"},
});

}  // namespace

VOK_JSON_CODEC_FROM(Listed, kListed)

Parts Parts::of(const vok_sdk::Vok& vok) {
  return Parts{.engine = vok.engine(), .per_agent = vok.parts().per_agent};
}

std::vector<Listed> list_parts_for(const Parts& parts, const std::optional<std::string>& project) {
  std::vector<Listed> out;
  if (!parts.engine) return out;
  const auto offered = project
                           ? vok_sdk::offered_tools_for(*parts.engine, *project, parts.per_agent)
                           : vok_sdk::offered_tools(*parts.engine, parts.per_agent);
  std::vector<std::string> names;
  for (const auto& adapter : offered.adapters()) names.push_back(adapter->name());
  for (const auto& b : kBuiltins) {
    if (std::ranges::find(names, b.tool) == names.end()) continue;
    Listed entry;
    entry.id = b.id;
    entry.label = b.label;
    entry.says = b.says;
    entry.state = "ready";
    out.push_back(std::move(entry));
  }
  if (const auto& plugins = parts.engine->plugins()) {
    for (auto& p : plugins->list()) {
      Listed entry;
      entry.id = p.name;
      entry.label = p.name;
      entry.says = fmt::format("{} tools from a server you added", p.tools.size());
      entry.state = p.running ? "ready" : "unavailable";
      entry.added = true;
      if (!p.running) entry.why = p.error.value_or("stopped");
      out.push_back(std::move(entry));
    }
  }
  return out;
}

vok_turn::report::Report report(std::span<const Listed> list) {
  vok_turn::report::Report out;
  if (list.empty()) {
    out.say(Tone::Muted, "This app gives its agents no capabilities yet.");
    return out;
  }
  auto table = vok_turn::report::Table::plain(3);
  for (const auto& e : list) {
    Row row{.cells = {}, .tone = Tone::Normal, .command = std::nullopt};
    if (e.state == "ready") {
      row.cells.emplace_back("✓", Tone::Success);
      row.cells.emplace_back(e.label, Tone::Normal);
      row.cells.emplace_back(e.account ? fmt::format("{} · {}", e.says, *e.account) : e.says,
                             Tone::Muted);
      if (e.switchable) row.command = fmt::format("/disconnect {}", e.id);
    } else if (e.state == "connect" || e.state == "off") {
      row.cells.emplace_back("○", Tone::Muted);
      row.cells.emplace_back(e.label, Tone::Normal);
      row.cells.emplace_back(fmt::format("{} · /connect {}", e.says, e.id), Tone::Muted);
      row.command = fmt::format("/connect {}", e.id);
    } else {
      row.cells.emplace_back("!", Tone::Warning);
      row.cells.emplace_back(e.label, Tone::Normal);
      row.cells.emplace_back(fmt::format("{} · {}", e.says, e.why.value_or("")), Tone::Muted);
    }
    table.push(std::move(row));
  }
  out.table(std::move(table));
  return out;
}

bool switchable(std::string_view) {
  return false;  // no computer service keeps a switch in this program
}

Status turn(std::string_view name, bool) {
  return std::unexpected(
      InteractError(fmt::format("`{}` is not one this app turns on and off", name)));
}

}  // namespace vok_interact::capabilities
