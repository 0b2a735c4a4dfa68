// The capability list and its report (see capabilities.hpp).
#include "vok_interact/capabilities/capabilities.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "vok_computer/computers.hpp"
#include "vok_connect/connections/connections.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_interact/capabilities/capability_records.hpp"
#include "vok_os/log.hpp"
#include "vok_os/open/open.hpp"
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

constexpr std::string_view kTarget = "vok_interact::capabilities";
constexpr std::string_view kNoAccounts = "this app connects no accounts";

InteractError failed(std::string text) {
  return InteractError(std::move(text));
}

}  // namespace

VOK_JSON_CODEC_FROM(Listed, records::kListed)

ComputerHandle switched_computer(const vok_sdk::Vok& vok) {
  // The first Computers service found decides the result. If it has no service or no switch file
  // the answer is null, and later services are not looked at.
  for (const auto& service : vok.parts().per_agent)
    if (auto* computers = dynamic_cast<vok_computer::Computers*>(service.get()))
      return computers->service() && computers->service()->has_switch_file() ? computers->service()
                                                                             : nullptr;
  return nullptr;
}

// Collects what the functions below need from the app, so they can work on Parts alone. Each of
// the handles may be null, and each function checks for the ones it uses.
Parts Parts::of(const vok_sdk::Vok& vok) {
  return Parts{.engine = vok.engine(),
               .per_agent = vok.parts().per_agent,
               .connections = vok.parts().connections,
               .sign_ins = vok.parts().sign_ins,
               .computer = switched_computer(vok)};
}

