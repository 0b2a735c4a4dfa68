// The code-run tool (see exec.hpp).
#include "vok_exec/exec.hpp"
#include "vok_tools/action_cache.hpp"

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vok_core/json/value.hpp"
#include "vok_exec/run_folder.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/fs/bounded.hpp"
#include "vok_os/fs/dir.hpp"
#include "vok_os/fs/file_stamp.hpp"
#include "vok_os/sync/oneshot.hpp"
#include "vok_os/sync/spare_threads.hpp"
#include "vok_tools/subprocess/runner.hpp"

namespace vok_exec {

namespace {

constexpr const char* kSkillFile = "SKILL.md";

using vok_core::json::Value;
using vok_os::sync::CancelToken;
using vok_tools::AdapterError;

// The descriptor, `run` and `distill` all use this one name; a result under any other name is not
// distilled.
constexpr std::string_view kAction = "code.run";
constexpr std::string_view kCancelled = "code run cancelled";

// Holds a run's token and cancels it when the caller stops waiting.
class CancelOnDrop {
 public:
  // `run` keeps this guard on its stack while the job holds a copy of the token, so every way out
  // of `run`, an exception included, tells the task to stop.
  explicit CancelOnDrop(CancelToken token) : token_(std::move(token)) {}
  // Not copyable, because the end of a copy would cancel a run that is still wanted.
  CancelOnDrop(const CancelOnDrop&) = delete;
  CancelOnDrop& operator=(const CancelOnDrop&) = delete;
  ~CancelOnDrop() { token_.cancel(); }

 private:
  CancelToken token_;
};

// Turns the input into whole seconds from 1 to the maximum. A missing, fractional or negative
// value gives the default, while 0 becomes 1 and a value that is too large becomes the maximum.
std::uint64_t timeout_of(const Value& input) {
  auto it = input.find("timeout");
  if (it == input.end() || !it->is_number_integer()) return DEFAULT_TIMEOUT_SECS;
  // Unsigned values are read as such first: one above the signed 64-bit range would otherwise turn
  // negative and give the default instead of the maximum.
  if (it->is_number_unsigned()) {
    const auto secs = it->get<std::uint64_t>();
    return std::clamp<std::uint64_t>(secs, 1, MAX_TIMEOUT_SECS);
  }
  const auto secs = it->get<std::int64_t>();
  if (secs < 0) return DEFAULT_TIMEOUT_SECS;
  return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(secs), 1, MAX_TIMEOUT_SECS);
}

// True for an empty text too. Only ASCII white space counts as blank.
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Everything a run task needs, copied out of the tool so that the run outlives the call.
struct RunJob {
  Sandbox sandbox;
  std::filesystem::path runs;
  std::filesystem::path project;
  std::string code;
  std::shared_ptr<Runtime> runtime;
  // Shared with the tool, so that a run whose cleanup failed can close it for all later runs, even
  // when the caller has long gone.
  std::shared_ptr<admission::Admission> admission;
  std::uint64_t timeout = DEFAULT_TIMEOUT_SECS;
  // The token that `CancelOnDrop` fires, not the caller's own.
  CancelToken token;
  std::function<void(std::string_view)> reports;  // the program's output as it is read
};

// Runs on a task thread and owns all it uses: it gets the runtime ready, prepares the run folder,
// runs the program and lets `finish` make the answer. `held` is declared before `prepared` and so
// destroyed after it, which keeps the folder's lock and the slot taken until the run's own state
// is gone.
vok_tools::Result<vok_tools::ActionOutput> run_owned(RunJob job, admission::Permit permit) {
  // The permit is released when this task's state goes, after the run folder is gone.
  [[maybe_unused]] admission::Permit held = std::move(permit);
  const std::string runtime_name = job.runtime->name();
  auto launch = job.runtime->ready(job.token);
  // Looked at before `launch`, so that a runtime whose preparation was cut short by a cancel is
  // reported as cancelled and not as unavailable.
  if (job.token.cancelled()) return std::unexpected(AdapterError::Tool{std::string(kCancelled)});
  if (!launch)
    return std::unexpected(AdapterError::ToolUnavailable{runtime_name, launch.error().message()});
  auto prepared =
      VOK_TRY(prepare(job.sandbox, job.runs, job.project, job.code, *launch, job.token));
  const auto start = vok_os::fs::stamp_clock_now();  // what the run writes is stamped after it
  // Starts out as cancelled. A cancel that arrives after `prepare` therefore skips the program but
  // still goes through `finish`, which takes over the prepared run.
  vok_core::Expected<vok_tools::subprocess::Run, AdapterError> outcome =
      std::unexpected(AdapterError::Tool{std::string(kCancelled)});
  if (!job.token.cancelled()) {
    auto spec = vok_tools::subprocess::Spec::create(prepared.program.string());
    spec.args = prepared.args;
    spec.cwd = prepared.project;
    spec.env = prepared.env;
    spec.tail = OUTPUT_KEEP_BYTES;
    spec.timeout = std::chrono::seconds(job.timeout);
    spec.on_output = job.reports;
    auto ran = vok_tools::subprocess::run_contained(spec, job.token);
    if (ran) {
      outcome = std::move(*ran);
    } else {
      // A failed cleanup may leave something of the run behind, so no further run is admitted:
      // `acquire` refuses from now on and `health` asks for a restart.
      if (ran.error().cleanup_failed) job.admission->close();
      outcome = std::unexpected(std::move(ran.error().error));
    }
  }
  return finish(std::move(prepared), std::move(outcome), start, job.timeout, runtime_name,
                job.token);
}

}  // namespace

