// The session driver of a worker run: from "initialize" to the answer; see acp.hpp.
#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_acp/client/acp.hpp"
#include "vok_acp/client/conn.hpp"
#include "vok_acp/client/turn.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/events/harness_event.hpp"

namespace vok_acp::client {

// Put before the task by send_prompt, but only when the earlier session was really loaded. After a
// fallback to a new session the agent gets the bare task, since it would have no memory of the
// work this note speaks of.
const std::string_view kResumeNote =
    "This task ran before and stopped when the program running it restarted. Continue from "
    "where it stopped: look at what is already done in the folder and do not do it again.";

namespace {

namespace json = vok_core::json;
using HE = vok_runtime::events::HarnessEvent;

constexpr std::string_view kTarget = "vok_acp::client";
// Counts are read as 64-bit numbers and capped here, so the later casts to std::uint32_t can't
// wrap around to a small number.
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// Walks down one key at a time and gives nullptr as soon as a step is missing or its parent is no
// object, so callers need no checks between levels. The result points into `v` and holds only
// while `v` lives and is not changed. With no keys it is `v` itself.
const json::Value* at_path(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* at = &v;
  for (const std::string_view k : keys) {
    if (!at->is_object()) return nullptr;
    const auto it = at->find(k);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// An absent path, a value of another type and an empty string all come back as "". A caller that
// must tell them apart uses at_path, as refused_version does.
std::string text_at(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* at = at_path(v, keys);
  return at && at->is_string() ? at->get<std::string>() : std::string();
}

// A non-negative JSON integer, capped at the 32-bit counter's largest value; 0 otherwise.
std::uint64_t count_at(const json::Value& usage, std::string_view key) {
  // `usage` must be an object already; report_usage checks that before it calls.
  const auto it = usage.find(key);
  if (it == usage.end()) return 0;
  if (it->is_number_unsigned()) return std::min(it->get<std::uint64_t>(), kMaxCount);
  if (it->is_number_integer()) {
    const auto n = it->get<std::int64_t>();
    // The sign is tested before the cast, because a negative number cast to unsigned would turn
    // into a huge count: -5 gives 0, not the cap.
    return n < 0 ? 0 : std::min(static_cast<std::uint64_t>(n), kMaxCount);
  }
  return 0;
}

// Joins the accepted version prefixes for the error text. An entry may end in a dot so that "1.0."
// matches "1.0.50" but not "1.05"; the dot is dropped for reading, so {"1.0.", "0.23."} becomes
// "1.0, 0.23".
std::string checked_list(const std::vector<std::string>& versions) {
  std::string out;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    std::string v = versions[i];
    while (!v.empty() && v.back() == '.') v.pop_back();
    if (i > 0) out += ", ";
    out += v;
  }
  return out;
}

// The object at `keys` below `v`, made where missing (a member of another type is replaced).
json::Value& object_at(json::Value& v, std::initializer_list<std::string_view> keys) {
  json::Value* at = &v;
  for (const std::string_view k : keys) {
    // operator[] adds a null member when the key is missing, and the next line turns that null
    // into an object. One check therefore covers both the missing key and the member of another
    // type.
    json::Value& next = (*at)[std::string(k)];
    if (!next.is_object()) next = json::Value::object();
    at = &next;
  }
  return *at;
}

template <class T>
using Answer = std::expected<T, AcpError>;

// What one call of the session's steps needs: the connection and the run it belongs to.
struct Call {
  // These are references, so a Call must not outlive the session() frame that builds it.
  Conn& conn;
  Turn& turn;
  const worker::WorkerJob& job;
};

// Lifts an error into the result type, so that each failing step of session() can return in one
// line.
SessionResult session_failed(AcpError e) {
  return SessionResult(std::unexpected(std::move(e)));
}

// 1. Initialize: no file system, no terminal.
Answer<json::Value> initialize_connection(const Call& call) {
  json::Value init = json::Value::object();
  init["protocolVersion"] = 1;
  init["clientCapabilities"] = json::Value::object();
  init["clientCapabilities"]["fs"] = json::Value::object();
  init["clientCapabilities"]["fs"]["readTextFile"] = false;
  init["clientCapabilities"]["fs"]["writeTextFile"] = false;
  init["clientCapabilities"]["terminal"] = false;
  // The last argument makes the call quiet: session updates that arrive while it waits are dropped
  // and not folded into the turn. Every call here is quiet except the prompt.
  return call.conn.call("initialize", init, call.turn, call.job, true);
}

// 2. The connector's version, logged; a refusal when the entry lists the versions it was
// checked with and this is none of them.
std::optional<AcpError> refused_version(const json::Value& started, const Entry& entry) {
  // `_meta.agentVersion` is read only when `agentInfo.version` is absent or no string. An empty
  // string there counts as given and stays empty.
  std::string version = text_at(started, {"agentInfo", "version"});
  if (!at_path(started, {"agentInfo", "version"}) ||
      !at_path(started, {"agentInfo", "version"})->is_string())
    version = text_at(started, {"_meta", "agentVersion"});
  // Logged before the check, so the log also names a version that is then refused.
  vok_os::log::info(kTarget, "started", {{"worker", entry.id}, {"version", version}});
  // An entry without a list accepts every version, even an unknown one. With a list, the version
  // must begin with one of its prefixes, and an unknown version is refused: for "1.0." the version
  // "1.0.50" passes while "1.1.0" and "" do not.
  if (entry.versions.empty() || std::ranges::any_of(entry.versions, [&](const std::string& prefix) {
        return !version.empty() && version.starts_with(prefix);
      }))
    return std::nullopt;
  return AcpError::UncheckedVersion{
      .connector = entry.connector,
      .version = version.empty() ? std::nullopt : std::optional<std::string>(version),
      .checked = checked_list(entry.versions)};
}

// 3. The session's `_meta`: the entry's own, the model when it travels there, the environment.
json::Value session_meta(const Entry& entry, const std::optional<std::string>& model,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  // The entry's own `_meta` is the base, and the model and environment are written over it. On the
  // same key the later write wins, while the entry's other members stay.
  json::Value meta =
      entry.meta ? entry.meta().value_or(json::Value::object()) : json::Value::object();
  if (!meta.is_object()) meta = json::Value::object();
  // Only for entries whose model travels in `_meta`. For the config_option route configure() sends
  // it once the session is open, so the model goes out one way or the other, not both.
  if (entry.model_route == ModelRoute::meta && model)
    object_at(meta, {"claudeCode", "options"})["model"] = *model;
  for (const auto& [name, value] : env)
    object_at(meta, {"claudeCode", "options", "env"})[name] = vok_core::text::lossy_utf8(value);
  return meta;
}

// The answer of "session/load" or "session/new", and whether it is the earlier session.
struct Opened {
  json::Value answer;
  bool loaded = false;
};

// 4. The session: the earlier one loaded when the agent can, else a new one. A load that
// fails is logged and a new session opened, unless the run was cancelled.
Answer<Opened> open_session(const Call& call, const json::Value& started, const Entry& entry,
                            const std::optional<std::string>& previous, const std::string& cwd,
                            const json::Value& meta) {
  const json::Value* can_load = at_path(started, {"agentCapabilities", "loadSession"});
  // Loading needs both an earlier session id and an agent that answered with a boolean true. A
  // missing capability or one of another type means a new session.
  if (previous && can_load && can_load->is_boolean() && can_load->get<bool>()) {
    json::Value load = json::Value::object();
    load["sessionId"] = *previous;
    load["cwd"] = cwd;
    load["mcpServers"] = json::Value::array();
    load["_meta"] = meta;
    // Quiet matters here: updates an agent sends during the load would otherwise be added to this
    // run's answer and reported as its events.
    auto got = call.conn.call("session/load", load, call.turn, call.job, true);
    if (!got) {
      // Without this check a cancelled run would go on to ask for a new session.
      if (call.job.cancel.cancelled()) return std::unexpected(std::move(got.error()));
      vok_os::log::info(kTarget, fmt::format("could not load: {}", got.error().message()),
                        {{"worker", entry.id}});
    } else if (got->is_null() || got->is_object()) {
      // A null result counts as success and becomes an empty object, so the session id can be set
      // on it. An answer of another type, such as an array or a string, is not accepted and falls
      // through to "session/new".
      Opened opened{.answer = got->is_null() ? json::Value::object() : std::move(*got),
                    .loaded = true};
      // session() reads the id from the answer in both cases, so the loaded session's known id is
      // written in, over whatever the agent sent.
      opened.answer["sessionId"] = *previous;
      return opened;
    }
  }
  json::Value fresh = json::Value::object();
  fresh["cwd"] = cwd;
  fresh["mcpServers"] = json::Value::array();
  fresh["_meta"] = meta;
  auto got = call.conn.call("session/new", fresh, call.turn, call.job, true);
  if (!got) return std::unexpected(std::move(got.error()));
  return Opened{.answer = std::move(*got)};
}

// 5. The session id, kept with the run's process group for a later resume.
void keep_session(const worker::WorkerJob& job, const std::string& session_id,
                  std::optional<int> child) {
  if (!job.keep_state) return;
  json::Value record = json::Value::object();
  // Without a child process the group is stored as null, so the record has both members either
  // way.
  record["group"] = child ? json::Value(*child) : json::Value();
  record["session"] = session_id;
  job.keep_state(record);
}

// 6 and 7. The model, when it is set as a configuration option, and the mode that asks before
// changes, when the session is not in it already.
std::optional<AcpError> configure(const Call& call, const Entry& entry,
                                  const std::optional<std::string>& model,
                                  const json::Value& opened, const std::string& session_id) {
  // No model chosen means no request, and the agent keeps its own default.
  if (entry.model_route == ModelRoute::config_option && model) {
    json::Value choose = json::Value::object();
    choose["sessionId"] = session_id;
    choose["configId"] = "model";
    choose["value"] = *model;
    if (auto set = call.conn.call("session/set_config_option", choose, call.turn, call.job, true);
        !set)
      return AcpError::ModelRefused{.model = *model, .cause = set.error().message()};
  }
  // When the answer names no current mode, text_at gives "", which differs from a named mode, so
  // the mode is set. A refusal ends the run before the prompt: the task must not start in a mode
  // that may not ask before changes.
  if (entry.ask_mode && text_at(opened, {"modes", "currentModeId"}) != *entry.ask_mode) {
    json::Value mode = json::Value::object();
    mode["sessionId"] = session_id;
    mode["modeId"] = *entry.ask_mode;
    if (auto set = call.conn.call("session/set_mode", mode, call.turn, call.job, true); !set)
      return AcpError::AskModeRefused{set.error().message()};
  }
  return std::nullopt;
}

// 8. The prompt: the task, after the note on the earlier run when the session was loaded.
Answer<json::Value> send_prompt(const Call& call, const std::string& session_id, bool loaded) {
  json::Value prompt = json::Value::object();
  prompt["sessionId"] = session_id;
  json::Value block = json::Value::object();
  block["type"] = "text";
  // When loaded, a blank line parts the note from the task; otherwise the task is sent unchanged.
  block["text"] = loaded ? fmt::format("{}\n\n{}", kResumeNote, call.job.task) : call.job.task;
  prompt["prompt"] = json::Value::array({block});
  // The one call that is not quiet: its updates carry the answer text, the tool calls and the cost
  // that Turn collects.
  return call.conn.call("session/prompt", prompt, call.turn, call.job, false);
}

// 9. The usage the answer reports, as one model call of the run.
void report_usage(const json::Value& done, const worker::WorkerJob& job, std::string model,
                  std::chrono::steady_clock::time_point start) {
  // The usage may stand at the top of the answer or under `_meta`; the second place is tried when
  // the first holds no object. With neither, no event is sent, rather than one with zeros that
  // claims to be measured.
  const json::Value* usage = at_path(done, {"usage"});
  if (!usage || !usage->is_object()) usage = at_path(done, {"_meta", "usage"});
  if (!usage || !usage->is_object()) return;
  const std::uint64_t input = count_at(*usage, "inputTokens");
  const std::uint64_t cached = count_at(*usage, "cachedReadTokens");
  // Two names for one count, so the larger is taken; adding them would count the same tokens twice
  // if an agent sent both.
  const std::uint64_t written =
      std::max(count_at(*usage, "cachedWriteTokens"), count_at(*usage, "cacheCreationTokens"));
  HE::ModelCall call;
  call.role = "reason";
  call.model = std::move(model);
  // Cached and written tokens are added to the input to give the whole prompt: 100 input, 40
  // cached and 10 written make 150. The sum is done in 64 bits and capped after each addition, so
  // it can't overflow before the cast.
  call.usage.prompt_tokens = static_cast<std::uint32_t>(
      std::min(std::min(input + cached, kMaxCount) + written, kMaxCount));
  call.usage.completion_tokens = static_cast<std::uint32_t>(count_at(*usage, "outputTokens"));
  call.usage.cached_tokens = static_cast<std::uint32_t>(cached);
  call.usage.cache_write_tokens = static_cast<std::uint32_t>(written);
  call.usage.measured = true;
  call.elapsed_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
  if (job.on_event) job.on_event(HE{std::move(call)});
}

// 10. The run's outcome by the stop reason.
SessionResult session_outcome(const json::Value& done, Turn& turn) {
  // A missing stop reason reads as "" and ends in the last line, as an unknown one does.
  const std::string reason = text_at(done, {"stopReason"});
  // A cancelled turn is a result, not a failure: it keeps the text and cost gathered so far and is
  // marked as stopped.
  if (reason == "end_turn" || reason == "cancelled")
    return worker::WorkerRun{
        .answer = turn.answer(), .stopped = reason == "cancelled", .cost_micro_usd = turn.cost()};
  if (reason == "max_tokens") return session_failed(AcpError::OutputLimit{});
  if (reason == "max_turn_requests") return session_failed(AcpError::StepLimit{});
  if (reason == "refusal") return session_failed(AcpError::TaskRefused{});
  return session_failed(AcpError::StopReason{reason});
}

}  // namespace

// Runs the steps in the order the protocol needs: initialize tells whether a session can be
// loaded, opening it yields the id, and every later request carries that id. The first step that
// fails ends the run with its error, and the steps after it are not sent.
SessionResult Acp::session(Conn& conn, const Entry& entry, const worker::WorkerJob& job,
                           const std::filesystem::path& folder,
                           const std::optional<std::string>& previous, std::optional<int> child,
                           const std::vector<std::pair<std::string, std::string>>& env,
                           Turn& turn) {
  const Call call{.conn = conn, .turn = turn, .job = job};
  auto started = initialize_connection(call);
  if (!started) return session_failed(std::move(started.error()));
  if (auto refusal = refused_version(*started, entry)) return session_failed(std::move(*refusal));

  // The job's model comes before the entry's default. The same choice feeds the `_meta`, the
  // configuration option and the usage report, so it is made once here.
  const std::optional<std::string> model = job.model ? job.model : entry.default_model;
  const std::string cwd = vok_core::text::lossy_utf8(folder.string());
  auto opened = open_session(call, *started, entry, previous, cwd, session_meta(entry, model, env));
  if (!opened) return session_failed(std::move(opened.error()));

  const json::Value* sid = at_path(opened->answer, {"sessionId"});
  if (!sid || !sid->is_string()) return session_failed(AcpError::NoSession{});
  const std::string session_id = sid->get<std::string>();
  // The id is given to the turn and kept for a resume before anything else is sent, so a run that
  // breaks off during configuration or the prompt can still be picked up.
  turn.set_session(session_id);
  keep_session(job, session_id, child);
  if (auto refusal = configure(call, entry, model, opened->answer, session_id))
    return session_failed(std::move(*refusal));

  // Taken right before the prompt, so the reported time leaves out the set-up. The steady clock is
  // not moved by changes of the system time.
  const auto start = std::chrono::steady_clock::now();
  auto done = send_prompt(call, session_id, opened->loaded);
  if (!done) return session_failed(std::move(done.error()));
  // Comes before the outcome, so tokens are also reported for a turn that ends in a limit or a
  // refusal. With no model known, the entry's id stands in as its name.
  report_usage(*done, job, model.value_or(entry.id), start);
  return session_outcome(*done, turn);
}

}  // namespace vok_acp::client
