// The MCP plug-in registry: loading `plugins.json` and starting every plug-in, adding,
// removing and restarting plug-ins, and writing the file back.
//
// Adapters are released outside the entries lock: releasing the last handle of an adapter
// kills its server and reaps it, which should not hold up readers of the list.
#include "vok_runtime/plugins/plugins.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "plugins/state_file.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_os/fs/file.hpp"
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

// An element of the "plugins" list read as a spec; none when it has no name or command.
std::optional<PluginSpec> read_spec(const Value& element) {
  auto spec = json::from_value<PluginSpec>(element);
  if (!spec || spec->name.empty() || spec->command.empty()) return std::nullopt;
  return std::move(*spec);
}

// The whole of `plugins.json` as an object: an empty one when there is no file. Anything
// else (a read error, text that is not JSON, JSON that is not an object, a "plugins" member
// that is not a list) is the person's list all the same, which this program cannot read:
// the reason, for the warning and for the refusal of every change.
vok_core::Expected<Value, std::string> read_list(const std::filesystem::path& root) {
  auto text = detail::read_state_file(root, kPluginsFile);
  if (!text) {
    if (text.error().kind() == vok_os::IoErrorKind::not_found) return Value::object();
    return std::unexpected(text.error().message());
  }
  auto file = json::parse(*text);
  if (!file) return std::unexpected(fmt::format("not valid JSON: {}", file.error().message()));
  if (!file->is_object()) return std::unexpected(std::string("not a JSON object"));
  if (auto list = file->find("plugins"); list != file->end() && !list->is_array())
    return std::unexpected(std::string("its \"plugins\" member is not a list"));
  return std::move(*file);
}

std::string unreadable_list(const std::filesystem::path& root, std::string_view problem) {
  return fmt::format("the plug-in list {} cannot be read: {}", (root / kPluginsFile).string(),
                     problem);
}

AgentError refused_list(const std::filesystem::path& root, std::string_view problem) {
  return AgentError::plugin(
      fmt::format("{}; repair or move it aside, then start again", unreadable_list(root, problem)));
}

// The specs of `plugins.json` in file order. An entry it cannot read is skipped with a
// warning (and kept in the file by every write); a list it cannot read loads nothing, with the
// warning "plugins.json: {problem}", and is answered as the problem.
vok_core::Expected<std::vector<PluginSpec>, std::string> read_specs(
    const std::filesystem::path& root) {
  auto file = read_list(root);
  if (!file) {
    log::warn(kPluginsLog, fmt::format("{}: {}", kPluginsFile, file.error()));
    return std::unexpected(std::move(file).error());
  }
  std::vector<PluginSpec> specs;
  auto list = file->find("plugins");
  if (list == file->end()) return specs;
  for (const Value& element : *list) {
    auto spec = read_spec(element);
    if (!spec) {
      log::warn(kPluginsLog,
                fmt::format("{}: an entry without a name or command was skipped", kPluginsFile));
      continue;
    }
    specs.push_back(std::move(*spec));
  }
  return specs;
}

// A list other users may read or write (it holds the servers' tokens) is made owner-only,
// with a warning; a link is not followed.
void tighten_list(const std::filesystem::path& root) {
  const std::filesystem::path path = root / kPluginsFile;
  auto file = vok_os::fs::File::open(path, O_RDONLY | O_NOFOLLOW);
  if (!file) return;  // missing, or unreadable: the read says why
  auto status = file->status();
  if (!status || !S_ISREG(status->st_mode) || (status->st_mode & 077) == 0) return;
  const unsigned mode = status->st_mode & 07777;
  if (::fchmod(file->fd(), 0600) != 0) {
    log::warn(kPluginsLog,
              fmt::format("{} is open to other users (mode {:04o}) and could not be "
                          "made owner-only: {}",
                          path.string(), mode, vok_os::IoError::last_os_error().message()));
    return;
  }
  log::warn(kPluginsLog, fmt::format("{} was open to other users (mode {:04o}): it is now "
                                     "owner-only (0600)",
                                     path.string(), mode));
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
  tighten_list(plugins->root_);
  auto specs = read_specs(plugins->root_);
  if (!specs) {
    plugins->list_problem_ = std::move(specs).error();
    specs.emplace();
  }
  std::vector<Entry> entries;
  entries.reserve(specs->size());
  for (PluginSpec& spec : *specs) entries.push_back(Entry{std::move(spec), nullptr, std::nullopt});
  // One after another in file order, each bounded by its start time-out.
  for (Entry& entry : entries) {
    if (auto adapter = plugins->connect(entry.spec)) {
      entry.adapter = std::move(*adapter);
      log::info(kPluginsLog, fmt::format("loaded MCP plugin `{}`", entry.spec.name));
    } else {
      entry.error = adapter.error().message();
      log::warn(kPluginsLog,
                fmt::format("MCP plugin `{}` failed to load: {}", entry.spec.name, *entry.error));
    }
  }
  plugins->entries_ = std::move(entries);
  plugins->load_marketplace();
  return plugins;
}

Result<PluginStatus> Plugins::add(PluginSpec spec, std::span<const std::string> reserved) {
  if (list_problem_) return std::unexpected(refused_list(root_, *list_problem_));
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
  // A failed write is the caller's error; the plug-in started and runs on in this program
  // (the next load will not find it).
  VOK_TRY(write_file(root_, entries_));
  return status;
}

Status Plugins::remove(std::string_view name) {
  if (list_problem_) return std::unexpected(refused_list(root_, *list_problem_));
  std::vector<Entry> dropped;  // released after the lock
  std::unique_lock lock(entries_mutex_);
  std::vector<Entry> kept;
  for (const auto& e : entries_) (e.spec.name == name ? dropped : kept).push_back(e);
  if (dropped.empty())
    return std::unexpected(AgentError::plugin(fmt::format("no plugin named `{}`", name)));
  // Dropped whether or not the file can be written: the person asked for the server to go.
  entries_ = std::move(kept);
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
  // The restart that finishes last decides, whether it started or failed: a server that
  // another restart started meanwhile is let go either way.
  unused = std::move(entry->adapter);
  if (adapter) {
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
  // What is on disk now: never written over when it cannot be read.
  auto file = read_list(root);
  if (!file) return std::unexpected(refused_list(root, file.error()));
  Value specs = Value::array();
  for (const auto& e : entries) {
    auto spec = json::to_value(e.spec);
    if (!spec) return std::unexpected(AgentError(std::move(spec).error()));
    specs.push_back(std::move(*spec));
  }
  // The entries this program cannot read stay in the file, after the ones it keeps.
  if (auto list = file->find("plugins"); list != file->end())
    for (Value& element : *list)
      if (!read_spec(element)) specs.push_back(std::move(element));
  (*file)["plugins"] = std::move(specs);
  return detail::write_state_file(root, kPluginsFile, *file);
}

}  // namespace vok_runtime::plugins
