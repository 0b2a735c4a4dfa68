// The computer's own Python as a code-run runtime (see python.hpp): a virtual environment
// with the system's site packages, set up without downloading anything.
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vok_core/text/utf8.hpp"
#include "vok_exec/python.hpp"
#include "vok_os/inherited_env.hpp"
#include "vok_os/log.hpp"
#include "vok_os/sync/thread_name.hpp"
#include "vok_tools/subprocess/runner.hpp"

namespace vok_exec::python {

namespace {

constexpr std::string_view kSystemLogTarget = "vok_exec";

// The data-analysis modules asked for, in the order the description names them.
constexpr std::array<std::string_view, 8> kModules = {"pandas",   "numpy",      "matplotlib",
                                                      "openpyxl", "xlsxwriter", "python_calamine",
                                                      "duckdb",   "pyarrow"};

std::string shown_path(const std::filesystem::path& p) {
  return vok_core::text::lossy_utf8(p.native());
}

std::string stripped(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

std::optional<std::string> file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  return std::move(buf).str();
}

// What `interpreter` reports: its version and the data-analysis modules it has; an empty
// version when it could not be asked.
SystemPython::Found ask(const std::filesystem::path& interpreter,
                        const vok_os::sync::CancelToken& stop) {
  SystemPython::Found found;
  std::string list;
  for (auto m : kModules) list += fmt::format("'{}',", m);
  auto spec = vok_tools::subprocess::Spec::create(interpreter.string());
  spec.args = {"-I", "-c",
               fmt::format("import sys, importlib.util as u\n"
                           "print('%d.%d' % sys.version_info[:2])\n"
                           "print(' '.join(n for n in [{}] if u.find_spec(n)))",
                           list)};
  spec.env = vok_os::env::inherited();
  spec.timeout = std::chrono::seconds(30);
  spec.tail = 4000;
  auto run = vok_tools::subprocess::run_managed(spec, false, stop);
  if (!run || run->code != 0) return found;
  std::istringstream lines(run->stdout);
  std::string version, modules;
  std::getline(lines, version);
  std::getline(lines, modules);
  found.version = stripped(version);
  std::istringstream words(modules);
  for (std::string w; words >> w;) found.modules.push_back(w);
  auto has = [&](std::string_view m) {
    return std::find(found.modules.begin(), found.modules.end(), m) != found.modules.end();
  };
  found.offers = Offers{.pandas = has("pandas"),
                        .numpy = has("numpy"),
                        .matplotlib = has("matplotlib"),
                        .openpyxl = has("openpyxl"),
                        .xlsxwriter = has("xlsxwriter"),
                        .calamine = has("python_calamine"),
                        .duckdb = has("duckdb"),
                        .pyarrow = has("pyarrow")};
  return found;
}

// The interpreters asked in this process: their answers, and those being asked now.
struct Answers {
  std::mutex mutex;
  std::condition_variable answered;
  std::map<std::filesystem::path, std::unique_ptr<const SystemPython::Found>> found;
  std::set<std::filesystem::path> asking;
};

Answers& answers() {
  // Never freed: a question asked ahead may still be under way when the program exits.
  static auto* const kept = new Answers();  // NOLINT: deliberately never freed
  return *kept;
}

// Each interpreter is asked once per process: what it has does not change while the program
// runs, and asking costs a Python start. A caller that comes while it is being asked waits
// for that answer; the question itself is asked without the lock.
// A question cut short by `stop` is not kept: the next caller asks again. Null then.
const SystemPython::Found* asked(const std::filesystem::path& interpreter,
                                 const vok_os::sync::CancelToken& stop) {
  Answers& a = answers();
  std::unique_lock lock(a.mutex);
  a.answered.wait(lock, [&] { return !a.asking.contains(interpreter); });
  if (const auto it = a.found.find(interpreter); it != a.found.end()) return it->second.get();
  a.asking.insert(interpreter);
  lock.unlock();
  auto answer = std::make_unique<const SystemPython::Found>(ask(interpreter, stop));
  lock.lock();
  a.asking.erase(interpreter);
  a.answered.notify_all();
  if (stop.cancelled()) return nullptr;
  return a.found.emplace(interpreter, std::move(answer)).first->second.get();
}

const SystemPython::Found& asked(const std::filesystem::path& interpreter) {
  return *asked(interpreter, vok_os::sync::CancelToken::never());
}

// The threads asking ahead; the program's end stops their questions and joins them.
class AheadThreads {
 public:
  AheadThreads() = default;
  AheadThreads(const AheadThreads&) = delete;
  AheadThreads& operator=(const AheadThreads&) = delete;
  ~AheadThreads() {
    stop_.cancel();
    std::vector<std::jthread> all;
    {
      const std::scoped_lock held(mutex_);
      all.swap(threads_);
    }
  }
  void start(const std::filesystem::path& interpreter) {
    const std::scoped_lock held(mutex_);
    threads_.push_back(vok_os::sync::spawn_named("vok-python-ask", [interpreter, stop = stop_] {
      (void)vok_os::sync::yield_to_foreground();  // asked ahead of need, beside the start
      (void)asked(interpreter, stop);
    }));
  }

