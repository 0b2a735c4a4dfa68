// The catalog of agent programs, their offers and set-up; see catalog.hpp.
#include "vok_acp/catalog.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "environment.hpp"
#include "vok_acp/client/acp.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/env.hpp"
#include "vok_os/process/child.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/process/tree.hpp"
#include "vok_tools/subprocess/runner.hpp"

namespace vok_acp {

// Finds, checks and sets up the agent programs a task can run on, driven by a fixed table of
// entries. A lookup locates an entry's connector; for Grok, a bounded `--version` run and a look
// for its sign-in file then turn the result into an offer with at most one next action. Setup
// works out that offer again and goes on only while the caller's action id still matches it, so
// install or update comes before sign-in. Setup and the making of a worker both put the
// configuration below in place first, since it makes Grok ask before commands and edits. Lookups
// and checks are done anew on each call.
const std::string_view kGrokConfig = R"toml([cli]
auto_update = false

[ui]
permission_mode = "ask"
remember_tool_approvals = false

[permission]
ask = ["Bash(*)", "Edit(*)"]

[compat.claude]
skills = false
rules = false
agents = false
mcps = false
hooks = false
sessions = false

[compat.cursor]
skills = false
rules = false
agents = false
mcps = false
hooks = false
sessions = false

[compat.codex]
sessions = false

[workflows]
enabled = false
)toml";

namespace {

namespace fs = std::filesystem;
namespace json = vok_core::json;
using worker::WorkerError;
using worker::WorkerOffer;
using worker::WorkerState;

constexpr std::chrono::milliseconds kCheckPoll{25};
// Compared with whole elapsed seconds, rounded down: at 2.99 s the count is still 2, so the check
// gives up at the first poll at or after 3 s.
constexpr std::chrono::seconds kCheckLimit{3};
// The pinned version has to begin with a prefix in Grok's `versions` ("1.0." accepts 1.0.50).
// Otherwise a finished install would still be offered as needing an update. The entry's hint names
// the version too, so the three change together.
constexpr std::string_view kGrokPackage = "@xai-official/grok@1.0.50";

// Builds {"claudeCode":{"options":{"settingSources":[]}}}. The empty list is sent on purpose: it
// names no settings source to load, which differs from leaving the key out. The `meta` model route
// uses the same `options` object for its "model" key.
std::optional<json::Value> claude_meta() {
  json::Value meta = json::Value::object();
  meta["claudeCode"] = json::Value::object();
  meta["claudeCode"]["options"] = json::Value::object();
  meta["claudeCode"]["options"]["settingSources"] = json::Value::array();
  return meta;
}

// Follows symbolic links, so the links npm puts in `.bin` count when their target is a regular
// file. A missing path or a failed status reads as false, not as an error.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

// The model's id is prefixed with its agent, as in "agent:grok:grok-4.5". An entry without models,
// such as Codex, gives an empty list.
std::vector<worker::WorkerModel> models_of(const Entry& entry) {
  std::vector<worker::WorkerModel> models;
  for (const auto& [id, label] : entry.models)
    models.push_back({fmt::format("agent:{}:{}", entry.id, id), label});
  return models;
}

// Plain prefix match, which is why the prefixes end in a dot: "0.16." takes "0.16.3" but neither
// "0.160.1" nor a bare "0.16". An empty list accepts nothing, so the caller must test for that
// case first.
bool accepted(const Entry& entry, const std::string& version) {
  return std::ranges::any_of(entry.versions,
                             [&](const std::string& p) { return version.starts_with(p); });
}

}  // namespace

