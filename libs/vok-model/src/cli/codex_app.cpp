// The codex app-server client: start, handshake, requests and answers, refusals of the
// server's own requests, the host overrides and the rate-limit reports.
#include "vok_model/cli/codex_app.hpp"

#include <array>

#include <fmt/format.h>

#include "cli/json_member.hpp"
#include "stream/json_text_field.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/accounts/model_account.hpp"
#include "vok_model/cli/cli.hpp"
#include "vok_model/usage/subscription_usage.hpp"

namespace vok_model::codex_app {

namespace sync = vok_os::sync;

namespace {

// Talks JSON-RPC, one message a line, with a codex app-server child process. Starting an app
// spawns the process and completes the handshake; start_thread then opens or resumes a thread, and
// turn runs one reply on it. Incoming lines all pass through next(), which refuses the server's
// own requests. request() waits for one answer and drops what else arrives, while turn() lives on
// those notifications, so the two must not read from one app at the same time.
constexpr std::array<std::string_view, 7> kFeatures = {
    "shell_tool", "apps",         "multi_agent", "collaboration_modes",
    "sleep_tool", "unified_exec", "tool_suggest"};

const Json* member(const Json& v, std::string_view key) {
  return cli::detail::json_member(v, key);
}

// A request of the server to the host: a method and an id that is there and not null.
bool server_request(const Json& message) {
  // A method without an id is a notification and an id without a method is an answer; next() hands
  // both to its caller.
  const Json* id = member(message, "id");
  return member(message, "method") && id && !id->is_null();
}

// Whether `message` answers request `id`: a non-negative integer id equal to it, no method.
bool answers(const Json& message, std::uint64_t id) {
  const Json* got = member(message, "id");
  if (!got || member(message, "method")) return false;
  if (got->is_number_unsigned()) return got->get<std::uint64_t>() == id;
  if (got->is_number_integer()) {
    // The sign is tested before the cast because -1 would become 18446744073709551615 as an
    // unsigned number. Ids of other types, such as the string "3", match nothing.
    const auto n = got->get<std::int64_t>();
    return n >= 0 && static_cast<std::uint64_t>(n) == id;
  }
  return false;
}

// The name becomes the middle of a dotted key in host_config, where "a.b" would read as two
// levels. Hence only ASCII letters, digits, '_' and '-' pass.
bool valid_mcp_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::uint32_t count_of(const Json* v) {
  return cli::detail::json_count(v);
}

}  // namespace

AppResult<CodexApp> CodexApp::start_catalog_for(
    const std::filesystem::path& program, const std::optional<accounts::ModelAccount>& account,
    std::string_view version, const sync::CancelToken& token, std::optional<sync::Deadline> cap) {
  // Tested before anything is spawned, so a wrong account costs no process.
  if (account && account->provider != "codex")
    return std::unexpected(AppError::failed("This account belongs to another provider."));
  vok_os::process::Command cmd = cli::command(cli::Cli::Codex, program);
  if (account) {
    if (auto set = accounts::setup_command(cmd, *account); !set)
      return std::unexpected(AppError::failed(set.error().message()));
  }
  cmd.arg("app-server").arg("-c").arg("sandbox_mode=\"read-only\"");
  cli::host_codex_flags(cmd, false);
  auto process = cli::LiveProcess::spawn(std::move(cmd));
  if (!process)
    return std::unexpected(
        AppError::transport(fmt::format("could not start: {}", process.error().message())));
  CodexApp app(std::move(*process), account);
  // Set before the first request, so the cap bounds the handshake as well.
  app.cap_ = cap;
  Json params = Json::object();
  params["clientInfo"] = Json{{"name", "vok"}, {"version", std::string(version)}};
  // The order is the protocol's: initialize has to be answered before the initialized notification
  // goes out, and other requests come after both.
  VOK_TRY(app.request("initialize", std::move(params), kRequestLimit, token));
  VOK_TRY(app.notify("initialized"));
  return app;
}

// The rate-limit read is a bonus on top of the handshake: if it fails, the app is returned all the
// same. It can still delay the start by up to kRequestLimit, or until the cap if that is sooner.
AppResult<CodexApp> CodexApp::start_for(const std::filesystem::path& program,
                                        const std::optional<accounts::ModelAccount>& account,
                                        const sync::CancelToken& token,
                                        std::optional<sync::Deadline> cap) {
  auto app = VOK_TRY(start_catalog_for(program, account, kClientVersion, token, cap));
  // A report that comes after a cancel is not recorded: the caller has given up on it and
  // counted its key failed, so a late record would show fresh usage beside "Could not refresh
  // usage" (the tray's refresh cancels at its deadline).
  auto limits = app.request("account/rateLimits/read", nullptr, kRequestLimit, token);
  if (limits && !token.cancelled()) app.record_limits(*limits);
  return app;
}

AppResult<void> CodexApp::write(const Json& message) {
  if (auto sent = process_.send(vok_core::json::dump(message)); !sent)
    return std::unexpected(AppError::transport(sent.error().message()));
  return {};
}

// There is no id in the message, so no answer is to be waited for.
AppResult<void> CodexApp::notify(std::string_view method) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = std::string(method);
  return write(message);
}

