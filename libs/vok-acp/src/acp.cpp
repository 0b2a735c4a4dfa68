// The run of one task on an external agent program and the clean-up of a run left behind;
// see acp.hpp.
#include "vok_acp/client/acp.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "environment.hpp"
#include "vok_acp/client/conn.hpp"
#include "vok_acp/client/turn.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/process/child.hpp"
#include "vok_os/process/command.hpp"
#include "vok_os/process/tree.hpp"
#include "vok_tools/subprocess/runner.hpp"

namespace vok_acp::client {

namespace {

namespace fs = std::filesystem;
namespace json = vok_core::json;
using worker::WorkerError;

constexpr std::chrono::milliseconds kTailWait{300};
constexpr std::size_t kTailChars = 400;

// A new temporary folder "vok-program-home…", removed with its content when this goes.
class ProgramHome {
 public:
  static std::expected<ProgramHome, std::string> make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(ec.message());
    std::string pattern = (base / "vok-program-homeXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::strerror(errno));
    return ProgramHome(fs::path(pattern));
  }
  ProgramHome(ProgramHome&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ProgramHome& operator=(ProgramHome&&) = delete;
  ~ProgramHome() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ProgramHome(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// The last `n` characters of `text`.
std::string last_chars(const std::string& text, std::size_t n) {
  const std::size_t count = vok_core::text::scalar_count(text);
  if (count <= n) return text;
  std::size_t skip = count - n;
  std::size_t i = 0;
  while (skip > 0 && i < text.size()) {
    (void)vok_core::text::next_scalar(text, i);
    --skip;
  }
  return text.substr(i);
}

}  // namespace

std::expected<worker::WorkerRun, WorkerError> Acp::run(worker::WorkerJob job) {
  const std::string& label = entry_.label;
  const auto did_not_start = [&](const std::string& error) {
    return std::unexpected(WorkerError::failed(fmt::format("{} did not start: {}", label, error)));
  };

  // 1. The working folder, the command and its environment.
  std::error_code ec;
  fs::path folder = fs::canonical(job.workspace, ec);
  if (ec) folder = job.workspace;
  auto command = vok_os::process::command(connector_);
  command.args(entry_.args);
  if (entry_.model_route == ModelRoute::command_line)
    if (const auto model = job.model ? job.model : entry_.default_model)
      command.arg("-c").arg(fmt::format("model=\"{}\"", *model));
  detail::allow_listed(command);
  for (const std::string& name : entry_.pass_env)
    if (auto v = detail::raw_env(name)) command.env(name, std::move(*v));
  detail::private_home(entry_, command);
  auto home = ProgramHome::make();
  if (!home) return did_not_start(home.error());
  std::vector<std::pair<std::string, std::string>> own_env;
  if (entry_.config_var) {
    if (auto v = detail::raw_env("HOME")) own_env.emplace_back("HOME", std::move(*v));
    if (auto v = detail::raw_env(*entry_.config_var))
      own_env.emplace_back(*entry_.config_var, std::move(*v));
    command.env("HOME", home->path().string()).env_remove(*entry_.config_var);
  }
  command.current_dir(folder)
      .streams({.input = vok_os::process::Stdio::piped,
                .output = vok_os::process::Stdio::piped,
                .error = vok_os::process::Stdio::piped})
      .kill_on_drop(true);
  auto child = command.spawn();
  if (!child) return did_not_start(child.error().message());

  // 2. Started: the session record, the standard error, the connection.
  const std::optional<int> pid = child->id();
  vok_os::process::Tree group(pid);
  std::optional<std::string> previous;
  if (job.state && (*job.state)->is_object())
    if (const auto s = (*job.state)->find("session"); s != (*job.state)->end() && s->is_string())
      previous = s->get<std::string>();
  if (job.keep_state) {
    json::Value record = json::Value::object();
    record["group"] = pid ? json::Value(*pid) : json::Value();
    record["session"] = previous ? json::Value(*previous) : json::Value();
    job.keep_state(record);
  }

  auto in = child->take_stdin();
  auto out = child->take_stdout();
  Tail tail(child->take_stderr());
  // 4. Ending, on every way out from here: the connection first, then the group, the child,
  // the collector and the home (in reverse order of declaration below).
  struct End {
    vok_os::process::Child& child;
    vok_os::process::Tree& group;
    ~End() {
      if (group.group() && *group.group() >= 2) group.terminate();
      (void)group.disarm();
      (void)child.kill();
      (void)child.wait(vok_os::sync::CancelToken::never());
    }
  } end{*child, group};
  if (!in) return std::unexpected(WorkerError::failed("started without input"));
  if (!out) return std::unexpected(WorkerError::failed("started without output"));
  Conn conn(std::move(*in), std::move(*out));
  Turn turn(folder, label, entry_.id == "grok");

  auto result = session(conn, entry_, job, folder, previous, pid, own_env, turn);
  if (result) {
    conn.close_input();
    return std::move(*result);
  }
  if (job.cancel.cancelled()) {
    json::Value params = json::Value::object();
    params["sessionId"] = turn.session();
    (void)conn.notify("session/cancel", params);
    conn.close_input();
    return worker::WorkerRun{
        .answer = turn.answer(), .stopped = true, .cost_micro_usd = turn.cost()};
  }
  conn.close_input();
  std::string message = fmt::format("{} {}", label, result.error().message());
  if (auto text = tail.text(kTailWait)) {
    const std::string cut(vok_core::text::trim_white_space(last_chars(*text, kTailChars)));
    if (!cut.empty()) message += fmt::format(" ({})", cut);
  }
  return std::unexpected(WorkerError::failed(std::move(message)));
}

void Acp::stop_left(const json::Value& state) {
  if (!state.is_object()) return;
  const auto g = state.find("group");
  if (g == state.end() || !(g->is_number_unsigned() || g->is_number_integer())) return;
  std::int64_t id = 0;
  if (g->is_number_unsigned()) {
    const auto u = g->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return;
    id = static_cast<std::int64_t>(u);
  } else {
    id = g->get<std::int64_t>();
  }
  if (id < 2 || id > std::numeric_limits<std::int32_t>::max()) return;
  const auto pgid = static_cast<pid_t>(id);
  if (::kill(pgid, 0) != 0 && errno == ESRCH) {
    // The leader is gone; members of its group may remain.
    (void)::killpg(pgid, SIGKILL);
    return;
  }
  // The id is taken: only the connector's own command line lets the group go.
  const std::string name = connector_.filename().string();
  if (name.empty()) return;
  auto spec = vok_tools::subprocess::Spec::create("ps");
  spec.args = {"-o", "command=", "-p", std::to_string(pgid)};
  // A `ps` that hangs would hold the task's restart without bound: it is stopped after 3 s,
  // and what it printed by then decides, so one that printed nothing kills nothing, as when
  // `ps` cannot run.
  spec.timeout = std::chrono::seconds(3);
  auto ran = vok_tools::subprocess::run_spec(spec);
  if (!ran) return;
  if (vok_core::text::lossy_utf8(ran->stdout).find(name) == std::string::npos) return;
  (void)::killpg(pgid, SIGKILL);
}

}  // namespace vok_acp::client