// Two runs at once and eight waiting, for this tool as a whole. A folder has one run at a time, so
// two runs can be active only in different folders; with those two running and eight waiting, the
// next call is refused at once.
Exec::Exec(Sandbox sandbox, std::filesystem::path runs,
           std::vector<std::shared_ptr<Runtime>> runtimes)
    : sandbox_(std::move(sandbox)),
      folder_(std::move(runs)),
      runtimes_(std::move(runtimes)),
      admission_(admission::Admission::create(2, 8)) {}

// Without a working sandbox there is no tool at all; nothing here falls back to running code
// uncontained.
std::optional<std::shared_ptr<Exec>> Exec::create(std::filesystem::path runs,
                                                  std::vector<std::shared_ptr<Runtime>> runtimes) {
  auto sandbox = Sandbox::native();
  if (!sandbox) return std::nullopt;
  return with_sandbox(std::move(*sandbox), std::move(runs), std::move(runtimes));
}

std::shared_ptr<Exec> Exec::with_sandbox(Sandbox sandbox, std::filesystem::path runs,
                                         std::vector<std::shared_ptr<Runtime>> runtimes) {
  return std::shared_ptr<Exec>(new Exec(std::move(sandbox), std::move(runs), std::move(runtimes)));
}

std::vector<vok_tools::ActionDescriptor> Exec::actions() {
  return *action_list();
}

// The cache is static and so shared by every `Exec` of the process. Its key must therefore hold
// everything `descriptions` reads that can differ: `shown`, and each runtime's name and words in
// their order. Anything new that goes into the description must go into the key too, or an old
// text may be served.
vok_tools::ActionList Exec::action_list() {
  static vok_tools::ActionCache cache;
  std::string key = shown;
  for (const auto& r : runtimes_) key += fmt::format("\n{}\t{}", r->name(), r->says());
  return cache.get(key, [&] { return descriptions(); });
}