// Sends without waiting; the caller reads on until answers() matches the returned id. The counter
// moves before the write, so a failed write uses up its id and no later request repeats it.
AppResult<std::uint64_t> CodexApp::send_request(std::string_view method, Json params) {
  const std::uint64_t id = ++next_id_;
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = std::string(method);
  message["params"] = std::move(params);
  VOK_TRY(write(message));
  return id;
}

// The deadline is a point in time, not a span, so skipped lines and refusals on the way do not
// lengthen the wait.
AppResult<Json> CodexApp::next(sync::Deadline deadline, const sync::CancelToken& token) {
  for (;;) {
    const auto now = sync::Clock::now();
    // Rounded up, so 0.4 ms left becomes a wait of 1 ms instead of none; a deadline already past
    // gives 0.
    const auto left = deadline > now ? std::chrono::ceil<std::chrono::milliseconds>(deadline - now)
                                     : std::chrono::milliseconds(0);
    auto line = process_.next_line(left, token);
    if (!line) return std::unexpected(AppError::transport(line.error().message()));
    if (line->kind == cli::OutputLine::Kind::end)
      return std::unexpected(AppError::transport("it stopped"));
    if (line->kind == cli::OutputLine::Kind::timed_out)
      return std::unexpected(AppError::timed_out());
    auto message = vok_core::json::parse(line->text);
    // A line that is not JSON is skipped and does not end the session.
    if (!message) continue;
    if (server_request(*message)) {
      Json refusal = Json::object();
      refusal["jsonrpc"] = "2.0";
      // The id goes back just as it came, number or string, so that the server can match the
      // refusal. The code -32601 is JSON-RPC's "method not found".
      refusal["id"] = (*message)["id"];
      refusal["error"] =
          Json{{"code", -32601}, {"message", "not available: the host runs its own tools"}};
      VOK_TRY(write(refusal));
      continue;
    }
    return std::move(*message);
  }
}

AppResult<Json> CodexApp::request(std::string_view method, Json params,
                                  std::chrono::milliseconds limit, const sync::CancelToken& token) {
  auto deadline = sync::Clock::now() + limit;
  // The nearer of the two ends counts: a limit of 10 s with the cap 3 s away leaves 3 s.
  if (cap_ && *cap_ < deadline) deadline = *cap_;
  const std::uint64_t id = VOK_TRY(send_request(method, std::move(params)));
  for (;;) {
    Json message = VOK_TRY(next(deadline, token));
    // Notifications are dropped here, and so is a late answer to an earlier request that timed
    // out; its lower id keeps it from being taken for this one.
    if (!answers(message, id)) continue;
    if (const Json* error = member(message, "error"))
      return std::unexpected(AppError::failed(fmt::format("{}: {}", method, error_text(*error))));
    const Json* result = member(message, "result");
    // An answer with neither error nor result counts as success with a null value.
    return result ? *result : Json(nullptr);
  }
}

