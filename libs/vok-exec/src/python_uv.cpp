// The uv-built Python runtime (see python.hpp).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vok_core/text/utf8.hpp"
#include "vok_exec/python.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/env.hpp"
#include "vok_os/inherited_env.hpp"
#include "vok_os/log.hpp"
#include "vok_tools/subprocess/runner.hpp"

namespace vok_exec::python {

namespace {

// Builds and describes a Python environment made with uv, kept under one root folder, and hands
// out the launch data for running code in it. ready() is the entry point: under the setup lock it
// tests the marker file, calls install() if the marker does not match, then returns launch().
// install() removes the marker first and writes it last, so the marker's text stands for a
// completed set-up. The uv path can be replaced while other threads read it, so it has a mutex of
// its own. The caches install() fills are the ones launch() names as seeds for each run's home.
constexpr std::string_view kLogTarget = "vok_exec";

std::string display(const std::filesystem::path& p) {
  return vok_core::text::lossy_utf8(p.native());
}

// Text of nothing but white space gives an empty string, so a command that printed only newlines
// adds nothing to an error message.
std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  // A read that breaks off counts as no text, so half a marker or half a pyvenv.cfg is not
  // compared or parsed.
  if (in.bad()) return std::nullopt;
  return std::move(buf).str();
}

// The error_code form does not throw: a path that cannot be examined simply counts as not a
// regular file.
bool is_regular(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// Cuts a pinned requirement at its "==", so "name==1.2" gives "name"; an entry without a pin comes
// back whole.
std::string package_name(std::string_view entry) {
  const auto at = entry.find("==");
  return std::string(at == std::string_view::npos ? entry : entry.substr(0, at));
}

std::string needs_uv() {
  return fmt::format("needs uv ({}) to set up Python", kUvDocs);
}

// Writes the readiness marker whole; a failure is the system's own words for it.
std::optional<std::string> write_marker(const std::filesystem::path& file, std::string_view text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::generic_category().message(errno);
  std::size_t done = 0;
  // write() may take fewer bytes than offered, so the loop goes on from `done` until the whole
  // text is out; a call interrupted by a signal is repeated.
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is kept before close(), which may overwrite it.
      const int e = errno;
      ::close(fd);
      return std::generic_category().message(e);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides too.
  if (::close(fd) != 0) return std::generic_category().message(errno);
  return std::nullopt;
}

}  // namespace

// Finds the base interpreter's folder in the text of a pyvenv.cfg. The first line whose key is
// exactly "home" wins, with white space around key and value dropped; without such a line the
// result is empty.
std::optional<std::filesystem::path> home_of_pyvenv(std::string_view cfg) {
  std::size_t start = 0;
  while (start <= cfg.size()) {
    auto end = cfg.find('\n', start);
    if (end == std::string_view::npos) end = cfg.size();
    std::string_view line = cfg.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto eq = line.find('=');
        eq != std::string_view::npos && trimmed(line.substr(0, eq)) == "home") {
      std::filesystem::path home = trimmed(line.substr(eq + 1));
      // The home line names the folder that holds the interpreter, while its library lies beside
      // that folder: "home = /opt/py/bin" gives /opt/py. A home not ending in "bin" is returned as
      // it stands.
      if (home.filename() == "bin") return home.parent_path();
      return home;
    }
    if (end == cfg.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

Python::Python(std::filesystem::path root) : root_(std::move(root)) {
  // The search path comes first; the two folders under the home directory are tried only when it
  // has no uv, and the first regular file found there is taken.
  uv_ = vok_tools::subprocess::which("uv");
  if (!uv_) {
    if (auto home = vok_os::dirs::home_variable()) {
      for (const char* rel : {".local/bin/uv", ".cargo/bin/uv"}) {
        auto candidate = std::filesystem::path(*home) / rel;
        if (is_regular(candidate)) {
          uv_ = candidate;
          break;
        }
      }
    }
  }
}

void Python::set_uv(std::optional<std::filesystem::path> uv) {
  std::lock_guard lock(uv_mutex_);
  uv_ = std::move(uv);
}

// Returns a copy made under the lock, so the caller's path stays valid when set_uv() replaces the
// member meanwhile.
std::optional<std::filesystem::path> Python::uv() const {
  std::lock_guard lock(uv_mutex_);
  return uv_;
}

std::string Python::says() const {
  std::vector<std::string> names;
  for (auto entry : PACKAGES) names.push_back(package_name(entry));
  return fmt::format("Python {} with {}", PYTHON_VERSION, fmt::join(names, ", "));
}

// An empty result means usable. A finished environment is enough without uv, since uv is needed
// only to build one.
std::optional<std::string> Python::available() const {
  if (uv() || is_ready()) return std::nullopt;
  return needs_uv();
}

// Shared by the runs and by the warm-up scripts in install(). The Agg backend lets matplotlib draw
// without a display.
std::vector<std::pair<std::string, std::string>> Python::env() const {
  return {{"MPLBACKEND", "Agg"},
          {"PYTHONDONTWRITEBYTECODE", "1"},
          {"PYTHONUNBUFFERED", "1"},
          {"VIRTUAL_ENV", display(root_ / "venv")}};
}

// The exact text of the marker. A change to the Python version, a package entry or a DuckDB
// extension changes it, so is_ready() turns false for environments built before and the next
// ready() rebuilds them.
std::string Python::wanted() {
  return fmt::format("python {}\n{}\nduckdb extensions {}\n", PYTHON_VERSION,
                     fmt::join(PACKAGES, "\n"), fmt::join(DUCKDB_EXTENSIONS, " "));
}

bool Python::is_ready() const {
  std::error_code ec;
  (void)std::filesystem::status(python(), ec);  // only whether it can be read
  // status() follows links, so an interpreter link whose target is gone gives an error here and
  // the environment counts as not ready, whatever the marker says.
  if (ec) return false;
  auto marker = read_text(root_ / "ready");
  return marker && *marker == wanted();
}

std::vector<Skill> Python::skills() const {
  return {{"data-analysis", data_analysis_skill(Offers{})}};
}

// The lock lets one caller at a time set up; one that waited tests is_ready() after getting it and
// so finds the other's finished work. `cancel` ends only the wait for the lock: install() is not
// given it, and its commands are bounded by their own timeouts.
Result<Launch> Python::ready(const vok_os::sync::CancelToken& cancel) {
  auto lock = setup_lock_.lock(cancel);
  if (!lock) return std::unexpected(ExecError::setup("code run cancelled"));
  if (!is_ready()) {
    auto uv_path = uv();
    if (!uv_path) {
      if (!is_ready()) return std::unexpected(ExecError::setup(needs_uv()));
      return std::unexpected(ExecError::setup("no uv"));
    }
    vok_os::log::info(kLogTarget,
                      fmt::format("setting up Python {} in {}", PYTHON_VERSION, display(root_)));
    if (auto failed = install(*uv_path))
      return std::unexpected(ExecError::setup(std::move(*failed)));
  }
  return launch();
}

Launch Python::launch() const {
  // "-B" writes no bytecode files and "-s" leaves out the user's own site packages. Each seed
  // pairs a folder under the root with its place in the run's home, where prepare() copies it.
  Launch launch{.program = python(),
                .args = {"-B", "-s"},
                .env = env(),
                .readable = {root_},
                .seeds = {{root_ / "matplotlib", ".matplotlib"},
                          {root_ / "duckdb-extensions", ".duckdb/extensions"}},
                .file = "main.py"};
  // The environment's interpreter relies on a base installation that may lie outside root_, so
  // that folder is made readable as well.
  if (auto cfg = read_text(root_ / "venv/pyvenv.cfg"))
    if (auto home = home_of_pyvenv(*cfg)) launch.readable.push_back(std::move(*home));
  return launch;
}

std::optional<std::string> Python::install(const std::filesystem::path& uv) {
  std::error_code ec;
  std::filesystem::create_directories(root_, ec);
  if (ec) return ec.message();
  std::filesystem::remove(root_ / "ready", ec);  // a half-built environment is never ready

  // The set-up commands inherit this program's environment less its own settings and keys.
  const auto inherited = vok_os::env::inherited();
  std::vector<std::vector<std::string>> steps = {
      {"venv", "--clear", "--managed-python", "--python", std::string(PYTHON_VERSION),
       display(root_ / "venv")},
      {"pip", "install", "--python", display(python())}};
  // The packages go to the second step, the pip one, which needs the environment that the first
  // step creates.
  for (auto entry : PACKAGES) steps[1].emplace_back(entry);
  for (auto& args : steps) {
    auto spec = vok_tools::subprocess::Spec::create(uv.string());
    spec.args = std::move(args);
    spec.env = inherited;
    spec.timeout = std::chrono::seconds(600);
    spec.tail = 4000;
    auto run = vok_tools::subprocess::run_spec(spec);
    if (!run) return run.error().message();
    // A failure in either step ends the set-up before the marker is written, so the next ready()
    // starts again, with "--clear" emptying what was left.
    if (run->code != 0) return "setting up Python failed: " + trimmed(run->stderr);
  }

  // The paths are put inside quoted Python strings, where a backslash would begin an escape: C:\x
  // becomes C:/x.
  auto slashed = [](const std::filesystem::path& p) {
    auto text = display(p);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
  };
  std::vector<std::string> installs;
  for (auto ext : DUCKDB_EXTENSIONS) installs.push_back(fmt::format("INSTALL {};", ext));
  // The doubled braces are fmt's way to write single ones for the Python dict. All INSTALL
  // statements go in one call, as "INSTALL a; INSTALL b;".
  const std::string duckdb = fmt::format(
      "import duckdb; c = duckdb.connect(config={{'extension_directory': '{}', "
      "'home_directory': '{}'}}); c.sql(\"{}\")",
      slashed(root_ / "duckdb-extensions"), slashed(root_), fmt::join(installs, " "));
  auto warm_env = env();
  warm_env.emplace_back("MPLCONFIGDIR", display(root_ / "matplotlib"));
  // These scripts fill the matplotlib cache and the extension folder ahead of the runs. A failure
  // is only logged and the marker is still written, so a failed warm-up is not tried again while
  // the marker matches.
  for (const std::string& script : {std::string("import matplotlib.pyplot"), duckdb}) {
    auto spec = vok_tools::subprocess::Spec::create(python().string());
    spec.args = {"-c", script};
    spec.env = warm_env;
    spec.timeout = std::chrono::seconds(120);
    spec.tail = 2000;
    auto run = vok_tools::subprocess::run_spec(spec);
    if (!run)
      vok_os::log::warn(kLogTarget, "Python setup step failed: " + run.error().message());
    else if (run->code != 0)
      vok_os::log::warn(kLogTarget, "Python setup step failed: " + trimmed(run->stderr));
  }

  return write_marker(root_ / "ready", wanted());
}

}  // namespace vok_exec::python