// Lists every runtime, also one that is not available now; `health` tells about those.
std::vector<vok_tools::ActionDescriptor> Exec::descriptions() {
  std::vector<std::string> offered;
  auto names = Value::array();
  for (const auto& r : runtimes_) {
    offered.push_back(fmt::format("{} ({})", r->name(), r->says()));
    names.push_back(r->name());
  }
  std::string description = fmt::format(
      "Run a program in the project folder and get its output and the files it wrote. "
      "Runtimes: {}. The program reads and writes files only in the project folder (paths "
      "relative to it) and has no network. It is contained: the person's own programs (cargo, "
      "npm, git and the rest) are not there, so do not start them from it. A project's own "
      "commands (its tests, a build, its scripts) run with `process.start` when the session has "
      "a terminal: load it if it is not loaded yet. Only without a terminal, say they cannot be "
      "run here.",
      fmt::join(offered, "; "));
  if (!shown.empty())
    description += fmt::format(" Files it writes are shown to the person: {}.", shown);

  Value properties = Value::object();
  properties["purpose"] = Value{
      {"type", "string"},
      {"description",
       "what the run does, in one short sentence the person understands (no code words), e.g. "
       "\"join the two sales files by customer and total each month\""}};
  properties["code"] = Value{{"type", "string"}, {"description", "the whole program"}};
  // The default named here is the first runtime, which is also what `runtime` picks when no name
  // is given. The two must stay in step.
  properties["runtime"] =
      Value{{"type", "string"},
            {"enum", names},
            {"description",
             fmt::format("default {}", runtimes_.empty() ? std::string() : runtimes_[0]->name())}};
  properties["timeout"] = Value{
      {"type", "integer"},
      {"description",
       fmt::format("seconds, default {}, at most {}", DEFAULT_TIMEOUT_SECS, MAX_TIMEOUT_SECS)}};
  Value schema = Value::object();
  schema["type"] = "object";
  // Only the program is required: a missing timeout or runtime gets its default, and `run` does
  // not look at the purpose.
  schema["required"] = Value::array({"code"});
  schema["properties"] = std::move(properties);

  auto descriptor = vok_tools::ActionDescriptor::create(
                        std::string(kAction), std::move(description), vok_core::RiskTier::Mutate)
                        .with_input_schema(std::move(schema));
  descriptor.auto_eligible = true;
  return {std::move(descriptor)};
}

// A closed admission comes first, since no runtime can help then. Otherwise one usable runtime is
// enough: with two runtimes and one reason, 1 is not 2 and the tool is healthy. With no runtimes,
// 0 equals 0 and it is not.
vok_tools::AdapterHealth Exec::health(const CancelToken&) {
  if (admission_->closed())
    return {.detail = "code cleanup did not finish; restart the app", .ok = false};
  std::vector<std::string> reasons;
  for (const auto& r : runtimes_)
    if (auto why = r->available()) reasons.push_back(fmt::format("{}: {}", r->name(), *why));
  if (reasons.size() == runtimes_.size())
    return {.detail = fmt::format("{}", fmt::join(reasons, "; ")), .ok = false};
  return {};
}

// The name must match exactly. An unknown name, or no runtime at all, falls through to an error
// that lists the valid names, so the caller can correct the input.
vok_tools::Result<std::shared_ptr<Runtime>> Exec::runtime(
    std::optional<std::string_view> name) const {
  if (name) {
    for (const auto& r : runtimes_)
      if (r->name() == *name) return r;
  } else if (!runtimes_.empty()) {
    return runtimes_.front();
  }
  std::vector<std::string> names;
  for (const auto& r : runtimes_) names.push_back(r->name());
  return std::unexpected(AdapterError::bad_input(
      kAction, fmt::format("runtime is one of: {}", fmt::join(names, ", "))));
}