// The configuration is read once per app and kept, so a change made to it while the process runs
// is not picked up. A failure is not kept, and the next call asks again.
AppResult<Json> CodexApp::prepare_host(const sync::CancelToken& token) {
  if (host_overrides_) return **host_overrides_;
  Json params = Json::object();
  params["includeLayers"] = false;
  const Json result = VOK_TRY(request("config/read", std::move(params), kRequestLimit, token));
  host_overrides_ = VOK_TRY(host_config(result));
  return **host_overrides_;
}

void CodexApp::record_limits(const Json& value) const {
  auto usage = usage::from_codex_response(value);
  if (!usage) return;
  // With an account the usage is booked to it; without one it goes to the general record.
  if (account_)
    accounts::record_usage(*account_, std::move(*usage));
  else
    usage::record(std::move(*usage));
}

// Collects the pages of the model list. If any page fails the result is nullopt, even when earlier
// pages came through, so a caller never takes a partial list after an error for the whole.
std::optional<std::vector<catalog::ModelOption>> CodexApp::models(const sync::CancelToken& token) {
  constexpr int kMaxPages = 20;
  std::vector<catalog::ModelOption> out;
  Json cursor = nullptr;
  for (int page = 1;; ++page) {
    Json params = Json::object();
    params["cursor"] = cursor;
    params["includeHidden"] = false;
    auto result = request("model/list", std::move(params), kRequestLimit, token);
    if (!result) return std::nullopt;
    if (const Json* data = member(*result, "data"); data && data->is_array())
      for (const auto& entry : *data)
        if (auto option = model_entry(entry)) out.push_back(std::move(*option));
    const Json* next = member(*result, "nextCursor");
    // Ends on a missing or non-string cursor, on one equal to the cursor just sent, which would
    // fetch the same page for ever, and after 20 pages however many remain.
    if (!next || !next->is_string() || *next == cursor || page >= kMaxPages) return out;
    cursor = *next;
  }
}

// Gives the id of a thread that this process has loaded. A resumed thread is sent the settings and
// overrides but not the instructions, which are used for a new thread only.
AppResult<std::string> CodexApp::start_thread(const std::optional<std::string>& resume,
                                              Json settings, std::string_view instructions,
                                              const sync::CancelToken& token) {
  // Comes before any thread request, so no thread is opened when the overrides cannot be worked
  // out.
  const Json overrides = VOK_TRY(prepare_host(token));
  if (resume) {
    // threads_ holds what this process has already opened, so a second turn on the same thread
    // needs no further resume. CliIdle::take_app_serving looks at the same set.
    if (threads_.contains(*resume)) return *resume;
    settings["config"] = overrides;
    settings["threadId"] = *resume;
    VOK_TRY(request("thread/resume", std::move(settings), kRequestLimit, token));
    // Added only once the server has accepted the resume; otherwise a later call would skip it for
    // a thread that is not loaded.
    threads_.insert(*resume);
    return *resume;
  }
  settings["config"] = overrides;
  settings["baseInstructions"] = std::string(instructions);
  settings["ephemeral"] = false;
  const Json result = VOK_TRY(request("thread/start", std::move(settings), kRequestLimit, token));
  const Json* thread = member(result, "thread");
  const Json* id = thread ? member(*thread, "id") : nullptr;
  if (!id || !id->is_string())
    return std::unexpected(AppError::failed("thread/start returned no thread id"));
  threads_.insert(id->get<std::string>());
  return id->get<std::string>();
}

