// Run folders: preparation and finishing of one code run (see run_folder.hpp).
#include "vok_exec/run_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vok_core/ids.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/fs/dir.hpp"
#include "vok_os/fs/private_dir.hpp"
#include "vok_os/log.hpp"

namespace vok_exec {

namespace {

// Sets up the private folder for one code run and, after the run, turns what it left into the
// tool's output. prepare() fills a new scratch folder with the seeds and the code file, wraps the
// command for the sandbox, and records the project's state. The resulting Prepared owns the
// scratch folder and the control group, whose destructors remove them, also when preparation stops
// half-way. finish() takes that Prepared with the run's outcome and compares the project with the
// recorded state. Cancellation is tested between the steps of both.
constexpr std::string_view kRunLogTarget = "vok_exec";
constexpr std::string_view kCancelledRun = "code run cancelled";

std::string path_text(const std::filesystem::path& p) {
  return vok_core::text::lossy_utf8(p.native());
}

vok_os::IoError io_of(const std::error_code& ec) {
  return vok_os::IoError::from_errno(ec.value());
}

// The run's id: a random UUID v4 as 32 lower-case hex digits.
std::string run_id() {
  std::string id = vok_core::ids::random_uuid();
  std::erase(id, '-');
  return id;
}

namespace fs = vok_os::fs;

// The type of an entry, asked of the folder when the listing does not say.
vok_os::IoResult<fs::EntryType> type_of(const fs::File& dir, const fs::OwnedEntry& entry) {
  // Some file systems leave the type out of a listing; only such entries cost a further call.
  if (entry.type != fs::EntryType::unknown) return entry.type;
  return fs::entry_type_at(dir, entry.name.c_str());
}

// The open folder at `path`, never through a link as its last name.
vok_os::IoResult<fs::File> open_folder(const std::filesystem::path& path) {
  return fs::File::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

// Copies the regular file `name` of `from` to `name` of `to` with its permission bits,
// replacing a file there.
vok_os::IoResult<void> copy_file_at(const fs::File& from, const fs::File& to, const char* name) {
  const fs::File source = VOK_TRY(fs::open_at(from, name, O_RDONLY));
  const struct stat status = VOK_TRY(source.status());
  // Only the nine permission bits are kept: a set-user-ID file of mode 04755 is copied as 0755.
  const mode_t mode = status.st_mode & 0777;
  const fs::File target = VOK_TRY(fs::open_at(to, name, O_WRONLY | O_CREAT | O_TRUNC, mode));
  // The mode given at opening is cut by the umask and ignored for a file already there, so it is
  // set again here. A read-only mode such as 0444 does not stop the writes below, as the target is
  // already open for writing.
  if (::fchmod(target.fd(), mode) != 0) return std::unexpected(vok_os::IoError::last_os_error());
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    ssize_t got;
    do {
      got = ::read(source.fd(), buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(vok_os::IoError::last_os_error());
    if (got == 0) return {};
    VOK_TRY(target.write_all(std::string_view(buffer.data(), static_cast<std::size_t>(got))));
  }
}

// Copies every entry of `from` into `to` (see copy_dir).
vok_os::IoResult<void> copy_entries(const fs::File& from, const fs::File& to) {
  for (const fs::OwnedEntry& entry : VOK_TRY(fs::entries(from))) {
    const char* name = entry.name.c_str();
    switch (VOK_TRY(type_of(from, entry))) {
      case fs::EntryType::folder: {
        const fs::File source = VOK_TRY(fs::open_folder_at(from, name));
        // The copy gets 0700 and not the source's mode, so entries can be created in it even when
        // the source folder is read-only.
        const fs::File target = VOK_TRY(fs::open_or_make_folder_at(to, name, 0700));
        VOK_TRY(copy_entries(source, target));
        break;
      }
      case fs::EntryType::file:
        VOK_TRY(copy_file_at(from, to, name));
        break;
      case fs::EntryType::link: {
        const std::string text = VOK_TRY(fs::read_link_at(from, name));
        // A link cannot be made over an existing name, so the old entry goes first; that there was
        // none is the usual case and no error.
        if (auto removed = fs::remove_at(to, name);
            !removed && removed.error().os_error() != ENOENT)
          return removed;
        // The link's text is copied unchanged, so a relative target is resolved from the new
        // place.
        VOK_TRY(fs::make_link_at(text, to, name));
        break;
      }
      case fs::EntryType::other:
      case fs::EntryType::unknown:
        // Sockets, pipes and devices are not copied: opening a FIFO would block the
        // preparation without end, and a device would be read without bound.
        break;
    }
  }
  return {};
}

// Makes the folder `name` of `dir` and every folder below it owner-accessible.
void unlock_at(const fs::File& dir, const char* name) {
  (void)::fchmodat(dir.fd(), name, 0700, 0);  // `name` is a folder, not a link
  // Opened only after the mode change above, since a folder without read permission could not be
  // listed. Failures are passed over here; the destructor's second removal shows whether anything
  // still stands in the way.
  const auto folder = fs::open_folder_at(dir, name);
  if (!folder) return;
  const auto listed = fs::entries(*folder);
  if (!listed) return;
  for (const fs::OwnedEntry& entry : *listed) {
    const auto type = type_of(*folder, entry);
    // Only real folders are entered, so a link to a folder elsewhere leaves that folder's mode
    // alone.
    if (type && *type == fs::EntryType::folder) unlock_at(*folder, entry.name.c_str());
  }
}

}  // namespace

// A run can leave folders its owner may not write to, which stops the removal of their entries.
// Only then is the tree unlocked and the removal tried once more. A destructor has no result to
// return, so a remaining error is logged.
Scratch::~Scratch() {
  if (root_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
  if (ec == std::errc::permission_denied) {
    unlock(root_);
    ec.clear();
    std::filesystem::remove_all(root_, ec);
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    vok_os::log::warn(kRunLogTarget, "code run scratch cleanup failed: " + ec.message());
}

RunCgroup::~RunCgroup() {
  if (!dir_) return;
  // The run's processes are gone; a group the kernel still tears down refuses for a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // A group already gone counts as removed. EBUSY is tried up to 50 times with 2 ms between,
    // about 100 ms in all; another error ends the loop at once and is logged.
    if (::rmdir(dir_->c_str()) == 0 || errno == ENOENT) return;
    if (errno != EBUSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  vok_os::log::warn(kRunLogTarget, "code run control group not removed: " + path_text(*dir_));
}

vok_tools::Status check_cancel(const vok_os::sync::CancelToken& token) {
  if (token.cancelled())
    return std::unexpected(vok_tools::AdapterError::Tool{std::string(kCancelledRun)});
  return {};
}

vok_os::IoResult<void> copy_dir(const std::filesystem::path& source,
                                const std::filesystem::path& target) {
  auto from = open_folder(source);
  if (!from) {
    const int error = from.error().os_error().value_or(0);
    // A source that is missing, a plain file or a link is a success with nothing copied. A seed
    // whose cache was never made is therefore skipped without failing the run.
    if (error == ENOENT || error == ENOTDIR || error == ELOOP) return {};  // not a folder
    return std::unexpected(std::move(from).error());
  }
  std::error_code ec;
  std::filesystem::create_directories(target, ec);
  if (ec) return std::unexpected(io_of(ec));
  const fs::File to = VOK_TRY(open_folder(target));
  return copy_entries(*from, to);
}

void unlock(const std::filesystem::path& folder) {
  // A bare name such as "x" has no parent path, so it is looked up in the current folder.
  const auto parent = open_folder(folder.has_parent_path() ? folder.parent_path() : ".");
  if (!parent) return;
  const std::string name = folder.filename().string();
  const auto type = fs::entry_type_at(*parent, name.c_str());
  // A link or a file at this name is left as it is.
  if (type && *type == fs::EntryType::folder) unlock_at(*parent, name.c_str());
}

vok_tools::Result<Prepared> prepare(const Sandbox& sandbox, const std::filesystem::path& runs,
                                    const std::filesystem::path& project, std::string_view code,
                                    const Launch& launch, const vok_os::sync::CancelToken& token) {
  VOK_TRY(check_cancel(token));
  if (sandbox.kind == Sandbox::Kind::bubblewrap) {
    // Tested before anything is created, so a refused run leaves nothing behind.
    const auto linked = sandbox::linked_kept(project);
    if (!linked.empty()) {
      std::vector<std::string> names;
      for (const auto& path : linked) names.push_back(path_text(path.filename()));
      return std::unexpected(vok_tools::AdapterError::Tool{
          fmt::format("no code runs in this project while a protected name in it is a symbolic "
                      "link, which a run could replace: {} (make each a real folder or file)",
                      fmt::join(names, ", "))});
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(runs, ec);
  if (ec) return std::unexpected(io_of(ec));
  const auto root = runs / run_id();
  VOK_TRY(vok_os::fs::create_private_dir(root));
  // Takes ownership only once the folder exists; from here on an early return removes it with all
  // it holds.
  Scratch scratch(root);

  const auto work = root / "work";
  // The run's home lies inside `work`, the folder given to the sandbox as scratch.
  const auto home = work / "tmp";
  std::filesystem::create_directories(home, ec);
  if (ec) return std::unexpected(io_of(ec));
  for (const auto& [source, rel] : launch.seeds) {
    VOK_TRY(check_cancel(token));
    // For example, the uv runtime's matplotlib seed ends up in work/tmp/.matplotlib.
    VOK_TRY(copy_dir(source, home / rel));
  }
  const auto code_file = work / launch.file;
  {
    std::ofstream out(code_file, std::ios::binary | std::ios::trunc);
    out.write(code.data(), static_cast<std::streamsize>(code.size()));
    // Closed before the test, so that a failure in flushing the buffered text is seen too.
    out.close();
    if (!out) return std::unexpected(vok_os::IoError::last_os_error());
  }

  const sandbox::Bounds bounds{.project = project, .scratch = work, .readable = launch.readable};
  std::vector<std::string> args = launch.args;
  // The code file comes after the launch's own arguments, as in "-B -s <work>/main.py": Python
  // takes what follows the script name as the script's arguments.
  args.push_back(path_text(code_file));
  VOK_TRY(check_cancel(token));
  // Listed before the run, while the names are still absent. The same list goes to wrap() and, in
  // Prepared, to finish(), which clears away what was created for it.
  auto absent = sandbox::absent_kept(project);
  RunCgroup cgroup;
  if (sandbox.pids_cgroups) {
    // The group bears the scratch folder's id, so the two can be matched and runs do not share a
    // group.
    const auto dir = *sandbox.pids_cgroups / ("vok-run-" + root.filename().string());
    std::filesystem::create_directory(dir, ec);
    if (ec) return std::unexpected(io_of(ec));
    // Owned before the limit is written, so a failed write below also removes the group.
    cgroup = RunCgroup(dir);
    std::ofstream max(dir / "pids.max");
    // The kernel refuses new processes in the group beyond this number.
    max << sandbox::Limits{}.processes;
    max.close();
    if (!max) return std::unexpected(vok_os::IoError::last_os_error());
  }
  auto wrapped = sandbox.wrap(bounds, absent, launch.program, args, cgroup.dir());
  auto env = sandbox::base_env(home, launch.program.has_parent_path()
                                         ? std::optional(launch.program.parent_path())
                                         : std::nullopt);
  env.insert(env.end(), launch.env.begin(), launch.env.end());
  // finish() measures changes against this record, so it must be taken before the run starts. It
  // is kept beside `work`, outside the scratch bound given to the sandbox.
  auto before = vok_runtime::folder::Before::take(project, root / "before");
  VOK_TRY(check_cancel(token));
  return Prepared{.project = project,
                  .program = std::move(wrapped.program),
                  .args = std::move(wrapped.args),
                  .env = std::move(env),
                  .absent = std::move(absent),
                  .before = std::move(before),
                  .file = launch.file,
                  .cgroup = std::move(cgroup),
                  .scratch = std::move(scratch)};
}

// `prepared` is taken by value, so the scratch folder and the control group go when this call is
// over, whichever way it returns.
vok_tools::Result<vok_tools::ActionOutput> finish(
    Prepared prepared,
    vok_core::Expected<vok_tools::subprocess::Run, vok_tools::AdapterError> outcome,
    std::chrono::system_clock::time_point start, std::uint64_t timeout_secs,
    std::string_view runtime, const vok_os::sync::CancelToken& token) {
  // The sandbox made an empty read-only mount point for each protected folder that was
  // absent; the run could not write into it, so it goes again whatever happened.
  (void)sandbox::remove_created(prepared.absent);  // the names are ours, not the run's
  // Comes after the removal above, so a cancelled run leaves no mount points in the project.
  // Cancellation is reported ahead of an error in `outcome`.
  VOK_TRY(check_cancel(token));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  auto& run = *outcome;

  auto changes = prepared.before.changed(prepared.project);
  auto written = vok_runtime::folder::written_since(prepared.project, start, changes.changed);

  std::vector<vok_tools::ProducedArtifact> produced;
  auto files = vok_core::json::Value::array();
  auto not_kept = vok_core::json::Value::array();
  std::size_t captured = 0;
  // Files past kNamedFiles are neither named nor captured; they only count in "more_files".
  for (std::size_t i = 0; i < written.size() && i < kNamedFiles; ++i) {
    VOK_TRY(check_cancel(token));
    const auto& [path, size] = written[i];
    files.push_back(path);
    bool kept = false;
    // A named file lands in "not_kept" when the capture count is used up, when it is too large, or
    // when reading it fails. A failed read does not use up one of the kCapturedFiles places.
    if (captured < kCapturedFiles && size <= kCaptureBytes) {
      if (auto bytes = vok_runtime::folder::read_capture(prepared.project, path, kCaptureBytes)) {
        // The artifact is named by the last part of the path and keeps the whole path as its
        // place: "out/plot.png" is named "plot.png" at "out/plot.png".
        const auto slash = path.rfind('/');
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        produced.push_back(
            vok_tools::ProducedArtifact::bytes(vok_core::artifact::ArtifactKind::Fixed::Blob,
                                               std::move(name), std::move(*bytes))
                .at(path));
        ++captured;
        kept = true;
      }
    }
    if (!kept) not_kept.push_back(path);
  }
  for (auto& copy : changes.before) produced.push_back(std::move(copy));

  const std::string note = vok_tools::subprocess::timeout_note(timeout_secs);
  // Both signs are needed: a program may itself exit with 124, and only the note at the end of
  // stderr tells a timeout from that.
  const bool timed_out = run.code == 124 && run.stderr.ends_with(note);
  auto to_array = [](const std::vector<std::string>& list) {
    auto out = vok_core::json::Value::array();
    for (const auto& s : list) out.push_back(s);
    return out;
  };
  vok_core::json::Value result = vok_core::json::Value::object();
  result["runtime"] = std::string(runtime);
  result["exit_code"] = run.code;
  result["timed_out"] = timed_out;
  result["stdout"] = run.stdout;
  result["stderr"] = run.stderr;
  result["files"] = std::move(files);
  // The comparison comes first because the sizes are unsigned: three files over the limit give 3,
  // while fewer files than the limit would wrap to a huge number.
  result["more_files"] = written.size() > kNamedFiles ? written.size() - kNamedFiles : 0;
  result["not_kept"] = std::move(not_kept);
  result["removed"] = to_array(changes.removed);
  result["no_copy"] = to_array(changes.no_copy);

  vok_tools::ActionOutput output(std::move(result));
  output.produced = std::move(produced);
  return std::move(output).with_command({std::string(runtime), prepared.file});
}

}  // namespace vok_exec
