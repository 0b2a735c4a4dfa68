// The sandbox of a code run: the macOS profile, the bubblewrap command line, the base
// environment and the protected dot-folders (see sandbox.hpp).
#include "vok_exec/sandbox.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "vok_core/text/utf8.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/find.hpp"
#include "vok_os/sync/thread_name.hpp"
#include "vok_tools/subprocess/runner.hpp"

namespace vok_exec::sandbox {

namespace {

std::string shown(const std::filesystem::path& path) {
  return vok_core::text::lossy_utf8(path.native());
}

std::optional<struct stat> lstat_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

}  // namespace

Env base_env(const std::filesystem::path& home, const std::optional<std::filesystem::path>& bin) {
  std::string path = bin ? shown(*bin) + ":/usr/bin:/bin" : "/usr/bin:/bin";
  return {{"HOME", shown(home)},
          {"TMPDIR", shown(home) + "/"},
          {"LANG", "en_US.UTF-8"},
          {"PATH", std::move(path)}};
}

std::vector<std::filesystem::path> absent_kept(const std::filesystem::path& project) {
  std::vector<std::filesystem::path> absent;
  for (auto name : KEPT_FOLDERS) {
    auto path = project / std::string(name);
    if (!lstat_of(path)) absent.push_back(std::move(path));
  }
  return absent;
}

std::vector<std::filesystem::path> linked_kept(const std::filesystem::path& project) {
  std::vector<std::filesystem::path> linked;
  for (auto name : KEPT_FOLDERS) {
    auto path = project / std::string(name);
    auto st = lstat_of(path);
    if (st && S_ISLNK(st->st_mode)) linked.push_back(std::move(path));
  }
  return linked;
}

std::vector<std::string> remove_created(std::span<const std::filesystem::path> paths) {
  std::vector<std::string> removed;
  for (const auto& path : paths) {
    auto st = lstat_of(path);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    // rmdir removes only an empty folder: anything inside came from outside the run.
    if (::rmdir(path.c_str()) != 0) continue;
    if (path.has_filename()) removed.push_back(shown(path.filename()));
  }
  return removed;
}

std::string param_value(const std::filesystem::path& path) {
  auto canonical = vok_os::dirs::canonicalize(path);
  return shown(canonical ? *canonical : path);
}

namespace macos {

namespace {

// The parameters of one profile, collected in definition order.
struct Params {
  Env pairs;
  std::string define(std::string name, const std::filesystem::path& path) {
    pairs.emplace_back(name, param_value(path));
    return fmt::format("(param \"{}\")", name);
  }
};

}  // namespace

std::pair<std::string, Env> profile(const Bounds& bounds) {
  Params params;
  const std::string project = params.define("PROJECT", bounds.project);
  const std::string scratch = params.define("SCRATCH", bounds.scratch);
  std::string read;
  for (std::size_t i = 0; i < bounds.readable.size(); ++i) {
    if (i > 0) read += ' ';
    read += "(subpath " + params.define(fmt::format("READ{}", i), bounds.readable[i]) + ")";
  }
  auto root = vok_os::dirs::canonicalize(bounds.project);
  const std::filesystem::path base = root ? *root : bounds.project;
  std::string kept;
  for (std::size_t i = 0; i < KEPT_FOLDERS.size(); ++i) {
    if (i > 0) kept += ' ';
    kept += "(subpath " +
            params.define(fmt::format("KEPT{}", i), base / std::string(KEPT_FOLDERS[i])) + ")";
  }
  std::string system;
  for (std::size_t i = 0; i < SYSTEM_PATHS.size(); ++i) {
    if (i > 0) system += ' ';
    system += fmt::format("(subpath \"{}\")", SYSTEM_PATHS[i]);
  }
  std::string text;
  text += "(version 1)\n";
  text += "(deny default)\n";
  text += "(allow process-fork)\n";
  text += "(allow process-exec)\n";
  text += "(allow signal (target same-sandbox))\n";
  text += "(allow sysctl-read)\n";
  text += "(allow mach-lookup (global-name \"com.apple.system.opendirectoryd.libinfo\"))\n";
  text += "(allow ipc-posix-shm-read-data ipc-posix-shm-write-data ipc-posix-shm-write-create)\n";
  text += "(allow file-read-metadata)\n";
  text += fmt::format(
      "(allow file-read* {} (literal \"/\") (literal \"/private\") (literal \"/etc\") "
      "(literal \"/tmp\") (literal \"/var\")\n",
      system);
  text += fmt::format("  (subpath {}) (subpath {}) {})\n", project, scratch, read);
  text += fmt::format("(allow file-write* (subpath {}) (subpath {}) (literal \"/dev/null\"))\n",
                      project, scratch);
  text += fmt::format("(deny file-write* {})\n", kept);
  text += "(deny network*)\n";
  return {std::move(text), std::move(params.pairs)};
}

Wrapped wrap(const std::filesystem::path& sandbox, const Bounds& bounds,
             const std::filesystem::path& program, std::span<const std::string> args) {
  auto [text, params] = profile(bounds);
  Wrapped out{.program = sandbox, .args = {"-p", std::move(text)}};
  for (auto& [name, value] : params) {
    out.args.emplace_back("-D");
    out.args.push_back(name + "=" + value);
  }
  out.args.push_back(shown(program));
  out.args.insert(out.args.end(), args.begin(), args.end());
  return out;
}

}  // namespace macos

namespace bwrap {

namespace {

// The unprivileged user and group a run is inside its namespace when the program runs as root.
constexpr std::string_view kRunId = "65534";

// What only its owner or group may read under `top` (the password hashes, host keys, sudo
// rules), each hidden: a file behind the empty /dev/null, a folder behind an empty read-only
// folder. A run of a program that runs as root is root outside its namespace, where the owner
// bits of root's files would still let it read them.
void hide_owner_only(const std::filesystem::path& top, std::vector<std::string>& args) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    const bool others_read = (st.permissions() & fs::perms::others_read) != fs::perms::none;
    const std::string path = it->path().string();
    if (fs::is_directory(st)) {
      const bool others_enter = (st.permissions() & fs::perms::others_exec) != fs::perms::none;
      if (others_read && others_enter) continue;
      args.insert(args.end(), {"--tmpfs", path, "--remount-ro", path});
      it.disable_recursion_pending();
    } else if (fs::is_regular_file(st) && !others_read) {
      args.insert(args.end(), {"--ro-bind", "/dev/null", path});
    }
  }
}

}  // namespace