// Checks the input, waits for admission, then hands the work to a task thread and waits for its
// answer. Input errors are all found before admission, so a bad call takes neither a folder lock
// nor a place among the waiting runs.
vok_tools::Result<vok_tools::ActionOutput> Exec::run(std::string_view action, Value input,
                                                     const vok_tools::RunCtx& ctx,
                                                     const CancelToken& cancel) {
  if (action != kAction) return std::unexpected(AdapterError::UnknownAction{std::string(action)});
  if (!ctx.workspace)
    return std::unexpected(
        AdapterError::bad_input(kAction, "there is no project folder to run in"));
  auto code = input.find("code");
  if (code == input.end() || !code->is_string() || blank(code->get_ref<const std::string&>()))
    return std::unexpected(AdapterError::bad_input(kAction, "`code` is the program to run"));
  // A runtime that is not a string counts as not given and selects the default.
  std::optional<std::string> wanted;
  if (auto r = input.find("runtime"); r != input.end() && r->is_string())
    wanted = r->get<std::string>();
  auto chosen = VOK_TRY(runtime(wanted));
  const auto timeout = timeout_of(input);
  // The admission keys its locks by this path, so it must be canonical: two spellings of one
  // folder would otherwise get two locks and could run at the same time.
  auto project = VOK_TRY(vok_os::dirs::canonicalize(*ctx.workspace));

  auto permit = admission_->acquire(project, cancel);
  if (!permit) {
    // `acquire` refuses for several reasons; a cancel by the caller is told apart here, so that it
    // is not reported as an unavailable tool.
    if (cancel.cancelled()) return std::unexpected(AdapterError::Tool{std::string(kCancelled)});
    return std::unexpected(
        AdapterError::ToolUnavailable{std::string(kAction), permit.error().message()});
  }

  CancelToken token;
  // Must live until `run` returns, because its end is what stops a task nobody waits for. After a
  // normal answer the cancel comes too late to matter.
  CancelOnDrop cancel_on_return(token);
  RunJob job{.sandbox = sandbox_,
             .runs = folder_,
             .project = std::move(project),
             .code = code->get<std::string>(),
             .runtime = std::move(chosen),
             .admission = admission_,
             .timeout = timeout,
             .token = token,
             .reports = ctx.reports};
  using Outcome = vok_tools::Result<vok_tools::ActionOutput>;
  auto [tx, rx] = vok_os::sync::OneShot<Outcome>::channel();
  static vok_os::sync::SpareThreads& tasks = vok_os::sync::SpareThreads::kept("code-run");
  // The lambda is mutable because it moves the job, the permit and the sender out of its captures.
  tasks.start([job = std::move(job), permit = std::move(*permit), tx = std::move(tx)]() mutable {
    // An exception becomes an ordinary error, so the waiting caller still gets its text.
    Outcome outcome = [&]() -> Outcome {
      try {
        // The permit moves into `run_owned` and is released when that returns, so the folder is
        // free again before the answer is sent.
        return run_owned(std::move(job), std::move(permit));
      } catch (const std::exception& e) {
        return std::unexpected(AdapterError::Tool{e.what()});
      }
    }();
    (void)tx.send(std::move(outcome));  // the caller may have stopped waiting
  });
  // A stopped caller returns at once; the task ends the program and removes its run folder on
  // its own, and frees its slot afterwards.
  auto received = rx.recv(cancel);
  // An answer that did arrive is returned even if the caller cancelled in the meantime.
  if (received) return std::move(*received);
  if (cancel.cancelled()) return std::unexpected(AdapterError::Tool{std::string(kCancelled)});
  return std::unexpected(AdapterError::Tool{"the code run task ended without a result"});
}