// Runs one turn to its end. The answer to turn/start is only an acknowledgement; the reply, its
// usage and the final status come as notifications. The loop ends with turn/completed, an error
// that will not be retried, or a failure of next().
AppResult<CodexApp::TurnOutput> CodexApp::turn(const std::string& thread, Json params,
                                               sync::Deadline deadline,
                                               const std::function<void(std::string_view)>* on_text,
                                               const sync::CancelToken& token) {
  const std::uint64_t id = VOK_TRY(send_request("turn/start", std::move(params)));
  std::optional<std::string> last;
  Usage usage;
  // One parser serves the whole turn because the reply is JSON cut at arbitrary places: a delta
  // may end in the middle of the key or of the text.
  stream::JsonTextField text_field("text");
  for (;;) {
    const Json message = VOK_TRY(next(deadline, token));
    if (answers(message, id)) {
      if (const Json* error = member(message, "error"))
        return std::unexpected(AppError::failed(error_text(*error)));
      continue;
    }
    const Json* method = member(message, "method");
    if (!method || !method->is_string()) continue;
    static const Json kNoParams = Json::object();
    const Json* params_in = member(message, "params");
    const Json& p = params_in ? *params_in : kNoParams;
    // Messages of other threads are passed over. One without a threadId is let through, since it
    // cannot be told to belong elsewhere.
    if (const Json* other = member(p, "threadId");
        other && other->is_string() && other->get<std::string>() != thread)
      continue;
    const std::string& name = method->get_ref<const std::string&>();
    if (name == "error") {
      const Json* retry = member(p, "willRetry");
      // The server is going to try again by itself, so the turn is still alive.
      if (retry && retry->is_boolean() && retry->get<bool>()) continue;
      const Json* error = member(p, "error");
      return std::unexpected(AppError::failed(error_text(error ? *error : Json(nullptr))));
    }
    if (name == "item/completed") {
      const Json* item = member(p, "item");
      // A later agent message replaces an earlier one, so the last to complete is the reply. One
      // without text clears it, and the turn then ends as "no reply".
      if (item && cli::detail::json_text(member(*item, "type")) == "agentMessage")
        last = cli::detail::json_text(member(*item, "text"));
    } else if (name == "item/agentMessage/delta") {
      // Without a callback the deltas are not needed, as the full text comes with item/completed.
      if (!on_text || !*on_text) continue;
      const std::string piece =
          text_field.push(cli::detail::json_text(member(p, "delta")).value_or(""));
      if (!piece.empty()) (*on_text)(piece);
    } else if (name == "thread/tokenUsage/updated") {
      const Json* report = member(p, "tokenUsage");
      const Json* last_usage = report ? member(*report, "last") : nullptr;
      // Each report overwrites the one before, so nothing is summed: reports of 100 and then 150
      // input tokens leave 150.
      usage = turn_usage(last_usage ? *last_usage : Json(nullptr));
    } else if (name == "account/rateLimits/updated") {
      record_limits(p);
    } else if (name == "turn/completed") {
      const Json* turn_info = member(p, "turn");
      const auto status =
          turn_info ? cli::detail::json_text(member(*turn_info, "status")) : std::nullopt;
      // Any other status, or none at all, is a failure, even if a reply text has already arrived.
      if (status == "completed") {
        if (!last) return std::unexpected(AppError::failed("the turn ended with no reply"));
        return TurnOutput{std::move(*last), usage};
      }
      const Json* error = turn_info ? member(*turn_info, "error") : nullptr;
      const auto text = error ? cli::detail::json_text(member(*error, "message")) : std::nullopt;
      return std::unexpected(AppError::failed(text.value_or("the turn did not complete")));
    }
  }
}

// A failed request and an account without an email both give nullopt; the caller cannot tell them
// apart.
std::optional<std::string> CodexApp::identity(const sync::CancelToken& token) {
  Json params = Json::object();
  params["refreshToken"] = false;
  auto result = request("account/read", std::move(params), kRequestLimit, token);
  if (!result) return std::nullopt;
  const Json* account = member(*result, "account");
  return account ? cli::detail::json_text(member(*account, "email")) : std::nullopt;
}