std::vector<std::string> base_args() {
  std::vector<std::string> args = {
      // A user namespace of its own also bounds the run's processes when the application
      // runs as root, whom the process limit otherwise exempts.
      "--unshare-user", "--unshare-net", "--unshare-pid", "--die-with-parent",
      "--new-session",  "--ro-bind",     "/usr",          "/usr"};
  const bool root = ::geteuid() == 0;
  if (root)
    args.insert(args.begin() + 1, {"--uid", std::string(kRunId), "--gid", std::string(kRunId)});
  // Merged-/usr systems have these as links into /usr; others as folders of their own.
  for (std::string_view top : {"/bin", "/sbin", "/lib", "/lib64", "/lib32", "/libx32"}) {
    const std::filesystem::path path{std::string(top)};
    auto st = lstat_of(path);
    if (!st) continue;
    if (S_ISLNK(st->st_mode)) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(path, ec);
      if (ec) continue;
      args.insert(args.end(), {"--symlink", target.string(), std::string(top)});
    } else if (S_ISDIR(st->st_mode)) {
      args.insert(args.end(), {"--ro-bind", std::string(top), std::string(top)});
    }
  }
  args.insert(args.end(), {"--ro-bind", "/etc", "/etc"});
  if (root) hide_owner_only("/etc", args);
  args.insert(args.end(), {"--proc", "/proc", "--dev", "/dev"});
  return args;
}

Wrapped wrap(const std::filesystem::path& bwrap, const Bounds& bounds,
             std::span<const std::filesystem::path> absent, const std::filesystem::path& program,
             std::span<const std::string> args, const Limits& limits,
             const std::filesystem::path& prlimit) {
  Wrapped out{.program = bwrap, .args = base_args()};
  auto add = [&](std::initializer_list<std::string> items) {
    out.args.insert(out.args.end(), items.begin(), items.end());
  };
  for (const auto& folder : bounds.readable) add({"--ro-bind-try", folder, folder});
  add({"--bind", bounds.project, bounds.project});
  add({"--bind", bounds.scratch, bounds.scratch});
  for (auto name : KEPT_FOLDERS) {
    const auto path = bounds.project / std::string(name);
    const bool missing =
        std::find(absent.begin(), absent.end(), path) != absent.end() || !lstat_of(path);
    if (missing) {
      // An empty read-only mount point: the run can neither create the folder nor write in
      // it. The sandbox makes the folder for the mount; the run's finish removes it again.
      add({"--tmpfs", path, "--remount-ro", path});
      continue;
    }
    auto st = lstat_of(path);
    if (!st) continue;
    // A mount makes the name one the run cannot remove or rename. A link takes none (a mount
    // would land on its target), so a project with one runs nothing (linked_kept).
    if (S_ISDIR(st->st_mode) || S_ISREG(st->st_mode)) {
      add({"--ro-bind", path, path});
    } else if (!S_ISLNK(st->st_mode)) {
      // A FIFO, socket or device would lead the run to whoever is at its other end.
      add({"--ro-bind", "/dev/null", path});
    }
  }
  add({"--remount-ro", "/", "--chdir", bounds.project, "--", prlimit.string(),
       fmt::format("--as={}", limits.address_space), fmt::format("--nproc={}", limits.processes),
       fmt::format("--fsize={}", limits.file_size), fmt::format("--cpu={}", limits.cpu_seconds),
       fmt::format("--nofile={}", limits.open_files), "--", program.string()});
  out.args.insert(out.args.end(), args.begin(), args.end());
  return out;
}

}  // namespace bwrap

}  // namespace vok_exec::sandbox

