// The MCP plug-in registry: loading `plugins.json` and starting every plug-in, adding,
// removing and restarting plug-ins, and writing the file back.
//
// Adapters are released outside the entries lock: releasing the last handle of an adapter
// kills its server and reaps it, which should not hold up readers of the list.
#include "vok_runtime/plugins/plugins.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "plugins/state_file.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_os/log.hpp"

namespace vok_runtime::plugins {

namespace json = vok_core::json;
namespace log = vok_os::log;

namespace {

constexpr std::string_view kPluginsLog = "vok_runtime::plugins";
constexpr std::string_view kPluginsFile = "plugins.json";

// 1 to 40 bytes of a-z, 0-9, "-" and "_".
bool plugin_name(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

bool blank_command(std::string_view s) {
  return vok_core::text::trim_start_white_space(s).empty();
}

// The specs of `plugins.json` in file order; problems are logged, never returned.
std::vector<PluginSpec> read_specs(const std::filesystem::path& root) {
  std::vector<PluginSpec> specs;
  auto text = detail::read_state_file(root, kPluginsFile);
  if (!text) return specs;  // missing or unreadable: no plug-ins, nothing to say
  auto file = json::parse(*text);
  if (!file) {
    log::warn(kPluginsLog, fmt::format("{}: {}", kPluginsFile,
                                       fmt::format("not valid JSON: {}", file.error().message())));
    return specs;
  }
  if (!file->is_object()) return specs;
  auto list = file->find("plugins");
  if (list == file->end() || !list->is_array()) return specs;
  for (const Value& element : *list) {
    auto spec = json::from_value<PluginSpec>(element);
    if (!spec || spec->name.empty() || spec->command.empty()) {
      log::warn(kPluginsLog,
                fmt::format("{}: an entry without a name or command was skipped", kPluginsFile));
      continue;
    }
    specs.push_back(std::move(*spec));
  }
  return specs;
}

}  // namespace

PluginStatus Plugins::Entry::status() const {
  PluginStatus s;
  s.name = spec.name;
  s.command = spec.command;
  s.args = spec.args;
  for (const auto& [key, value] : spec.env) s.env_keys.push_back(key);
  s.running = adapter && adapter->running();
  if (adapter)
    for (const auto& action : adapter->actions()) s.tools.push_back(action.name);
  if (!s.running) s.error = error.value_or("the server stopped");
  return s;
}

std::shared_ptr<Plugins> Plugins::load(std::filesystem::path root) {
  std::shared_ptr<Plugins> plugins(new Plugins(std::move(root)));
  for (PluginSpec& spec : read_specs(plugins->root_)) {
    Entry entry{std::move(spec), nullptr, std::nullopt};
    if (auto adapter = plugins->connect(entry.spec)) {
      log::info(kPluginsLog, fmt::format("loaded MCP plugin `{}`", entry.spec.name));
      entry.adapter = std::move(*adapter);
    } else {
      entry.error = adapter.error().message();
      log::warn(kPluginsLog,
                fmt::format("MCP plugin `{}` failed to load: {}", entry.spec.name, *entry.error));
    }
    plugins->entries_.push_back(std::move(entry));
  }
  plugins->load_marketplace();
  return plugins;
}

Result<PluginStatus> Plugins::add(PluginSpec spec, std::span<const std::string> reserved) {
  if (!plugin_name(spec.name))
    return std::unexpected(AgentError::plugin(
        fmt::format("`{}` is not a plugin name (lower-case letters, digits, - and _)", spec.name)));
  for (const auto& name : reserved)
    if (name == spec.name)
      return std::unexpected(AgentError::plugin(
          fmt::format("`{}` is already the name of the app's own tools", spec.name)));
  auto taken = [&] {
    for (const auto& e : entries_)
      if (e.spec.name == spec.name) return true;
    return false;
  };
  {
    std::shared_lock lock(entries_mutex_);
    if (taken())
      return std::unexpected(
          AgentError::plugin(fmt::format("there is already a plugin named `{}`", spec.name)));
  }
  if (blank_command(spec.command))
    return std::unexpected(AgentError::plugin("a plugin needs a command"));

  auto adapter = connect(spec);
  if (!adapter)
    return std::unexpected(AgentError::plugin(
        fmt::format("`{}` did not start: {}", spec.name, adapter.error().message())));

  std::shared_ptr<McpAdapter> unused;  // released after the lock
  std::unique_lock lock(entries_mutex_);
  if (taken()) {
    unused = std::move(*adapter);
    lock.unlock();
    return std::unexpected(
        AgentError::plugin(fmt::format("there is already a plugin named `{}`", spec.name)));
  }
  entries_.push_back(Entry{std::move(spec), std::move(*adapter), std::nullopt});
  PluginStatus status = entries_.back().status();
  if (auto written = write_file(root_, entries_); !written) return std::unexpected(written.error());
  return status;
}

Status Plugins::remove(std::string_view name) {
  std::vector<Entry> dropped;  // released after the lock
  std::unique_lock lock(entries_mutex_);
  std::vector<Entry> kept;
  for (auto& e : entries_) (e.spec.name == name ? dropped : kept).push_back(std::move(e));
  entries_ = std::move(kept);
  if (dropped.empty())
    return std::unexpected(AgentError::plugin(fmt::format("no plugin named `{}`", name)));
  return write_file(root_, entries_);
}

Result<PluginStatus> Plugins::restart(std::string_view name) {
  auto find = [&]() -> Entry* {
    for (auto& e : entries_)
      if (e.spec.name == name) return &e;
    return nullptr;
  };
  auto missing = [&] {
    return std::unexpected(AgentError::plugin(fmt::format("no plugin named `{}`", name)));
  };
  PluginSpec spec;
  {
    std::shared_ptr<McpAdapter> old;  // released after the lock, before the new start
    std::unique_lock lock(entries_mutex_);
    Entry* entry = find();
    if (!entry) return missing();
    old = std::move(entry->adapter);
    spec = entry->spec;
    lock.unlock();
  }

  auto adapter = connect(spec);

  std::shared_ptr<McpAdapter> unused;  // released after the lock
  std::unique_lock lock(entries_mutex_);
  Entry* entry = find();
  if (!entry) {
    if (adapter) unused = std::move(*adapter);
    lock.unlock();
    return missing();
  }
  if (adapter) {
    unused = std::move(entry->adapter);  // a restart that finished meanwhile
    entry->adapter = std::move(*adapter);
    entry->error.reset();
  } else {
    entry->error = adapter.error().message();
  }
  return entry->status();
}

std::vector<PluginStatus> Plugins::list() const {
  std::shared_lock lock(entries_mutex_);
  std::vector<PluginStatus> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.status());
  return out;
}

std::vector<std::shared_ptr<vok_tools::Adapter>> Plugins::adapters() const {
  std::shared_lock lock(entries_mutex_);
  std::vector<std::shared_ptr<vok_tools::Adapter>> out;
  for (const auto& e : entries_)
    if (e.adapter) out.push_back(e.adapter);
  return out;
}

vok_tools::Result<std::shared_ptr<McpAdapter>> Plugins::connect(const PluginSpec& spec) const {
  std::vector<std::string> args;
  args.reserve(spec.args.size());
  for (const auto& a : spec.args) args.push_back(resolve(a, false));
  return McpAdapter::connect_within(spec.name, resolve(spec.command, true), args, spec.env,
                                    start_timeout);
}

std::string Plugins::resolve(std::string_view value, bool command) const {
  const std::filesystem::path path(value);
  const bool inside =
      !path.is_absolute() && (value.find('/') != std::string_view::npos ||
                              (!command && value.find('.') != std::string_view::npos));
  if (!inside) return std::string(value);
  const std::filesystem::path joined = root_ / path;
  std::error_code ec;
  return std::filesystem::exists(joined, ec) ? joined.string() : std::string(value);
}

Status Plugins::write_file(const std::filesystem::path& root, std::span<const Entry> entries) {
  Value file = Value::object();
  if (auto text = detail::read_state_file(root, kPluginsFile))
    if (auto parsed = json::parse(*text); parsed && parsed->is_object()) file = std::move(*parsed);
  Value specs = Value::array();
  for (const auto& e : entries) {
    auto spec = json::to_value(e.spec);
    if (!spec) return std::unexpected(AgentError(std::move(spec).error()));
    specs.push_back(std::move(*spec));
  }
  file["plugins"] = std::move(specs);
  return detail::write_state_file(root, kPluginsFile, file);
}

}  // namespace vok_runtime::plugins