// The order here is the order of the offers. Without a `workers` folder Grok has no private home:
// it is then looked up through its variable or PATH, `prepare` does nothing for it, and install
// and update are refused.
std::vector<Entry> entries_at(const std::optional<fs::path>& workers) {
  std::vector<Entry> entries;
  // Because `config_var` is set, a run starts this connector with a temporary HOME and without
  // CLAUDE_CONFIG_DIR; the person's own values of both are handed to the session separately.
  entries.push_back(Entry{
      .home = std::nullopt,
      .id = "claude-code",
      .label = "Claude Code",
      .connector = "claude-agent-acp",
      .override_var = "VOK_CLAUDE_CODE_ACP",
      .args = {},
      .meta = &claude_meta,
      .versions = {"0.23."},
      .pass_env = {},
      .models = {{"sonnet", "Sonnet"}, {"opus", "Opus"}, {"haiku", "Haiku"}},
      .hint = "install Claude Code and its connector (`npm install -g "
              "@zed-industries/claude-agent-acp@0.23`), then sign in with `claude`",
      .default_model = std::nullopt,
      .ask_mode = "default",
      .config_var = "CLAUDE_CONFIG_DIR",
      .model_route = ModelRoute::meta,
  });
  // The inner quotes belong to the values, which are passed as single arguments. With no model
  // chosen, a run's command line ends as -c approval_policy="untrusted" -c
  // sandbox_mode="read-only" -c model="gpt-5.5". There is no `ask_mode` here, so asking before
  // changes rests on these arguments.
  entries.push_back(Entry{
      .home = std::nullopt,
      .id = "codex",
      .label = "Codex",
      .connector = "codex-acp",
      .override_var = "VOK_CODEX_ACP",
      .args = {"-c", "approval_policy=\"untrusted\"", "-c", "sandbox_mode=\"read-only\""},
      .meta = nullptr,
      .versions = {"0.16."},
      .pass_env = {"CODEX_HOME"},
      .models = {},
      .hint = "install Codex and its connector (`npm install -g @zed-industries/codex-acp@0.16`), "
              "then sign in with `codex`",
      .default_model = "gpt-5.5",
      .ask_mode = std::nullopt,
      .config_var = std::nullopt,
      .model_route = ModelRoute::command_line,
  });
  // The one entry with a private home, and the one that `offers` and `setup` treat by its id
  // "grok". The run also compares that id to make the turn's permission handling strict, so
  // renaming it changes more than a label.
  entries.push_back(Entry{
      .home = workers ? std::optional<fs::path>(*workers / "grok") : std::nullopt,
      .id = "grok",
      .label = "Grok",
      .connector = "grok",
      .override_var = "VOK_GROK_ACP",
      .args = {"agent", "stdio"},
      .meta = nullptr,
      .versions = {"1.0."},
      .pass_env = {},
      .models = {{"grok-4.7", "Grok 4.7"},
                 {"grok-4.7-build-fast", "Grok 4.7 Fast"},
                 {"grok-4.6", "Grok 4.6"},
                 {"grok-4.5", "Grok 4.5"}},
      .hint = "install Grok 1.0.50 in VOK's private worker folder, then sign in with `grok login "
              "--device-auth`",
      .default_model = std::nullopt,
      .ask_mode = std::nullopt,
      .config_var = std::nullopt,
      .model_route = ModelRoute::config_option,
  });
  return entries;
}

std::optional<fs::path> Catalog::find(const Entry& entry) {
  // A set override is final: when it does not name a regular file the program counts as missing,
  // and neither the private folder nor PATH is tried. A mistyped path thus never silently starts a
  // different connector.
  if (auto named = detail::raw_env(entry.override_var)) {
    if (regular_file(*named)) return fs::path(*named);
    return std::nullopt;
  }
  if (entry.home) {
    // This is where `npm install --prefix <home>` links a package's programs, so what setup
    // installs is found here, ahead of a copy on PATH.
    const fs::path local = *entry.home / "node_modules" / ".bin" / entry.connector;
    if (regular_file(local)) return local;
  }
  const std::string path = detail::raw_env("PATH").value_or("");
  std::size_t start = 0;
  // For "/a::/b" the steps are start 0 ("/a"), 3 (empty, skipped), 4 ("/b"), then 7, which is past
  // the size of 6 and ends the loop. An empty PATH takes one step and finds nothing.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string folder = path.substr(start, end - start);
    // An empty entry would be the current folder: a program planted wherever the runtime was
    // started is never taken for the connector.
    if (!folder.empty() && regular_file(fs::path(folder) / entry.connector))
      return fs::path(folder) / entry.connector;
    start = end + 1;
  }
  return std::nullopt;
}

std::expected<CheckOutput, CheckFailure> Catalog::output(const fs::path& program,
                                                         const std::vector<std::string>& args,
                                                         const Entry& entry) {
  auto command = vok_os::process::command(program);
  command.args(args);
  detail::allow_listed(command);
  detail::private_home(entry, command);
  command
      .streams({.input = vok_os::process::Stdio::null,
                .output = vok_os::process::Stdio::piped,
                .error = vok_os::process::Stdio::piped})
      .kill_on_drop(true);
  auto child = command.spawn();
  // The false flag marks a program that never started. `offer` turns that into an update, while a
  // timeout leads to "Check again".
  if (!child) return std::unexpected(CheckFailure{child.error().message(), false});
  vok_os::process::Tree group(*child);
  // Both pipes are handed to collectors before the wait loop. A program that fills a pipe nobody
  // reads blocks, and would then look like one that does not finish.
  auto out = vok_tools::subprocess::drain(child->take_stdout(), std::size_t{64 * 1024});
  auto err = vok_tools::subprocess::drain(child->take_stderr(), std::size_t{64 * 1024});
  const auto started = vok_os::sync::Clock::now();
  for (;;) {
    auto ended = child->try_wait();
    if (!ended) break;
    // The rest of the group is stopped before the output is collected, since a process left behind
    // could hold the pipes open. Each `finish` is given one second as well, so collecting adds its
    // own time to the limit above.
    if (*ended) {
      (void)group.stop(vok_os::sync::CancelToken::never());
      CheckOutput got;
      got.success = (*ended)->success();
      got.out = std::move(out).finish(std::chrono::seconds(1));
      got.err = std::move(err).finish(std::chrono::seconds(1));
      return got;
    }
    const auto whole =
        std::chrono::duration_cast<std::chrono::seconds>(vok_os::sync::Clock::now() - started);
    if (whole >= kCheckLimit) break;
    vok_os::sync::CancelToken::never().sleep_for(kCheckPoll);
  }
  // The group goes first, then the child is killed and reaped. The wait cannot be cancelled, so it
  // has to come after the kill.
  group.terminate();
  (void)child->kill();
  (void)child->wait(vok_os::sync::CancelToken::never());
  return std::unexpected(CheckFailure{"the check did not finish in time", true});
}

