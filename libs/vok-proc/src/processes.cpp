// The project process service: its records, their JSON, and the plain queries.
#include "vok_proc/processes.hpp"

#include <ostream>

#include <ctime>

#include <fmt/format.h>

#include "processes/inner.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_proc {

namespace {

namespace json = vok_core::json;

// These words are the JSON form of a state, which readers of records and events rely on.
// `debug_name` has its own capitalised words for the log.
constexpr auto kState = json::vocabulary<State>({{"running", State::running},
                                                 {"ready", State::ready},
                                                 {"exited", State::exited},
                                                 {"stopped", State::stopped}});

// RFC 3339 in UTC with "Z"; fractions of a second only when not zero, without trailing zeros.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Times before 1970 give an empty string. It also keeps the division and remainder below from
  // meeting negative numbers.
  if (ns < 0) return {};
  const std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  auto frac = ns % 1'000'000'000;
  std::tm tm{};
  // The format has four digits for the year, so a later year gives an empty string, as does a time
  // that cannot be converted.
  if (!::gmtime_r(&secs, &tm) || tm.tm_year + 1900 > 9999) return {};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 5 ms is 5000000 ns, becomes "005000000" and
    // then ".005". The trimming stops in time because a fraction other than zero has a digit other
    // than zero.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

}  // namespace

VOK_JSON_CODEC_FROM(State, kState)

std::string_view debug_name(State state) {
  switch (state) {
    case State::running:
      return "Running";
    case State::ready:
      return "Ready";
    case State::exited:
      return "Exited";
    case State::stopped:
      return "Stopped";
  }
  // Reached only by a value outside the four enumerators.
  return "Running";
}

// Bytes that are not UTF-8 are replaced, so a command line or folder name holding some can still
// be shown.
json::Value to_json(const Info& info) {
  return VOK_MUST(json::to_value(info, json::InvalidUtf8::replace));
}

json::Value to_json(const Event& event) {
  json::Value v = json::Value::object();
  // The last branch takes whatever is left, today `Changed`. A new kind of event needs a branch of
  // its own before it.
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Event::Started>) {
          v["type"] = "started";
          v["process"] = to_json(e.process);
        } else if constexpr (std::is_same_v<E, Event::Output>) {
          v["type"] = "output";
          v["id"] = e.id;
          v["data"] = vok_core::text::lossy_utf8(e.data);
        } else {
          v["type"] = "changed";
          v["process"] = to_json(e.process);
          // The key is present only when there is a page to open. The event sent at a process's
          // end carries none.
          if (e.open) v["open"] = *e.open;
        }
      },
      event.kind);
  return v;
}

std::string ProcError::message() const {
  return std::visit(
      [](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Missing>) {
          // A failed install is tested before a known need. In the other order the answer would
          // advise acquiring the tool again right after the attempt failed, and the model could go
          // round in a circle.
          if (r.failed)
            return fmt::format(
                "`{}` is not installed on this computer. VOK tried to install it and it failed: "
                "{} Do not retry it on your own: tell the person what failed and what is "
                "missing. Call acquire_capability again only if the person says the cause is "
                "fixed.",
                r.program, *r.failed);
          if (r.need)
            return fmt::format(
                "`{}` is not installed on this computer. Call acquire_capability with need "
                "\"{}\": it asks the person to install it. Then start the process again.",
                r.program, *r.need);
          return fmt::format(
              "`{}` is not installed on this computer, and VOK does not know how to install it. "
              "Tell the person what is missing.",
              r.program);
        } else if constexpr (std::is_same_v<R, Busy>) {
          return fmt::format("{} processes run already; stop one first (process.list)", r.count);
        } else if constexpr (std::is_same_v<R, Text>) {
          return r.text;
        } else if constexpr (std::is_same_v<R, Spawn>) {
          return "could not start: " + r.error.message();
        } else if constexpr (std::is_same_v<R, NoCommand>) {
          return "`command` is the command line to run";
        } else {
          return r.text;  // Listing, Catalog
        }
      },
      kind_);
}

std::ostream& operator<<(std::ostream& out, const ProcError& error) {
  return out << error.message();
}

Proc::Proc(std::string id_, std::string command_, std::filesystem::path project_,
           std::string folder_, std::optional<std::string> open_,
           std::chrono::system_clock::time_point started_, std::optional<std::uint16_t> port_,
           std::uint32_t pid_)
    : id(std::move(id_)),
      command(std::move(command_)),
      project(std::move(project_)),
      folder(std::move(folder_)),
      open(std::move(open_)),
      started(started_),
      port(port_),
      pid(pid_),
      ready_(vok_os::sync::Watch<std::uint64_t>::channel(0).first) {}

// The caller must hold `mutex_`, because state, address and exit code change from the reader and
// waiter threads. The identifying members are set at construction and read as they are.
Info Proc::info_locked() const {
  return Info{.id = id,
              .command = command,
              .project = vok_core::text::lossy_utf8(project.native()),
              .folder = folder,
              .state = state_.state,
              .url = state_.address ? std::optional(state_.address->first) : std::nullopt,
              .code = state_.code,
              .pid = pid,
              .started = rfc3339(started)};
}

// One lock covers the whole copy, so state, address and code belong to the same moment.
Info Proc::info() const {
  std::lock_guard lock(mutex_);
  return info_locked();
}

// `ready` counts as running too: it only adds that something answers. Only `exited` and `stopped`
// mean the end.
bool Proc::running() const {
  std::lock_guard lock(mutex_);
  return state_.state == State::running || state_.state == State::ready;
}

// The number itself carries no meaning; its change wakes those who wait on `notifier`. Change the
// state first and call this afterwards, as the reader and the exit waiter do. `wait_end` takes its
// notifier before it tests `running`, so an end that falls between the two still wakes it.
void Proc::wake() const {
  ready_.modify([](std::uint64_t& n) { ++n; });
}

