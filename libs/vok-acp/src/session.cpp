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

const std::string_view kResumeNote =
    "This task ran before and stopped when the program running it restarted. Continue from "
    "where it stopped: look at what is already done in the folder and do not do it again.";

namespace {

namespace json = vok_core::json;
using HE = vok_runtime::events::HarnessEvent;

constexpr std::string_view kTarget = "vok_acp::client";
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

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

std::string text_at(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* at = at_path(v, keys);
  return at && at->is_string() ? at->get<std::string>() : std::string();
}

// A non-negative JSON integer, capped at the 32-bit counter's largest value; 0 otherwise.
std::uint64_t count_at(const json::Value& usage, std::string_view key) {
  const auto it = usage.find(key);
  if (it == usage.end()) return 0;
  if (it->is_number_unsigned()) return std::min(it->get<std::uint64_t>(), kMaxCount);
  if (it->is_number_integer()) {
    const auto n = it->get<std::int64_t>();
    return n < 0 ? 0 : std::min(static_cast<std::uint64_t>(n), kMaxCount);
  }
  return 0;
}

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
    json::Value& next = (*at)[std::string(k)];
    if (!next.is_object()) next = json::Value::object();
    at = &next;
  }
  return *at;
}

}  // namespace

SessionResult Acp::session(Conn& conn, const Entry& entry, const worker::WorkerJob& job,
                           const std::filesystem::path& folder,
                           const std::optional<std::string>& previous, std::optional<int> child,
                           const std::vector<std::pair<std::string, std::string>>& env,
                           Turn& turn) {
  const auto fail = [](std::string e) { return SessionResult(std::unexpected(std::move(e))); };

  // 1. Initialize: no file system, no terminal.
  json::Value init = json::Value::object();
  init["protocolVersion"] = 1;
  init["clientCapabilities"] = json::Value::object();
  init["clientCapabilities"]["fs"] = json::Value::object();
  init["clientCapabilities"]["fs"]["readTextFile"] = false;
  init["clientCapabilities"]["fs"]["writeTextFile"] = false;
  init["clientCapabilities"]["terminal"] = false;
  auto started = conn.call("initialize", init, turn, job, true);
  if (!started) return fail(std::move(started.error()));

  // 2. The connector's version.
  std::string version = text_at(*started, {"agentInfo", "version"});
  if (!at_path(*started, {"agentInfo", "version"}) ||
      !at_path(*started, {"agentInfo", "version"})->is_string())
    version = text_at(*started, {"_meta", "agentVersion"});
  vok_os::log::info(kTarget, "started", {{"worker", entry.id}, {"version", version}});
  if (!entry.versions.empty() &&
      std::ranges::none_of(entry.versions, [&](const std::string& prefix) {
        return !version.empty() && version.starts_with(prefix);
      }))
    return fail(fmt::format(
        "is not used: VOK was not checked with this version of its connector ({} {}; checked: "
        "{}), and its changes could skip VOK's questions",
        entry.connector, version.empty() ? "of unknown version" : version,
        checked_list(entry.versions)));

  // 3. The session's `_meta`.
  const std::optional<std::string> model = job.model ? job.model : entry.default_model;
  json::Value meta =
      entry.meta ? entry.meta().value_or(json::Value::object()) : json::Value::object();
  if (!meta.is_object()) meta = json::Value::object();
  if (entry.model_route == ModelRoute::meta && model)
    object_at(meta, {"claudeCode", "options"})["model"] = *model;
  for (const auto& [name, value] : env)
    object_at(meta, {"claudeCode", "options", "env"})[name] = vok_core::text::lossy_utf8(value);

  const std::string cwd = vok_core::text::lossy_utf8(folder.string());
  // 4. The session: the earlier one loaded when the agent can, else a new one.
  json::Value opened;
  bool loaded = false;
  const json::Value* can_load = at_path(*started, {"agentCapabilities", "loadSession"});
  if (previous && can_load && can_load->is_boolean() && can_load->get<bool>()) {
    json::Value load = json::Value::object();
    load["sessionId"] = *previous;
    load["cwd"] = cwd;
    load["mcpServers"] = json::Value::array();
    load["_meta"] = meta;
    auto got = conn.call("session/load", load, turn, job, true);
    if (!got) {
      if (job.cancel.cancelled()) return fail(std::move(got.error()));
      vok_os::log::info(kTarget, fmt::format("could not load: {}", got.error()),
                        {{"worker", entry.id}});
    } else if (got->is_null() || got->is_object()) {
      opened = got->is_null() ? json::Value::object() : std::move(*got);
      opened["sessionId"] = *previous;
      loaded = true;
    }
  }
  if (!loaded) {
    json::Value fresh = json::Value::object();
    fresh["cwd"] = cwd;
    fresh["mcpServers"] = json::Value::array();
    fresh["_meta"] = meta;
    auto got = conn.call("session/new", fresh, turn, job, true);
    if (!got) return fail(std::move(got.error()));
    opened = std::move(*got);
  }

  // 5. The session id, kept and reported.
  const json::Value* sid = at_path(opened, {"sessionId"});
  if (!sid || !sid->is_string()) return fail("opened no session");
  const std::string session_id = sid->get<std::string>();
  turn.set_session(session_id);
  if (job.keep_state) {
    json::Value record = json::Value::object();
    record["group"] = child ? json::Value(*child) : json::Value();
    record["session"] = session_id;
    job.keep_state(record);
  }

  // 6. The model, as a configuration option.
  if (entry.model_route == ModelRoute::config_option && model) {
    json::Value choose = json::Value::object();
    choose["sessionId"] = session_id;
    choose["configId"] = "model";
    choose["value"] = *model;
    if (auto set = conn.call("session/set_config_option", choose, turn, job, true); !set)
      return fail(fmt::format("would not use model `{}` ({})", *model, set.error()));
  }

  // 7. The mode that asks before changes.
  if (entry.ask_mode && text_at(opened, {"modes", "currentModeId"}) != *entry.ask_mode) {
    json::Value mode = json::Value::object();
    mode["sessionId"] = session_id;
    mode["modeId"] = *entry.ask_mode;
    if (auto set = conn.call("session/set_mode", mode, turn, job, true); !set)
      return fail(fmt::format("would not ask before changes ({})", set.error()));
  }

  // 8. The prompt.
  json::Value prompt = json::Value::object();
  prompt["sessionId"] = session_id;
  json::Value block = json::Value::object();
  block["type"] = "text";
  block["text"] = loaded ? fmt::format("{}\n\n{}", kResumeNote, job.task) : job.task;
  prompt["prompt"] = json::Value::array({block});
  const auto start = std::chrono::steady_clock::now();
  auto done = conn.call("session/prompt", prompt, turn, job, false);
  if (!done) return fail(std::move(done.error()));

  // 9. The usage.
  const json::Value* usage = at_path(*done, {"usage"});
  if (!usage || !usage->is_object()) usage = at_path(*done, {"_meta", "usage"});
  if (usage && usage->is_object()) {
    const std::uint64_t input = count_at(*usage, "inputTokens");
    const std::uint64_t cached = count_at(*usage, "cachedReadTokens");
    const std::uint64_t written =
        std::max(count_at(*usage, "cachedWriteTokens"), count_at(*usage, "cacheCreationTokens"));
    HE::ModelCall call;
    call.role = "reason";
    call.model = model.value_or(entry.id);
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

  // 10. The stop reason.
  const std::string reason = text_at(*done, {"stopReason"});
  if (reason == "end_turn" || reason == "cancelled")
    return worker::WorkerRun{
        .answer = turn.answer(), .stopped = reason == "cancelled", .cost_micro_usd = turn.cost()};
  if (reason == "max_tokens") return fail("stopped: it reached its output limit");
  if (reason == "max_turn_requests") return fail("stopped: it reached its step limit");
  if (reason == "refusal") return fail("refused the task");
  return fail(fmt::format("stopped ({})", reason));
}

}  // namespace vok_acp::client