// Takes the first word that starts with a digit and cuts trailing characters that are neither
// digits nor dots: "grok 1.0.50 (stable)" gives "1.0.50" and "0.16.3-beta" gives "0.16.3". A word
// like "v1.2" is passed over. Characters inside the word stay, so "1.0.5-rc2" is kept whole.
std::optional<std::string> Catalog::version(std::string_view text) {
  const std::string decoded = vok_core::text::lossy_utf8(text);
  for (const std::string_view word : vok_core::text::split_white_space(decoded)) {
    if (word.empty() || word.front() < '0' || word.front() > '9') continue;
    const auto keep = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    std::size_t b = 0;
    std::size_t e = word.size();
    while (b < e && !keep(word[b])) ++b;
    while (e > b && !keep(word[e - 1])) --e;
    return std::string(word.substr(b, e - b));
  }
  return std::nullopt;
}

// The id, such as "worker-setup-v1:grok:install", carries the agent and the kind but not the
// label, so rewording a button does not invalidate it.
worker::WorkerAction Catalog::action(const Entry& entry, std::string_view kind, std::string label) {
  return {fmt::format("worker-setup-v1:{}:{}", entry.id, kind), std::string(kind),
          std::move(label)};
}

// Each test relies on the one before: found, answering in time, an accepted version, signed in.
// The first that fails decides the state and its single action; passing them all leaves "ready"
// with no action. This starts the program, so it can block for the length of a check.
WorkerOffer Catalog::offer(const Entry& entry) {
  WorkerOffer o{.spec = fmt::format("agent:{}", entry.id),
                .title = entry.label,
                .discoverable = true,
                .state = WorkerState::ready,
                .models = models_of(entry),
                .action = std::nullopt};
  const auto with = [&](WorkerState state, std::string_view kind, std::string label) {
    o.state = state;
    o.action = action(entry, kind, std::move(label));
    return o;
  };
  const std::optional<fs::path> found = find(entry);
  if (!found) return with(WorkerState::missing, "install", fmt::format("Install {}", entry.label));
  auto checked = output(*found, {"--version"}, entry);
  if (!checked && checked.error().timed_out)
    return with(WorkerState::timed_out, "check", "Check again");
  const auto needs_update = [&] {
    return with(WorkerState::needs_update, "update", fmt::format("Update {}", entry.label));
  };
  // A run that could not start fails the check; how a started one exited does not: the
  // version it printed decides.
  if (!checked && !entry.versions.empty()) return needs_update();
  if (checked) {
    // Standard error is read only when standard output is entirely empty, for programs that print
    // their version there.
    const std::string& text = checked->out.empty() ? checked->err : checked->out;
    const std::optional<std::string> v = version(text);
    if (!entry.versions.empty() && (!v || !accepted(entry, *v))) return needs_update();
  }
  if (!entry.home || !regular_file(*entry.home / "auth.json"))
    return with(WorkerState::signed_out, "sign_in", fmt::format("Sign in to {}", entry.label));
  return o;
}

// Starts no process: "ready" here means just that the connector was found. Its version is checked
// later, when a session is opened.
WorkerOffer Catalog::compatibility_offer(const Entry& entry) {
  return WorkerOffer{.spec = fmt::format("agent:{}", entry.id),
                     .title = entry.label,
                     .discoverable = false,
                     .state = find(entry) ? WorkerState::ready : WorkerState::unsupported,
                     .models = models_of(entry),
                     .action = std::nullopt};
}

