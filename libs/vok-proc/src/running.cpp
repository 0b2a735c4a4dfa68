// The running record `running.json`, the start-up sweep that ends the groups an earlier run
// left behind, the end of the service, and the small helpers the other parts share.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "processes/inner.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/env.hpp"
#include "vok_os/fs/contained_path.hpp"
#include "vok_os/inherited_env.hpp"
#include "vok_os/log.hpp"
#include "vok_os/process/group_registry.hpp"
#include "vok_tools/subprocess/runner.hpp"

namespace vok_proc {

namespace {

namespace json = vok_core::json;

// One running group as `running.json` keeps it.
struct Record {
  std::uint32_t pid = 0;
  std::string command;
  std::uint64_t started = 0;   // seconds since the epoch
  std::uint64_t recorded = 0;  // seconds since the epoch
};

constexpr auto kRecord = json::record<Record>(
    "struct Record", json::field("pid", &Record::pid), json::field("command", &Record::command),
    json::field("started", &Record::started), json::field("recorded", &Record::recorded));

std::uint64_t epoch_seconds(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::optional<std::uint64_t> decimal(std::string_view s) {
  return vok_os::env::parse_unsigned(s, UINT64_MAX);
}

VOK_JSON_CODEC(Record);
VOK_JSON_CODEC_FROM(Record, kRecord)

}  // namespace

namespace detail {

bool group_alive(std::uint32_t pgid) {
  if (pgid < 2) return false;
  return ::kill(-static_cast<pid_t>(pgid), 0) == 0;
}

void signal_group(std::uint32_t pgid, bool kill) {
  if (pgid < 2) return;
  (void)::kill(-static_cast<pid_t>(pgid), kill ? SIGKILL : SIGTERM);  // a gone group is fine
}

std::string clean_folder(std::string_view folder) {
  std::string_view f = vok_core::text::trim_white_space(folder);
  while (f.starts_with("./")) f.remove_prefix(2);
  while (f.starts_with('/')) f.remove_prefix(1);
  while (f.ends_with('/')) f.remove_suffix(1);
  return std::string(f);
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Doubled and trailing separators make empty components, which do not count.
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& c : p)
      if (!c.empty()) out.push_back(c);
    return out;
  };
  return parts(a) == parts(b);
}

Result<std::filesystem::path> inside(const std::filesystem::path& project,
                                     std::string_view folder) {
  auto root = vok_os::dirs::canonicalize(project);
  if (!root)
    return std::unexpected(
        ProcError{ProcError::Text{"the project folder: " + root.error().message()}});
  const auto not_inside = [&] {
    return std::unexpected(
        ProcError{ProcError::Text{fmt::format("`{}` is not a folder inside the project", folder)}});
  };
  // The system would end the path at a NUL byte and resolve another folder than the text.
  if (folder.find('\0') != std::string_view::npos) return not_inside();
  // The joined path is resolved whole (links, then "..", as the system walks it), and only
  // where it leads is judged: a ".." that leads back inside is fine, a link that leads out is
  // not.
  auto reached = vok_os::dirs::canonicalize(*root / std::filesystem::path(std::string(folder)));
  if (!reached)
    return std::unexpected(
        ProcError{ProcError::Text{fmt::format("there is no folder `{}` in the project", folder)}});
  std::error_code ec;
  if (!vok_os::fs::is_below(*root, *reached) || !std::filesystem::is_directory(*reached, ec))
    return not_inside();
  return std::move(*reached);
}

std::optional<std::uint64_t> elapsed_seconds(std::string_view etime) {
  std::uint64_t days = 0;
  if (auto dash = etime.find('-'); dash != std::string_view::npos) {
    auto d = decimal(etime.substr(0, dash));
    if (!d) return std::nullopt;
    days = *d;
    etime = etime.substr(dash + 1);
  }
  std::vector<std::uint64_t> parts;
  while (true) {
    const auto colon = etime.find(':');
    auto n = decimal(etime.substr(0, colon));
    if (!n) return std::nullopt;
    parts.push_back(*n);
    if (colon == std::string_view::npos) break;
    etime = etime.substr(colon + 1);
  }
  std::uint64_t h = 0, m = 0, s = 0;
  if (parts.size() == 3) {
    h = parts[0], m = parts[1], s = parts[2];
  } else if (parts.size() == 2) {
    m = parts[0], s = parts[1];
  } else {
    return std::nullopt;
  }
  return days * 86400 + h * 3600 + m * 60 + s;
}

std::uint64_t start_gap(std::uint64_t recorded, std::uint64_t elapsed, std::uint64_t now) {
  const auto estimate = elapsed > now ? now : now - elapsed;
  return estimate > recorded ? estimate - recorded : recorded - estimate;
}

void sweep(const std::filesystem::path& folder) {
  const auto file = folder / "running.json";
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  in.close();
  auto records = json::from_text<std::vector<Record>>(text.str());
  const auto ps = vok_tools::subprocess::which("ps");
  for (const auto& r : records ? *records : std::vector<Record>{}) {
    if (!ps) break;
    auto spec = vok_tools::subprocess::Spec::create(ps->string());
    spec.args = {"-o", "pgid=,etime=", "-p", std::to_string(r.pid)};
    spec.env = vok_os::env::inherited();
    auto run = vok_tools::subprocess::run_spec(spec);
    if (!run) continue;
    const auto words = vok_core::text::split_white_space(run->stdout);
    if (words.size() < 2) continue;
    auto pgid = vok_os::env::parse_unsigned(words[0], UINT32_MAX);
    if (!pgid || *pgid != r.pid) continue;  // not the leader of its own group any more
    auto elapsed = elapsed_seconds(words[1]);
    if (!elapsed) continue;
    const auto now = epoch_seconds(std::chrono::system_clock::now());
    const auto gap = start_gap(r.started, *elapsed, now);
    if (gap >= 3) {  // another process took the id
      vok_os::log::info("vok_proc", fmt::format("leaving process {} alone: it started {} s from "
                                                "the recorded `{}`",
                                                r.pid, gap, r.command));
      continue;
    }
    vok_os::log::info(
        "vok_proc",
        fmt::format("ending `{}` (group {}), left running by an earlier run", r.command, r.pid));
    signal_group(r.pid, true);
  }
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

}  // namespace detail

void Processes::record() const {
  const auto now = epoch_seconds(std::chrono::system_clock::now());
  std::vector<Record> records;
  {
    std::lock_guard lock(inner_->list_mutex);
    for (const auto& p : inner_->procs)
      if (p->running())
        records.push_back(Record{.pid = p->pid,
                                 .command = p->command,
                                 .started = epoch_seconds(p->started),
                                 .recorded = now});
  }
  const auto file = inner_->folder / "running.json";
  std::error_code ec;
  if (records.empty()) {
    std::filesystem::remove(file, ec);
    return;
  }
  auto value = json::to_value(records, json::InvalidUtf8::replace);
  if (!value) return;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << value->dump(2);  // a failed write leaves the record as it was: ignored
}

WeakProcesses::Inner::~Inner() {
  {
    std::lock_guard lock(list_mutex);
    for (const auto& p : procs)
      if (p->running()) detail::signal_group(p->pid, true);
  }
  std::error_code ec;
  std::filesystem::remove(folder / "running.json", ec);
}

}  // namespace vok_proc