namespace vok_exec {

namespace {

constexpr const char* kSandboxExec = "/usr/bin/sandbox-exec";
constexpr const char* kPrlimit = "/usr/bin/prlimit";

}  // namespace

std::optional<Sandbox> Sandbox::bubblewrap_at(const std::filesystem::path& program) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(kPrlimit, ec)) return std::nullopt;
  auto spec = vok_tools::subprocess::Spec::create(program.string());
  spec.args = sandbox::bwrap::base_args();
  spec.args.insert(spec.args.end(),
                   {"--remount-ro", "/", "--", kPrlimit, "--nproc=64", "--", "/usr/bin/true"});
  spec.env = sandbox::Env{{"PATH", "/usr/bin:/bin"}};
  spec.timeout = std::chrono::seconds(10);
  spec.tail = 2000;
  auto run = vok_tools::subprocess::run_spec(spec);
  if (!run || run->code != 0) return std::nullopt;
  return Sandbox{.program = program, .kind = Kind::bubblewrap, .pids_cgroups = {}};
}

std::optional<Sandbox> Sandbox::native() {
  static const std::optional<Sandbox> found = []() -> std::optional<Sandbox> {
    std::error_code ec;
    if (std::filesystem::is_regular_file(kSandboxExec, ec))
      return Sandbox{.program = kSandboxExec, .kind = Kind::macos, .pids_cgroups = {}};
    auto bwrap = vok_os::find::program("bwrap");
    if (!bwrap) return std::nullopt;
    auto found = bubblewrap_at(*bwrap);
    if (found) found->pids_cgroups = root_pids_cgroups();
    return found;
  }();
  return found;
}

void Sandbox::ask_ahead() {
  // The thread is joined at the program's end: the probe has a time-out of its own, and
  // `native`'s answer is kept in a static that outlives no caller.
  static std::once_flag asked;
  static std::jthread asking;
  std::call_once(asked, [] {
    try {
      asking = vok_os::sync::spawn_named("vok-sandbox-ask", [] { (void)native(); });
    } catch (const std::system_error&) {
      // No thread to be had: the first caller of `native` asks.
    }
  });
}

sandbox::Wrapped Sandbox::wrap(const sandbox::Bounds& bounds,
                               std::span<const std::filesystem::path> absent,
                               const std::filesystem::path& interpreter,
                               std::span<const std::string> args,
                               const std::optional<std::filesystem::path>& cgroup) const {
  if (kind == Kind::macos) return sandbox::macos::wrap(program, bounds, interpreter, args);
  auto wrapped = sandbox::bwrap::wrap(program, bounds, absent, interpreter, args);
  if (!cgroup) return wrapped;
  std::vector<std::string> outer = {"-c", "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"",
                                    cgroup->string(), wrapped.program.string()};
  outer.insert(outer.end(), wrapped.args.begin(), wrapped.args.end());
  return sandbox::Wrapped{.program = "/bin/sh", .args = std::move(outer)};
}

std::optional<std::filesystem::path> Sandbox::root_pids_cgroups() {
  if (::geteuid() != 0) return std::nullopt;
  auto writable = [](const std::filesystem::path& dir) {
    return ::access(dir.c_str(), W_OK) == 0 && ::access((dir / "cgroup.procs").c_str(), W_OK) == 0;
  };
  // cgroup v2: the pids controller must be offered to children of the root.
  std::ifstream controllers("/sys/fs/cgroup/cgroup.controllers");
  std::string word;
  while (controllers >> word)
    if (word == "pids" && writable("/sys/fs/cgroup"))
      return std::filesystem::path("/sys/fs/cgroup");
  if (writable("/sys/fs/cgroup/pids")) return std::filesystem::path("/sys/fs/cgroup/pids");
  return std::nullopt;
}

}  // namespace vok_exec
