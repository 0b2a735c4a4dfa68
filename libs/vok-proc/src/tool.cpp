// The process tool (see tool.hpp).
#include "vok_proc/tool.hpp"
#include "vok_tools/action_cache.hpp"

#include <fmt/format.h>

#include "vok_core/text/unicode.hpp"
#include "vok_proc/detail/helpers.hpp"

namespace vok_proc::tool {

namespace {

using vok_core::json::Value;
using vok_tools::AdapterError;

// The person's prompt for choosing `process.start`, so it has to keep in step with start(): the
// three ways a call ends, the `wait` and `open` inputs and the pointer to `process.list` are all
// behaviour described here in words.
constexpr std::string_view kStartSummary =
    "Run a command in the project with the person's own shell, programs and settings (their "
    "PATH: cargo, npm, python and the rest): the project's tests, a build, a dev server, a "
    "watcher. It keeps running after this call; the person sees its output and can stop it. "
    "Answers once it is ready (a local address in its output answers), has ended (with its exit "
    "code), or `wait` passed, with the end of its output; `process.list` with its id reads "
    "more. For tests or a build, pass a `wait` long enough for it to end. To show the person its "
    "page, pass `open`.";

// A missing key, a value that is not a string and a `v` that is not an object all give the empty
// string, so a caller cannot tell them from an empty text. line() relies on this to read a result
// of any shape without failing.
std::string text_of(const Value& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Negative numbers, fractions and strings give nullopt, so the caller's default applies: a `wait`
// of -1 counts as no `wait`. The unsigned form is read first because a value above INT64_MAX would
// turn negative when read as signed.
std::optional<std::uint64_t> non_negative(const Value& input, std::string_view key) {
  auto it = input.find(key);
  if (it == input.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto n = it->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

}  // namespace

AdapterError bad(std::string_view action, std::string_view detail) {
  return AdapterError::bad_input(action, detail);
}

// The descriptions, made once (action_list).
static std::vector<vok_tools::ActionDescriptor> process_descriptions() {
  using vok_core::RiskTier;
  Value props = Value::object();
  props["command"] =
      Value{{"type", "string"},
            {"description", "the command line, as typed in a terminal (\"npm run dev\")"}};
  props["folder"] = Value{
      {"type", "string"},
      {"description", "where to run it, inside the project (\"web\"); default the project folder"}};
  props["port"] = Value{
      {"type", "integer"},
      {"description", "a port that answers when it is ready, when its output prints no address"}};
  props["open"] =
      Value{{"type", "string"},
            {"description", "a path to open in the person's browser view once ready (\"/home\")"}};
  props["wait"] =
      Value{{"type", "integer"},
            {"description", fmt::format("seconds to wait for ready, default {}, at most {}",
                                        kDefaultWait, kLargestWait)}};
  Value start_schema = Value::object();
  start_schema["type"] = "object";
  // `required` has to be a JSON array even with a single name, hence the explicit array() rather
  // than a braced list.
  start_schema["required"] = Value::array({"command"});
  start_schema["properties"] = std::move(props);
  // The grant is tied to the command line and its folder; `port`, `open` and `wait` are not among
  // its fields.
  auto start = vok_tools::ActionDescriptor::create("process.start", std::string(kStartSummary),
                                                   RiskTier::Mutate)
                   .with_input_schema(std::move(start_schema))
                   .grant_per("process.start", {"command", "folder"});
  // A process changes state by itself, so the same input can get another answer a moment later.
  // This holds for all three actions.
  start.reuse = vok_core::Reuse::Volatile;

  Value list_schema = Value::object();
  list_schema["type"] = "object";
  // `id` is not listed as required here: without it the action lists the processes instead of
  // reading one.
  list_schema["properties"] = Value{{"id", Value{{"type", "string"}}}};
  auto list = vok_tools::ActionDescriptor::create(
                  "process.list",
                  "The project processes: each one's state and address. With `id`, that one with "
                  "the end of its output (errors, the address).",
                  RiskTier::Observe)
                  .with_input_schema(std::move(list_schema));
  list.reuse = vok_core::Reuse::Volatile;

  Value stop_schema = Value::object();
  stop_schema["type"] = "object";
  stop_schema["required"] = Value::array({"id"});
  stop_schema["properties"] = Value{{"id", Value{{"type", "string"}}}};
  auto stop = vok_tools::ActionDescriptor::create(
                  "process.stop", "Stop a process VOK started, with everything it started.",
                  RiskTier::Observe)
                  .with_input_schema(std::move(stop_schema));
  stop.reuse = vok_core::Reuse::Volatile;
  return {std::move(start), std::move(list), std::move(stop)};
}

std::vector<vok_tools::ActionDescriptor> ProcessTool::actions() {
  return *action_list();
}

vok_tools::ActionList ProcessTool::action_list() {
  // The lambda captures nothing, so the descriptions cannot depend on one tool object or its
  // project.
  return vok_tools::made_once([] { return process_descriptions(); });
}

// Dispatches by action name; failures come back as the error value. Only `process.start` uses the
// workspace and the cancel token. The other two go by id alone, so `process.stop` also reaches a
// process of another project.
vok_tools::Result<vok_tools::ActionOutput> ProcessTool::run(
    std::string_view action, Value input, const vok_tools::RunCtx& ctx,
    const vok_os::sync::CancelToken& cancel) {
  if (action == "process.list") {
    // Only a non-empty string selects one process. `{"id": 5}` and `{"id": ""}` both fall through
    // to the whole list rather than being refused.
    if (auto it = input.find("id");
        it != input.end() && it->is_string() && !it->get<std::string>().empty()) {
      const auto id = it->get<std::string>();
      auto info = processes_.get(id);
      if (!info) return std::unexpected(bad(action, fmt::format("there is no process `{}`", id)));
      Value out = to_json(*info);
      // Up to 6000 of the output's end, against 2000 in start(), which makes this the way to read
      // more. The empty default covers a process that has left the list since get() found it.
      out["output"] = processes_.output(id, 6000).value_or("");
      return vok_tools::ActionOutput(std::move(out));
    }
    Value all = Value::array();
    for (const auto& info : processes_.list()) all.push_back(to_json(info));
    return vok_tools::ActionOutput(Value{{"processes", std::move(all)}});
  }
  if (action == "process.stop") {
    auto it = input.find("id");
    // Stricter than `process.list`: a missing or non-string id is refused here. An empty string
    // passes this check and is then answered as an unknown process.
    if (it == input.end() || !it->is_string())
      return std::unexpected(bad(action, "`id` is the process to stop (process.list)"));
    const auto id = it->get<std::string>();
    // May block for the stop grace while the group ends, and `cancel` does not shorten that. A
    // process that has already ended is no error: its information comes back unchanged, and
    // nullopt means only that the id was not found.
    auto info = processes_.stop(id);
    if (!info) return std::unexpected(bad(action, fmt::format("there is no process `{}`", id)));
    return vok_tools::ActionOutput(to_json(*info));
  }
  if (action == "process.start") return start(ctx, input, cancel);
  return std::unexpected(AdapterError::UnknownAction{std::string(action)});
}

// The workspace and the command are checked before anything runs. A process that is still running
// when the wait is over counts as success, with its state telling the caller so.
vok_tools::Result<vok_tools::ActionOutput> ProcessTool::start(
    const vok_tools::RunCtx& ctx, const Value& input, const vok_os::sync::CancelToken& cancel) {
  constexpr std::string_view kAction = "process.start";
  if (!ctx.workspace) return std::unexpected(bad(kAction, "there is no project folder to run in"));
  const std::string command = text_of(input, "command");
  if (direct_reduzuv_automation(command))
    return std::unexpected(
        bad(kAction,
            "project processes do not open or control desktop apps; use the Computer capability"));
  Start request{.command = command,
                .folder = text_of(input, "folder"),
                .open = std::nullopt,
                .port = std::nullopt};
  // A port of 65536 or more is dropped and the start goes on without one. The check has to come
  // before the cast, which would turn 65537 into 1.
  if (auto port = non_negative(input, "port"); port && *port < 65536)
    request.port = static_cast<std::uint16_t>(*port);
  if (auto it = input.find("open"); it != input.end() && it->is_string())
    request.open = it->get<std::string>();
  // The default stands in for a missing or unusable `wait`, then the cap applies to either. An
  // explicit 0 stays 0.
  const auto wait = std::min(non_negative(input, "wait").value_or(kDefaultWait), kLargestWait);
  // Has to be asked before start(): afterwards the new process would match itself and the flag
  // would be true every time. The folder is cleaned first so that `./web/` matches a process kept
  // under `web`.
  const bool already = processes_.in(*ctx.workspace)
                           .running_like(detail::clean_folder(request.folder), command)
                           .has_value();
  auto started = processes_.start(*ctx.workspace, request);
  if (!started) return std::unexpected(AdapterError::Tool{started.error().message()});
  // If settle() has no answer for the id, the information from the start itself is used.
  auto settled =
      processes_.settle(started->id, std::chrono::seconds(wait), cancel).value_or(*started);
  Value out = to_json(settled);
  out["already_running"] = already;
  out["output"] = processes_.output(settled.id, 2000).value_or("");
  return vok_tools::ActionOutput(std::move(out)).with_command({settled.command});
}

std::string line(const Value& p) {
  std::string text = text_of(p, "id") + " " + text_of(p, "command");
  if (auto folder = text_of(p, "folder"); !folder.empty()) text += fmt::format(" (in {})", folder);
  const auto state = text_of(p, "state");
  const auto url = text_of(p, "url");
  if (state == "exited") {
    // -1 stands for a code that is missing, not an integer or too large. The unsigned check keeps
    // a value above INT64_MAX from wrapping into a false negative code.
    std::int64_t code = -1;
    if (p.is_object())
      if (auto it = p.find("code");
          it != p.end() && it->is_number_integer() &&
          (!it->is_number_unsigned() || it->get<std::uint64_t>() <= INT64_MAX))
        code = it->get<std::int64_t>();
    text += fmt::format(": ended, exit {}", code);
  } else if (state == "ready") {
    text += ": ready at " + url;
  } else if (state == "stopped") {
    text += ": stopped";
  } else {
    // A running process can have an address already: it printed one, but nothing has answered
    // there yet.
    text += url.empty() ? ": running" : ": running, address " + url;
  }
  return text;
}

// Turns a result into short text from its JSON alone, so the keys read here must stay those that
// to_json() and run() write. Actions of other tools get nullopt.
vok_runtime::distill::Distiller distill() {
  return [](std::string_view action,
            const Value& out) -> std::optional<vok_runtime::distill::Distilled> {
    if (action != "process.start" && action != "process.list" && action != "process.stop")
      return std::nullopt;
    // The `processes` array marks the answer of a list without an id. Every other result is one
    // process and goes through line() below.
    if (out.is_object())
      if (auto it = out.find("processes"); it != out.end() && it->is_array()) {
        if (it->empty()) return vok_runtime::distill::Distilled{"no processes", {}};
        std::string text;
        for (const auto& p : *it) text += (text.empty() ? "" : "\n") + line(p);
        return vok_runtime::distill::Distilled{std::move(text), {}};
      }
    std::string text = line(out);
    if (out.is_object()) {
      if (auto it = out.find("already_running");
          it != out.end() && it->is_boolean() && it->get<bool>())
        text += " (it was already running)";
      // Only for a start whose wait ran out; a ready, exited or stopped process needs no such
      // hint.
      if (action == "process.start" && text_of(out, "state") == "running")
        text += "; no address answers yet (process.list with its id shows its output later)";
      // Output of nothing but white space adds no `output:` heading.
      if (auto it = out.find("output"); it != out.end() && it->is_string()) {
        auto trimmed = vok_core::text::trim_end_white_space(it->get_ref<const std::string&>());
        if (!trimmed.empty()) text += "\noutput:\n" + std::string(trimmed);
      }
    }
    return vok_runtime::distill::Distilled{std::move(text), {}};
  };
}

// Judges the words of the command and runs nothing. `open -a Safari` gives true; `open index.html`
// and `npm run dev` give false. Lowering the letters first lets the comparisons below use lower
// case only.
bool direct_reduzuv_automation(std::string_view command) {
  std::string lowered(vok_core::text::trim_white_space(command));
  for (auto& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto words = vok_core::text::split_white_space(lowered);
  if (words.empty()) return false;
  // Reduces a path to its last part, so `/usr/bin/open` compares as `open`.
  auto base = [](std::string_view w) {
    const auto slash = w.rfind('/');
    return slash == std::string_view::npos ? w : w.substr(slash + 1);
  };
  std::size_t at = 0;
  // Steps over `env` and its assignments to the real program: for `env A=1 open -a Notes`, `at`
  // goes from 1 to 2.
  if (base(words[0]) == "env") {
    at = 1;
    while (at < words.size() && words[at].find('=') != std::string_view::npos &&
           !words[at].starts_with('='))
      ++at;
    // `env` with nothing but assignments runs no program; without this return, `words[at]` below
    // would read past the end.
    if (at == words.size()) return false;
  }
  const auto program = base(words[at]);
  if (program == "osascript") return true;
  if (program == "open") {
    for (std::size_t i = at + 1; i < words.size(); ++i)
      if (words[i] == "-a" || words[i] == "--application") return true;
    return false;
  }
  // The script is searched as text because its quotes stick to the words: in `sh -c "open -a
  // Notes"` the word is `"open`, which would not equal `open`.
  if (program == "sh" || program == "zsh" || program == "bash") {
    std::string rest;
    for (std::size_t i = at + 1; i < words.size(); ++i)
      rest += (rest.empty() ? "" : " ") + std::string(words[i]);
    if (rest.find("osascript") != std::string::npos) return true;
    return rest.find("open") != std::string::npos &&
           (rest.find(" -a ") != std::string::npos ||
            rest.find(" --application ") != std::string::npos);
  }
  return false;
}

}  // namespace vok_proc::tool
