// The Terminals' session files (terminal_sessions.hpp).
#include "resource/terminal_sessions.hpp"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "vok_core/ids.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/log.hpp"
#include "vok_os/process/alive.hpp"
#include "vok_os/process/terminal.hpp"
#include "vok_runtime/process/writer.hpp"

namespace vok_host::terminal {

namespace {

constexpr std::string_view kSessionFilePrefix = "terminals-";
constexpr std::string_view kSessionFileSuffix = ".json";

// A null, negative, fractional or textual value gives nullopt, so the callers treat a damaged
// member the same way as an absent one.
std::optional<std::uint64_t> session_number(const vok_core::json::Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  return std::nullopt;
}

// Ends what is left of one recorded session (see the header).
void end_left_session(pid_t session, std::optional<std::uint64_t> started) {
  // An id of 0 would make `kill` signal the caller's own process group, and this process must not
  // end its own session.
  if (session < 2 || session == ::getpid()) return;
  const bool leader = vok_os::process::alive(session);
  // A living leader counts as the recorded one only if both starts are known and equal: recorded
  // 500 and now 730 means leaving it alone, as does a start recorded as null. With the leader gone
  // there is no start to compare.
  if (leader) {
    const auto now = vok_runtime::process::start_time(static_cast<std::uint32_t>(session));
    if (!started || !now || *now != *started) return;  // another process took the id
  }
  vok_os::log::info("vok_host", "ending what an earlier run left on a terminal",
                    {{"session", std::to_string(session)}});
  vok_os::process::kill_session(session);
  if (leader) ::kill(session, SIGKILL);
}

}  // namespace

SessionLog::SessionLog(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  std::string name = vok_core::ids::random_uuid();
  std::erase(name, '-');
  // The random part lets several tables share one folder without overwriting each other. Only the
  // path is set here; the first `add` writes the file.
  file_ = folder / (std::string(kSessionFilePrefix) + name + std::string(kSessionFileSuffix));
}

// Each terminal's waiter shares ownership of the log with the table, so this runs once the last of
// them lets go.
SessionLog::~SessionLog() {
  if (file_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(file_, ec);
}

void SessionLog::add(pid_t session) {
  if (file_.empty()) return;
  std::lock_guard lock(mutex_);
  // `Terminals::start` calls this before it starts the waiter that reaps the program, so the id
  // still belongs to that program when its start is read.
  sessions_[session] = vok_runtime::process::start_time(static_cast<std::uint32_t>(session));
  write_locked();
}

void SessionLog::remove(pid_t session) {
  if (file_.empty()) return;
  std::lock_guard lock(mutex_);
  if (sessions_.erase(session) == 0) return;
  write_locked();
}

// The caller holds `mutex_`, which also keeps two writers off the one temporary name.
void SessionLog::write_locked() const {
  std::error_code ec;
  if (sessions_.empty()) {
    std::filesystem::remove(file_, ec);
    return;
  }
  vok_core::json::Value listed = vok_core::json::Value::array();
  for (const auto& [session, started] : sessions_)
    listed.push_back(vok_core::json::Value::array(
        {session, started ? vok_core::json::Value(*started) : vok_core::json::Value()}));
  const vok_core::json::Value record{
      {"program", ::getpid()},
      {"program_start", vok_runtime::process::own_start().value_or(0)},
      {"sessions", std::move(listed)}};
  std::filesystem::create_directories(file_.parent_path(), ec);
  auto temporary = file_;
  // The name then ends in ".json.new", which the suffix test in `end_left_sessions` passes over,
  // so a half-written file is never read as a record.
  temporary += ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << record.dump();
    if (!out) return;  // a failed write leaves the record as it was
  }
  std::filesystem::rename(temporary, file_, ec);
}

void end_left_sessions(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  // A folder that does not exist sets `ec` and the loop ends without throwing.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kSessionFilePrefix) || !name.ends_with(kSessionFileSuffix)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    in.close();
    // Text that does not parse gives a discarded value instead of an exception; it is no object,
    // so the file goes straight to removal.
    const vok_core::json::Value record = vok_core::json::Value::parse(text.str(), nullptr, false);
    if (record.is_object()) {
      const auto program = session_number(record.value("program", vok_core::json::Value()));
      const auto program_start =
          session_number(record.value("program_start", vok_core::json::Value()));
      // Another table of a program that still runs keeps its terminals.
      // (A start that could not be read is 0: the program id alone decides then.)
      if (program && *program <= static_cast<std::uint64_t>(INT32_MAX) &&
          vok_runtime::process::writer_alive(
              static_cast<std::uint32_t>(*program),
              program_start && *program_start != 0 ? program_start : std::nullopt))
        continue;
      for (const vok_core::json::Value& entry :
           record.value("sessions", vok_core::json::Value::array())) {
        if (!entry.is_array() || entry.size() != 2) continue;
        const auto session = session_number(entry[0]);
        // A larger number would change in the cast to a 32-bit `pid_t`: 4294967396 would become
        // 100, some other process.
        if (!session || *session > static_cast<std::uint64_t>(INT32_MAX)) continue;
        end_left_session(static_cast<pid_t>(*session), session_number(entry[1]));
      }
    }
    std::error_code removed;
    // A failed removal is ignored; the next start meets the file again.
    std::filesystem::remove(it->path(), removed);
  }
}

}  // namespace vok_host::terminal