 private:
  vok_os::sync::CancelToken stop_;
  std::mutex mutex_;
  std::vector<std::jthread> threads_;  // one per question asked ahead, each ends on its own
};

AheadThreads& ahead_threads() {
  static AheadThreads threads;
  return threads;
}

}  // namespace

void ask_ahead(const std::filesystem::path& interpreter) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(interpreter, ec)) return;
  {
    Answers& a = answers();
    const std::scoped_lock held(a.mutex);
    if (a.found.contains(interpreter) || a.asking.contains(interpreter)) return;
  }
  try {
    ahead_threads().start(interpreter);
  } catch (const std::system_error&) {
    // No thread to be had: whoever needs the answer asks.
  }
}

SystemPython::SystemPython(std::filesystem::path root, std::filesystem::path interpreter)
    : root_(std::move(root)), interpreter_(std::move(interpreter)) {}

const SystemPython::Found& SystemPython::found() const {
  return asked(interpreter_);
}

std::string SystemPython::says() const {
  const auto& f = found();
  const std::string version = f.version.empty() ? "3" : f.version;
  if (f.modules.empty()) return fmt::format("Python {}", version);
  std::vector<std::string> names;
  for (const auto& m : f.modules) names.push_back(m == "python_calamine" ? "python-calamine" : m);
  return fmt::format("Python {} with {}", version, fmt::join(names, ", "));
}

std::optional<std::string> SystemPython::available() const {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(interpreter_, ec) || found().version.empty())
    return fmt::format("needs {} with its venv module (Debian's python3-venv) to set up Python",
                       shown_path(interpreter_));
  return std::nullopt;
}

std::string SystemPython::wanted() const {
  std::string text = fmt::format("system python {}\n", found().version);
  for (const auto& m : found().modules) text += m + "\n";
  return text;
}

bool SystemPython::is_ready() const {
  std::error_code ec;
  (void)std::filesystem::status(python(), ec);  // only whether it can be read
  if (ec) return false;
  auto marker = file_text(root_ / "ready");
  return marker && !found().version.empty() && *marker == wanted();
}

std::vector<Skill> SystemPython::skills() const {
  return {{"data-analysis", data_analysis_skill(found().offers)}};
}

Result<Launch> SystemPython::ready(const vok_os::sync::CancelToken& cancel) {
  auto lock = setup_lock_.lock(cancel);
  if (!lock) return std::unexpected(ExecError::setup("code run cancelled"));
  if (!is_ready()) {
    if (auto why = available()) return std::unexpected(ExecError::setup(std::move(*why)));
    vok_os::log::info(kSystemLogTarget, fmt::format("setting up Python {} in {}", found().version,
                                                    shown_path(root_)));
    if (auto failed = install()) return std::unexpected(ExecError::setup(std::move(*failed)));
  }
  return launch();
}

Launch SystemPython::launch() const {
  Launch launch{.program = python(),
                .args = {"-B", "-s"},
                .env = {{"MPLBACKEND", "Agg"},
                        {"PYTHONDONTWRITEBYTECODE", "1"},
                        {"PYTHONUNBUFFERED", "1"},
                        {"VIRTUAL_ENV", shown_path(root_ / "venv")}},
                .readable = {root_},
                // Matplotlib keeps its font cache in ~/.cache/matplotlib on Linux.
                .seeds = {{root_ / "matplotlib", ".cache/matplotlib"}},
                .file = "main.py"};
  if (auto cfg = file_text(root_ / "venv/pyvenv.cfg"))
    if (auto home = home_of_pyvenv(*cfg)) launch.readable.push_back(std::move(*home));
  return launch;
}

std::optional<std::string> SystemPython::install() {
  std::error_code ec;
  std::filesystem::create_directories(root_, ec);
  if (ec) return ec.message();
  std::filesystem::remove(root_ / "ready", ec);

  auto spec = vok_tools::subprocess::Spec::create(interpreter_.string());
  spec.args = {"-m",
               "venv",
               "--clear",
               "--system-site-packages",
               "--without-pip",
               shown_path(root_ / "venv")};
  spec.env = vok_os::env::inherited();
  spec.timeout = std::chrono::seconds(600);
  spec.tail = 4000;
  auto run = vok_tools::subprocess::run_spec(spec);
  if (!run) return run.error().message();
  if (run->code != 0) return "setting up Python failed: " + stripped(run->stderr);

  if (found().offers.matplotlib) {
    auto warm = vok_tools::subprocess::Spec::create(python().string());
    warm.args = {"-c", "import matplotlib.pyplot"};
    warm.env = {{"MPLBACKEND", "Agg"},
                {"PYTHONDONTWRITEBYTECODE", "1"},
                {"MPLCONFIGDIR", shown_path(root_ / "matplotlib")}};
    warm.timeout = std::chrono::seconds(120);
    warm.tail = 2000;
    auto warmed = vok_tools::subprocess::run_spec(warm);
    if (!warmed)
      vok_os::log::warn(kSystemLogTarget, "Python setup step failed: " + warmed.error().message());
    else if (warmed->code != 0)
      vok_os::log::warn(kSystemLogTarget, "Python setup step failed: " + stripped(warmed->stderr));
  }

  std::ofstream out(root_ / "ready", std::ios::binary | std::ios::trunc);
  out << wanted();
  out.close();
  if (!out) return std::string("the readiness marker could not be written");
  return std::nullopt;
}

std::shared_ptr<Runtime> choose(const std::filesystem::path& root,
                                const std::filesystem::path& system_root) {
  auto uv = std::make_shared<Python>(root);
  if (uv->uv() || uv->is_ready()) return uv;
  auto system = std::make_shared<SystemPython>(system_root);
  if (!system->available()) return system;
  return uv;  // says what it needs
}

}  // namespace vok_exec::python