std::vector<Listed> list_parts_for(const Parts& parts, const std::optional<std::string>& project) {
  std::vector<Listed> out;
  // Without an engine and without connections there is nothing to offer, so the list is empty;
  // either one alone is enough to go on.
  if (!parts.engine && !parts.connections) return out;
  // The names of the tools offered now. They stay empty without an engine, and both branches below
  // judge capabilities by them.
  std::vector<std::string> names;
  if (parts.engine) {
    // With a project, the tools offered to that project are used, so the same capability can
    // differ between projects.
    const auto offered = project
                             ? vok_sdk::offered_tools_for(*parts.engine, *project, parts.per_agent)
                             : vok_sdk::offered_tools(*parts.engine, parts.per_agent);
    for (const auto& adapter : offered.adapters()) names.push_back(adapter->name());
  }
  if (parts.connections) {
    for (auto& status : parts.connections->status(names)) {
      Listed entry;
      entry.id = std::move(status.id);
      entry.label = std::move(status.label);
      entry.says = std::move(status.says);
      entry.state = std::string(status.state.word());
      // The reason is carried over only for an unavailable capability; in the other states the
      // entry has no `why`.
      if (status.state.kind == vok_connect::connections::StateKind::unavailable)
        entry.why = std::move(status.state.why);
      entry.provider = std::move(status.provider);
      entry.account = std::move(status.account);
      out.push_back(std::move(entry));
    }
  } else {
    // Without connections, the catalog's capabilities that need no account.
    for (const auto& c : vok_connect::catalog::Catalog::builtin().capabilities) {
      // A capability with a provider needs an account, which cannot be had without connections, so
      // it is left out rather than shown as something to connect.
      if (c.provider) continue;
      // One offered tool is enough to list the capability; the others it names may be absent.
      const bool offered = std::ranges::any_of(c.tools, [&](const std::string& t) {
        return std::ranges::find(names, t) != names.end();
      });
      if (!offered) continue;
      Listed entry;
      entry.id = c.id;
      entry.label = c.label;
      entry.says = c.says;
      entry.state = "ready";
      out.push_back(std::move(entry));
    }
  }
  // The computer's entry is the person's switch: off while it is off, whatever else it says.
  for (auto& entry : out) {
    // A true result from switchable() also means parts.computer is set, which the next line relies
    // on when it calls is_on(). The id is compared exactly first, so only the entry "computer" can
    // become switchable.
    entry.switchable = entry.id == "computer" && switchable(parts.computer, entry.id);
    if (entry.switchable && !parts.computer->is_on()) {
      entry.state = "off";
      // A reason left from the earlier state would be misleading beside "off", which is the
      // person's own choice.
      entry.why.reset();
    }
  }
  // Plugins are added after the switch loop on purpose of order: a plugin that happens to be named
  // "computer" keeps its own state and is not marked switchable.
  if (const auto& plugins = parts.engine ? parts.engine->plugins() : nullptr) {
    for (auto& p : plugins->list()) {
      Listed entry;
      entry.id = p.name;
      entry.label = p.name;
      entry.says = fmt::format("{} tools from a server you added", p.tools.size());
      entry.state = p.running ? "ready" : "unavailable";
      entry.added = true;
      // A stopped plugin has a reason even when it recorded no error, so the report does not end
      // in an empty remark.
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
  // Each row fills three cells: a mark, the label and the explanation. A new branch must push
  // three as well.
  auto table = vok_turn::report::Table::plain(3);
  for (const auto& e : list) {
    Row row{.cells = {}, .tone = Tone::Normal, .command = std::nullopt};
    if (e.state == "ready") {
      row.cells.emplace_back("✓", Tone::Success);
      row.cells.emplace_back(e.label, Tone::Normal);
      row.cells.emplace_back(e.account ? fmt::format("{} · {}", e.says, *e.account) : e.says,
                             Tone::Muted);
      // A ready row carries a command only if it can be switched off. With the Computer on, the
      // row runs "/disconnect computer"; once off, it falls in the next branch and runs "/connect
      // computer".
      if (e.switchable) row.command = fmt::format("/disconnect {}", e.id);
    } else if (e.state == "connect" || e.state == "off") {
      row.cells.emplace_back("○", Tone::Muted);
      row.cells.emplace_back(e.label, Tone::Normal);
      row.cells.emplace_back(fmt::format("{} · /connect {}", e.says, e.id), Tone::Muted);
      row.command = fmt::format("/connect {}", e.id);
    } else {
      // Takes "unavailable" and every state not named above. Such a row has no command, only the
      // reason.
      row.cells.emplace_back("!", Tone::Warning);
      row.cells.emplace_back(e.label, Tone::Normal);
      row.cells.emplace_back(fmt::format("{} · {}", e.says, e.why.value_or("")), Tone::Muted);
    }
    table.push(std::move(row));
  }
  out.table(std::move(table));
  return out;
}

Result<std::string> connect(const Parts& parts, std::string_view id) {
  if (!parts.connections) return std::unexpected(failed(std::string(kNoAccounts)));
  const auto& connections = *parts.connections;
  // May be null: an id the catalog does not know as a capability is still passed to begin(), which
  // accepts it or returns the error.
  const auto* capability = connections.catalog().capability(id);
  if (capability && !capability->provider)
    return std::unexpected(failed(fmt::format("{} needs no account", capability->label)));
  // Checked before begin(), so a second sign-in is not started for a capability that already has
  // its account.
  if (capability && connections.account_for(*capability))
    return std::unexpected(failed(fmt::format("{} is already connected", capability->label)));
  auto connecting = connections.begin(id);
  if (!connecting) return std::unexpected(failed(connecting.error().message()));
  // Read before `*connecting` is moved into the sign-ins below; afterwards the object no longer
  // holds a usable address.
  std::string url = connecting->url();
  const std::string label = capability ? capability->label : std::string(id);
  // The label is captured by value, so the callback does not depend on this call's locals. The
  // outcome of the sign-in goes to the log, since connect() returns the page's address without
  // waiting for it.
  auto done = [label](const vok_connect::ConnectResult<vok_connect::connections::Account>& end) {
    if (end)
      vok_os::log::info(kTarget, fmt::format("{} connected as {}", label, end->name));
    else
      vok_os::log::warn(kTarget, fmt::format("{} not connected: {}", label, end.error().message()));
  };
  if (parts.sign_ins) {
    parts.sign_ins->finish(std::move(*connecting), std::move(done));
  } else {
    vok_os::log::warn(kTarget,
                      fmt::format("{} not connected: nothing finishes sign-ins here", label));
  }
  return url;
}

Result<vok_connect::connections::Account> disconnect(const Parts& parts, std::string_view target,
                                                     const vok_os::sync::CancelToken& cancel) {
  if (!parts.connections) return std::unexpected(failed(std::string(kNoAccounts)));
  auto gone = parts.connections->disconnect(target, cancel);
  // The connection layer's error is rewrapped with its message, so callers handle one error type.
  if (!gone) return std::unexpected(failed(gone.error().message()));
  return std::move(*gone);
}

bool open_in_browser(std::string_view url) {
  auto opened = vok_os::open::sys::open(url);
  // A browser that does not open is an ordinary result, not an error: the caller learns it from
  // the returned bool and can show the address instead.
  if (!opened)
    vok_os::log::debug(kTarget, "the browser could not be opened",
                       {{"error", opened.error().message()}});
  return opened.has_value();
}

bool switchable(const ComputerHandle& computer, std::string_view name) {
  if (!computer || !computer->has_switch_file()) return false;
  const std::string_view trimmed = vok_core::text::trim_white_space(name);
  // "computer" has 8 bytes, so names of another length are ruled out before any lowering. "
  // Computer " is trimmed to 8 bytes and matches; "computers" does not.
  return trimmed.size() == 8 && vok_core::text::ascii_lower(trimmed) == "computer";
}

Status turn(const ComputerHandle& computer, std::string_view name, bool on) {
  // This also refuses a null computer, so the calls below can use the handle directly.
  if (!switchable(computer, name))
    return std::unexpected(
        InteractError(fmt::format("`{}` is not one this app turns on and off", name)));
  // A failed switch returns before the permission step, so the system is asked only once the
  // switch is really on. Turning off asks nothing.
  if (auto switched = computer->set_on(on); !switched)
    return std::unexpected(InteractError(fmt::format("the Computer could not be turned {}: {}",
                                                     on ? "on" : "off", switched.error())));
  // Whether the system grants it shows in the computer's context; the switch stays on.
  if (on) computer->ask_permission();
  return {};
}

}  // namespace vok_interact::capabilities