// Makes `folder` match the skills the runtimes offer: it removes what no longer belongs, then
// writes only the texts that differ, so a repeated call with nothing new writes no file. The first
// failure ends the call, and the next call carries on from what is there. If two runtimes offer a
// skill of the same name, the later text stays.
vok_os::IoResult<void> Exec::write_skills(const std::filesystem::path& folder) const {
  namespace fs = vok_os::fs;
  std::vector<Skill> skills;
  for (const auto& r : runtimes_)
    for (auto& s : r->skills()) skills.push_back(std::move(s));
  std::set<std::string, std::less<>> names;
  for (const auto& s : skills) names.insert(s.first);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(vok_os::IoError::from_errno(ec.value()));
  // Fails when the folder itself is a link. The steps below work relative to this descriptor, so
  // they stay in the opened folder even if its path is renamed or replaced.
  const fs::File dir = VOK_TRY(fs::File::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  // Folders of skills no longer offered go, and so does every link: a skill's folder is
  // always a folder of its own.
  for (const fs::OwnedEntry& entry : VOK_TRY(fs::entries(dir))) {
    fs::EntryType type = entry.type;
    // Some file systems do not give the type in a listing; without asking again, a stale folder
    // there would be kept.
    if (type == fs::EntryType::unknown) type = VOK_TRY(fs::entry_type_at(dir, entry.name.c_str()));
    // Plain files directly in the folder are neither stale nor links, so they stay.
    const bool stale = type == fs::EntryType::folder && !names.contains(entry.name);
    if (stale || type == fs::EntryType::link) VOK_TRY(fs::remove_tree_at(dir, entry.name.c_str()));
  }
  for (const auto& [name, text] : skills) {
    const fs::File skill = VOK_TRY(fs::open_or_make_folder_at(dir, name.c_str(), 0755));
    if (auto have = fs::open_at(skill, kSkillFile, O_RDONLY)) {
      auto read = fs::read_bounded(std::move(*have), text.size());
      if (read && *read == text) continue;
    }
    // A link is removed first, so that the open below makes a file here instead of writing to
    // where the link leads.
    if (auto type = fs::entry_type_at(skill, kSkillFile); type && *type == fs::EntryType::link)
      VOK_TRY(fs::remove_at(skill, kSkillFile));
    const fs::File out =
        VOK_TRY(fs::open_at(skill, kSkillFile, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    // A write that stops halfway leaves a text that differs from the skill's, so the next call
    // writes it again.
    VOK_TRY(out.write_all(text));
  }
  return {};
}

// Keeps the last `n` characters, counting each UTF-8 byte that is not a continuation byte, so the
// cut never splits a character. For "héllo" (6 bytes, 5 characters) and n = 3, two are dropped,
// the loop stops at byte 3 and "llo" is left. The notice line comes on top of the `n` characters.
std::string tail(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  if (count <= n) return std::string(text);
  std::size_t drop = count - n, seen = 0, at = 0;
  for (; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
      if (seen == drop) break;
      ++seen;
    }
  }
  return fmt::format("[{} earlier characters not shown]\n{}", drop, text.substr(at));
}

// Shortens a run's result to a text: how it ended, the files it touched, then its output. Fields
// that are missing or of the wrong type are passed over, so an odd result still gives a text.
vok_runtime::distill::Distiller distill() {
  return [](std::string_view action,
            const Value& out) -> std::optional<vok_runtime::distill::Distilled> {
    if (action != kAction) return std::nullopt;
    auto get = [&](std::string_view key) -> const Value* {
      if (!out.is_object()) return nullptr;
      auto it = out.find(key);
      return it == out.end() ? nullptr : &*it;
    };
    auto texts = [&](std::string_view key) {
      std::vector<std::string> list;
      if (const Value* v = get(key); v && v->is_array())
        for (const auto& item : *v)
          if (item.is_string()) list.push_back(item.get<std::string>());
      return list;
    };
    // Output of nothing but white space becomes empty, and its heading is then left out.
    auto trimmed_end = [&](std::string_view key) {
      const Value* v = get(key);
      std::string s = v && v->is_string() ? v->get<std::string>() : std::string();
      auto end = s.find_last_not_of(" \t\r\n\f\v");
      s.erase(end == std::string::npos ? 0 : end + 1);
      return s;
    };
    // -1 stands for a missing exit code and for one that does not fit; being non-zero, it also
    // lets the error output through below.
    std::int64_t code = -1;
    if (const Value* v = get("exit_code"); v && v->is_number_integer()) {
      if (v->is_number_unsigned())
        code = v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                   ? -1
                   : static_cast<std::int64_t>(v->get<std::uint64_t>());
      else
        code = v->get<std::int64_t>();
    }
    const Value* timed = get("timed_out");
    std::string text = timed && timed->is_boolean() && timed->get<bool>()
                           ? std::string("stopped: it ran past its timeout")
                           : fmt::format("exit {}", code);
    // With files a.csv and b.csv and 3 in `more_files`, this adds "wrote a.csv, b.csv and 3 more".
    // The extra count is looked at only when at least one file is named.
    if (auto files = texts("files"); !files.empty()) {
      text += fmt::format("\nwrote {}", fmt::join(files, ", "));
      if (const Value* more = get("more_files");
          more && more->is_number_integer() &&
          (more->is_number_unsigned() ? more->get<std::uint64_t>() > 0
                                      : more->get<std::int64_t>() > 0))
        text += fmt::format(" and {} more", more->dump());
    }
    if (auto removed = texts("removed"); !removed.empty())
      text += fmt::format("\nremoved {}", fmt::join(removed, ", "));
    if (auto no_copy = texts("no_copy"); !no_copy.empty())
      text +=
          fmt::format("\nno copy of the version before (too large): {}", fmt::join(no_copy, ", "));
    const std::string stdout_text = trimmed_end("stdout");
    if (!stdout_text.empty()) text += "\nstdout:\n" + tail(stdout_text, 4000);
    const std::string stderr_text = trimmed_end("stderr");
    // Error output is left out when the run ended with 0 and printed something, so mere warnings
    // do not crowd the result.
    if (!stderr_text.empty() && (stdout_text.empty() || code != 0))
      text += "\nstderr:\n" + tail(stderr_text, 2000);
    return vok_runtime::distill::Distilled{std::move(text), {}};
  };
}

}  // namespace vok_exec