std::expected<void, AcpError> Catalog::prepare(const Entry& entry) {
  if (!entry.home) return {};
  const auto failed = [&](std::string why) {
    return std::unexpected(AcpError::NotPrepared{.label = entry.label, .why = std::move(why)});
  };
  std::error_code ec;
  fs::create_directories(*entry.home, ec);
  if (ec) return failed(ec.message());
  const fs::path config = *entry.home / "config.toml";
  std::string held;
  {
    std::ifstream in(config, std::ios::binary);
    if (in) held.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Rewritten only when the bytes differ, and a missing file reads as empty and so differs. An
  // edit made by hand lasts until the next call, which keeps the ask-first settings in force for
  // each new worker.
  if (held != kGrokConfig) {
    std::ofstream out(config, std::ios::binary | std::ios::trunc);
    out.write(kGrokConfig.data(), static_cast<std::streamsize>(kGrokConfig.size()));
    // Closed before the test because buffered bytes may be written only now, and a full disk would
    // show up here.
    out.close();
    if (!out) return failed(fmt::format("{}: could not be written", config.string()));
  }
  // Modes 0700 for the folder, which also holds the sign-in file, and 0600 for the configuration.
  // They are set again even when the text was left as it was.
  fs::permissions(*entry.home, fs::perms::owner_all, ec);
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write, ec);
  return {};
}

std::expected<worker::WorkerSetup, AcpError> Catalog::setup_for(const Entry& entry,
                                                                std::string_view kind) {
  if (auto prepared = prepare(entry); !prepared) return std::unexpected(prepared.error());
  const auto no_action = [&] {
    return std::unexpected(
        AcpError::NoSetupAction{.kind = std::string(kind), .label = entry.label});
  };
  worker::WorkerSetup s;
  // The package is Grok's whatever the entry, which holds because `setup` lets no other agent
  // through.
  if (kind == "install" || kind == "update") {
    if (!entry.home) return no_action();
    s.command = {"npm", "install", "--prefix", entry.home->string(), std::string(kGrokPackage)};
  } else if (kind == "sign_in") {
    const auto found = find(entry);
    if (!found) return std::unexpected(AcpError::NotInstalled{entry.label});
    s.command = {found->string(), "login", "--device-auth"};
  } else {
    return no_action();
  }
  s.folder = entry.home.value_or(fs::path());
  for (const std::string_view name : kAllowList)
    if (auto v = vok_os::env::get(std::string(name)); v && vok_core::text::valid_utf8(*v))
      s.env.emplace_back(std::string(name), std::move(*v));
  // HOME may now be in the list twice: the person's from the allow-list, then the private one. The
  // later entry is the one meant for the program, so the order matters.
  if (entry.home) {
    s.env.emplace_back("HOME", entry.home->string());
    s.env.emplace_back("GROK_HOME", entry.home->string());
    s.env.emplace_back("GROK_AGENT_DASHBOARD", "0");
    s.env.emplace_back("GROK_WORKFLOWS", "0");
  }
  s.isolated = true;
  return s;
}

std::vector<WorkerOffer> Catalog::offers() const {
  std::vector<WorkerOffer> list;
  for (const Entry& e : entries_)
    list.push_back(e.id == "grok" ? offer(e) : compatibility_offer(e));
  return list;
}

// An empty result means the spec is not one this catalog sets up; an error means it is, but the
// request is refused.
std::expected<std::optional<worker::WorkerSetup>, WorkerError> Catalog::setup(
    std::string_view spec, std::string_view action_id) const {
  const auto parsed = worker::parse_spec(spec);
  if (!parsed) return std::nullopt;
  const auto entry = std::ranges::find(entries_, parsed->worker, &Entry::id);
  if (entry == entries_.end() || entry->id != "grok") return std::nullopt;
  // The state is checked afresh instead of trusting the id. If an install finished meanwhile, the
  // current action is "sign_in" and the old "install" id is refused.
  const WorkerOffer now = offer(*entry);
  if (!now.action)
    return std::unexpected(WorkerError::refused(fmt::format("{} is already ready", entry->label)));
  if (now.action->id != action_id)
    return std::unexpected(WorkerError::refused(
        fmt::format("{} setup changed; check it again before continuing", entry->label)));
  auto made = setup_for(*entry, now.action->kind);
  if (!made) return std::unexpected(WorkerError::refused(made.error().message()));
  return std::optional<worker::WorkerSetup>(std::move(*made));
}

// An unknown id gives a null pointer as a success, so callers must test the pointer as well as the
// error. The worker gets its own copy of the path and the entry and does not depend on the
// catalog's lifetime.
std::expected<std::shared_ptr<worker::Worker>, WorkerError> Catalog::worker(
    std::string_view id) const {
  const auto entry = std::ranges::find(entries_, id, &Entry::id);
  if (entry == entries_.end()) return nullptr;
  const auto found = find(*entry);
  if (!found)
    return std::unexpected(
        WorkerError::refused(fmt::format("{} is not set up here: {}", entry->label, entry->hint)));
  if (auto prepared = prepare(*entry); !prepared)
    return std::unexpected(WorkerError::refused(prepared.error().message()));
  return std::make_shared<client::Acp>(*found, *entry);
}

}  // namespace vok_acp