// Callable on an rvalue only, as the process is moved out and the app is of no use afterwards.
void CodexApp::stop() && {
  std::move(process_).stop();
}

// Builds the overrides that switch off web search, the listed features and each configured MCP
// server. A configuration in which the servers cannot be named one by one is an error, because a
// server left out of the result would stay on.
AppResult<Json> host_config(const Json& result) {
  const Json* config = member(result, "config");
  if (!config || !config->is_object())
    return std::unexpected(
        AppError::transport("config/read returned no configuration; use isolated exec"));
  Json out = Json::object();
  out["web_search"] = "disabled";
  // cli::host_codex_flags lists the same names for the command line, so a change to one list
  // belongs in the other too.
  for (auto feature : kFeatures) out[fmt::format("features.{}", feature)] = false;
  const Json* servers = member(*config, "mcp_servers");
  if (!servers || servers->is_null()) return out;
  if (!servers->is_object())
    return std::unexpected(AppError::transport("unsupported MCP configuration; use isolated exec"));
  for (const auto& [name, value] : servers->items()) {
    (void)value;
    if (!valid_mcp_name(name))
      return std::unexpected(AppError::transport(
          "unsupported MCP name in host-model configuration; use isolated exec"));
    // A server called docs gives the key "mcp_servers.docs.enabled" with the value false.
    out[fmt::format("mcp_servers.{}.enabled", name)] = false;
  }
  return out;
}

Json thread_settings(const std::filesystem::path& cwd, const std::optional<std::string>& model) {
  Json out = Json::object();
  // A path may hold bytes that are not UTF-8, which a JSON string cannot carry.
  out["cwd"] = vok_core::text::lossy_utf8(cwd.native());
  out["approvalPolicy"] = "never";
  out["sandbox"] = "read-only";
  // Without a model the key is left out, not sent as null.
  if (model) out["model"] = *model;
  return out;
}

std::string error_text(const Json& error) {
  if (const Json* message = member(error, "message"); message && message->is_string())
    return message->get<std::string>();
  // An error without a message string is shown as its whole JSON, so a null error reads "null".
  return vok_core::json::dump(error);
}

// Reads one entry of model/list. "model" is preferred to "id" and one of them must be a string, or
// the entry is dropped; a missing display name falls back to that id.
std::optional<catalog::ModelOption> model_entry(const Json& entry) {
  if (const Json* hidden = member(entry, "hidden");
      hidden && hidden->is_boolean() && hidden->get<bool>())
    return std::nullopt;
  catalog::ModelOption option;
  if (const Json* model = member(entry, "model"); model && model->is_string())
    option.id = model->get<std::string>();
  else if (const Json* id = member(entry, "id"); id && id->is_string())
    option.id = id->get<std::string>();
  else
    return std::nullopt;
  const Json* label = member(entry, "displayName");
  option.label = label && label->is_string() ? label->get<std::string>() : option.id;
  if (const Json* efforts = member(entry, "supportedReasoningEfforts");
      efforts && efforts->is_array())
    for (const auto& e : *efforts)
      if (const Json* name = member(e, "reasoningEffort"); name && name->is_string())
        option.efforts.push_back(name->get<std::string>());
  if (const Json* d = member(entry, "defaultReasoningEffort"); d && d->is_string())
    option.default_effort = d->get<std::string>();
  return option;
}

Usage turn_usage(const Json& report) {
  // No report leaves the default Usage, without the measured mark that a real report gets, even
  // one whose counts are all zero.
  if (report.is_null()) return Usage{};
  Usage u;
  u.prompt_tokens = count_of(member(report, "inputTokens"));
  u.completion_tokens = count_of(member(report, "outputTokens"));
  u.cached_tokens = count_of(member(report, "cachedInputTokens"));
  u.cache_write_tokens = 0;
  u.measured = true;
  return u;
}

}  // namespace vok_model::codex_app