// None once the last strong handle is gone. The exit waiter holds only this weak handle, so a
// long-running process does not keep the service alive.
std::optional<Processes> WeakProcesses::upgrade() const {
  if (auto strong = inner_.lock()) return Processes(std::move(strong));
  return std::nullopt;
}

Processes Processes::open(const std::filesystem::path& folder) {
  return open_with(folder, shell::Shell::person(), install::Catalog::builtin());
}

Processes Processes::open_with(const std::filesystem::path& folder, shell::Shell shell,
                               install::Catalog catalog) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // a failure shows later as no record
  // Runs before the service object is made, hence before this service can have started a process
  // of its own.
  detail::sweep(folder);
  return Processes(std::make_shared<Inner>(folder, std::move(shell), std::move(catalog)));
}

// The shared pointer keeps the process object valid after the list lock is released, whatever
// happens to the list meanwhile.
std::shared_ptr<Proc> Processes::find(std::string_view id) const {
  std::lock_guard lock(inner_->list_mutex);
  for (const auto& p : inner_->procs)
    if (p->id == id) return p;
  return nullptr;
}

std::optional<Info> Processes::get(std::string_view id) const {
  if (auto p = find(id)) return p->info();
  return std::nullopt;
}

// The list lock is held only while choosing; the copies are made after it, each under its own
// process's lock. An empty project chooses all processes.
std::vector<Info> Processes::InProject::list() const {
  const auto& inner = processes_.inner_;
  std::vector<std::shared_ptr<Proc>> chosen;
  {
    std::lock_guard lock(inner->list_mutex);
    for (auto it = inner->procs.rbegin(); it != inner->procs.rend(); ++it)
      if (project_.empty() || detail::same_path((*it)->project, project_)) chosen.push_back(*it);
  }
  std::vector<Info> infos;
  for (const auto& p : chosen) infos.push_back(p->info());
  // Sorts finished copies, because a live state could change between two comparisons and break the
  // ordering. The sort is stable, so each group keeps the reversed list order: A exited, B
  // running, C exited, D ready is gathered as D, C, B, A and comes out as D, B, C, A.
  std::stable_sort(infos.begin(), infos.end(), [](const Info& a, const Info& b) {
    auto rank = [](State s) { return s == State::running || s == State::ready ? 0 : 1; };
    return rank(a.state) < rank(b.state);
  });
  return infos;
}

std::vector<Info> Processes::list() const {
  return in({}).list();
}

// Finds a live process with the same project, folder and command. The given command is trimmed
// before an exact comparison, so "npm test " matches a stored "npm test", while a different
// spacing inside does not.
std::optional<Info> Processes::InProject::running_like(std::string_view folder,
                                                       std::string_view command) const {
  const auto wanted = vok_core::text::trim_white_space(command);
  // Held while `running` and `info` take the process's own lock. The order is list first, then
  // process; code that holds a process's lock must not ask for this one.
  std::lock_guard lock(processes_.inner_->list_mutex);
  for (const auto& p : processes_.inner_->procs)
    if (detail::same_path(p->project, project_) && p->folder == folder && p->command == wanted &&
        p->running())
      return p->info();
  return std::nullopt;
}

Processes::Events::Receiver Processes::subscribe() const {
  return inner_->events.subscribe();
}

WeakProcesses Processes::downgrade() const {
  return WeakProcesses(inner_);
}

Processes::InProject Processes::in(const std::filesystem::path& project) const {
  return InProject(*this, project);
}

Processes::Installing Processes::installing() const {
  return Installing(*this);
}

// Returns a copy made under the lock, so a later clear or overwrite does not touch what the caller
// holds. The key must be the one used for recording; `acquire` uses the tool's id.
std::optional<std::string> Processes::Installing::failure(std::string_view program) const {
  auto& inner = *processes_.inner_;
  std::lock_guard lock(inner.failures_mutex);
  auto it = inner.failures.find(program);
  if (it == inner.failures.end()) return std::nullopt;
  return it->second;
}

void Processes::Installing::record_failure(std::string_view program, std::string message) const {
  auto& inner = *processes_.inner_;
  std::lock_guard lock(inner.failures_mutex);
  // One message is kept for each key, and a newer failure replaces the older one.
  inner.failures.insert_or_assign(std::string(program), std::move(message));
}

void Processes::Installing::clear_failure(std::string_view program) const {
  auto& inner = *processes_.inner_;
  std::lock_guard lock(inner.failures_mutex);
  // Clearing a key that has no failure does nothing, so `acquire` can call this without asking
  // first.
  if (auto it = inner.failures.find(program); it != inner.failures.end()) inner.failures.erase(it);
}

const install::Catalog& Processes::Installing::catalog() const {
  return processes_.inner_->catalog;
}

// The one shell of the service, not a copy: a `refresh` through this reference makes the next
// `env` of every user capture again. The reference is good only while a handle keeps the service
// alive.
shell::Shell& Processes::Installing::shell() const {
  return processes_.inner_->shell;
}

const std::filesystem::path& Processes::folder() const {
  return inner_->folder;
}

void Processes::set_stop_grace(std::chrono::milliseconds grace) const {
  // Stored as a bare count, so whoever reads it must take it as milliseconds.
  inner_->stop_grace_ms.store(grace.count());
}

void Processes::hold_for_test(Hold where, std::function<void()> hold) const {
  std::lock_guard lock(inner_->holds_mutex);
  // A second hold for the same place replaces the first. The shared pointer lets a thread that has
  // copied it go on calling the old function after such a replacement.
  inner_->holds[where] = std::make_shared<const std::function<void()>>(std::move(hold));
}

}  // namespace vok_proc
