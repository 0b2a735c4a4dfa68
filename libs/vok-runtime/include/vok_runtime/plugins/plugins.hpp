// vok_runtime::plugins::Plugins keeps the person's MCP plug-ins: local server programs,
// each described by a PluginSpec, whose tools become actions through one McpAdapter per
// plug-in. The registry lives in the store folder: `plugins.json` holds the plug-in list
// (an object whose "plugins" member is the array of specs; its other members are kept
// through every write) and `marketplace.json` the marketplace choices.
//
// Files: both are written pretty (two-space indentation) with a final line feed, to a
// sibling temporary file (`plugins.json.tmp`, `marketplace.json.tmp`) that then replaces
// the file. They are written owner-only (0600): plug-in environments usually hold API
// tokens, and no value of an environment is ever logged or reported (a status lists the
// variable names only).
//
// Starting a plug-in (`connect`) runs its server and waits up to 20 seconds for
// "initialize" and again for "tools/list"; it never happens under a lock. `load` starts the
// listed plug-ins one after another in file order, each within its own time-out. The entries lock
// is a reader-writer lock: `list`, `adapters` and the first duplicate check of `add` read,
// `add`, `remove` and `restart` write, and the writes of `plugins.json` happen under it.
// Nothing here waits for a running tool call: liveness asks the system without waiting, and
// an adapter a call still holds stays alive in that call until it ends.
//
// Errors are AgentError values: the registry's refusals in its Plugin variant (shown as the
// text alone), failed writes as Io ("io: {}") or Json. Only `load` logs (target
// "vok_runtime::plugins").
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_runtime/error.hpp"
#include "vok_runtime/plugins/definition.hpp"
#include "vok_runtime/plugins/marketplace.hpp"
#include "vok_tools/adapter.hpp"
#include "vok_tools/mcp/adapter.hpp"

namespace vok_runtime::plugins {

using vok_tools::mcp::McpAdapter;

class Plugins {
 public:
  // Given to every start: once for "initialize", once for "tools/list".
  static constexpr std::chrono::seconds start_timeout{20};
  static constexpr std::uint16_t marketplace_schema_version = 1;

  struct Entry {
    PluginSpec spec;
    std::shared_ptr<McpAdapter> adapter;  // none after a failed start and during a restart
    std::optional<std::string> error;     // the display text of the last failed start

    // running: an adapter whose server is alive; tools: the adapter's action names (still
    // listed when the server died); error: null while running, else the entry's error or
    // "the server stopped".
    PluginStatus status() const;
  };

  // Reads `plugins.json` and starts every plug-in one after another in file order (each
  // bounded by `start_timeout`), listed and logged in that order, then reads
  // `marketplace.json`. Never fails: problems are logged and kept in the entries. A
  // list that cannot be read (not JSON, not an object, a "plugins" member that is not a list,
  // a read error) starts nothing and is left as it is: a warning names the file and why, and
  // `add` and `remove` refuse with that text until the next load. An entry that cannot be
  // read is skipped with a warning and kept in the file. A list other users may read is
  // made owner-only, with a warning.
  static std::shared_ptr<Plugins> load(std::filesystem::path root);

  Plugins(const Plugins&) = delete;
  Plugins& operator=(const Plugins&) = delete;

  // Checks the `PluginSpec` (name form, `reserved` names, duplicates, a command), starts it and
  // appends it to the list and the file. When the file cannot be written that error is
  // returned and the new entry stays in the list, its server running.
  Result<PluginStatus> add(PluginSpec spec, std::span<const std::string> reserved);
  // Drops every entry of that name and writes the file; the entries stay dropped (their
  // servers ended) when the write fails.
  Status remove(std::string_view name);
  // Starts the first entry of that name anew; a failed start is reported in the status.
  Result<PluginStatus> restart(std::string_view name);
  std::vector<PluginStatus> list() const;
  // The adapter of every entry that has one, in order, alive or not.
  std::vector<std::shared_ptr<vok_tools::Adapter>> adapters() const;

  // A value that is not absolute and holds "/" (or, for an argument, "."), and names an
  // existing path inside the root folder, becomes that path; every other value stays.
  std::string resolve(std::string_view value, bool command) const;
  // Writes the specs of `entries` as the "plugins" member of the root's `plugins.json`,
  // keeping the file's other members and, after the specs, the entries of its list that do
  // not read as a spec. A file that exists but cannot be read is never written over: the
  // write fails with the text that names it.
  static Status write_file(const std::filesystem::path& root, std::span<const Entry> entries);

  const std::filesystem::path& root() const { return root_; }

  // The marketplace choices; empty when the file could not be loaded.
  std::vector<MarketplacePlugin> marketplace() const;
  // The choice of `id` (trimmed; 1 to 120 bytes of a-z, 0-9, "." and "-"), made now and
  // written when new; an existing choice is answered unchanged.
  Result<MarketplacePlugin> add_marketplace(std::string_view id);
  // Drops every choice of exactly `id` and writes the file.
  Status remove_marketplace(std::string_view id);
  static Status write_marketplace(const std::filesystem::path& root, const MarketplaceFile& file);

 private:
  // Starts one plug-in: its command and arguments resolved against the root folder.
  vok_tools::Result<std::shared_ptr<McpAdapter>> connect(const PluginSpec& spec) const;
  explicit Plugins(std::filesystem::path root) : root_(std::move(root)) {}
  void load_marketplace();

  const std::filesystem::path root_;
  // Why `plugins.json` could not be read at load; set once, before the registry is shared.
  std::optional<std::string> list_problem_;

  mutable std::shared_mutex entries_mutex_;
  std::vector<Entry> entries_;

  // The choices, or the text of the problem that kept the file from loading.
  mutable std::shared_mutex marketplace_mutex_;
  std::variant<std::vector<MarketplacePlugin>, std::string> marketplace_;
};

}  // namespace vok_runtime::plugins
