// A stand-in for the person's `claude` and `codex` programs in tests: linked or copied
// under either name, it answers the operations the host relies on with canned outputs.
//
//   FAKE_CLI_LOG   a file the fake appends to: "argv ..." once, then every line it reads
//   FAKE_CLI_MODE  comma-separated switches that pick failures and extras (below)
//   FAKE_CLI_CODEX_CONFIG  the "config" member config/read answers (JSON; {} when unset)
//   FAKE_CLI_CODEX_PAGES   the model/list results, one per request, the last one repeated
//                          (a JSON array; a page of four entries when unset)
//
//   FAKE_CLI_SIGNAL  a named pipe the fake writes "hanging {pid}" to before it hangs
//
// One-shot runs (claude -p --output-format json, codex exec --json) read the prompt from
// standard input (logged as "stdin {text}") and answer with a reply; modes: signed_out
// (nothing on standard output, a sign-in complaint on standard error, status 1), limit (a
// subscription limit with a reset time an hour on), bad_exit (a valid reply, status 3),
// flood (40 MiB of output), hang (a grandchild and the fake itself wait for ever),
// tool_call (the reply asks for the tool "files.read"). A search run (claude with
// "--allowedTools WebSearch", codex with "--search") answers three results, one of them
// not a web address; mode no_results answers an object without them.
//
// claude stream-json turns (-p --input-format stream-json): each user line is answered
// with a rate-limit event, the structured output streamed in two pieces and a result line
// whose text is "turn {n} of {pid}"; modes: host_tool (a Bash tool block first, then a
// reply without calls), crash (a crash message on standard error and an exit after the
// first piece), limit_rejected (a rejected rate-limit event with a reset two hours on, then
// an error result without a reset time), tool_call, stream_hang (its process id written to
// "fake.hanging" beside the link, a named pipe the test made, then it waits for ever without
// reading its input).
//
// Status commands (claude auth status, codex login status): signed in as
// person@example.com unless mode signed_out; status_hang waits for ever; status_linger
// leaves a helper behind that holds the output open, its process id in "fake.lingering";
// "fake.status_pad" beside the link pads claude's status output (bytes of standard output and
// of standard error in all, then seconds it runs on before it writes "fake.held"). The file
// "fake.signed" beside the link, when there, overrides the mode ("in" or "out"): the sign-in
// commands write it. claude auth login --claudeai prints a sign-in link and reads one line,
// the code: "good-code" signs in (status 0), anything else fails (status 1), and with no input
// at all it signs in once the file "fake.approve" appears beside the link; codex login (with or
// without --device-auth) prints the device page and code (with colours) and signs in once the
// file "fake.approve" appears beside the link. Login modes: login_silent (prints nothing, waits for
// ever), login_flood (70,000 bytes before the link), login_exit (exits 0 at once, printing
// nothing), login_hang (the link, then it waits for ever). auth logout
// and logout sign out; mode logout_fails exits 1 and changes nothing, mode logout_chatty
// writes 40,000 bytes to each of standard output and error before signing out. The app server's
// account/read answers coder@example.com (no answer in mode identity_silent); the rate
// limits carry one window (none in mode no_windows).
//
// codex app-server modes: server_request (after "initialized": a request to the host, a
// plain-text line and a notification with a null id), init_error, config_error, silent
// (no answer to "ping"), exit_on_ping (stderr line, then exit), chatter (notifications
// before each answer), endless_cursor (every model/list page names a new cursor); turns
// (thread/start, thread/resume, turn/start) answer "codex turn {n} of {pid}" streamed in
// two deltas, with a notification of another thread, a draft message before the final one,
// usage and rate limits on the way; turn modes: turn_error (an error that will be retried,
// then one that is not), turn_incomplete (the turn ends "failed" without a message),
// turn_crash (a stderr line and an exit in the middle), turn_hang (no end), tool_call.
// tool_approval (claude stream turns and codex turns): a call of memory.suggest, which asks
// the person, until the transcript holds a tool result; then "noted by {who} after the
// approval".
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

// FAKE_CLI_MODE, else the file "fake.mode" beside the fake's link (for programs started
// with a cleared environment, as the sign-in's are).
std::set<std::string> fake_modes(const std::string& argv0) {
  std::set<std::string> out;
  std::string mode;
  if (const char* set = std::getenv("FAKE_CLI_MODE")) {
    mode = set;
  } else {
    const auto slash = argv0.rfind('/');
    std::ifstream file((slash == std::string::npos ? std::string(".") : argv0.substr(0, slash)) +
                       "/fake.mode");
    std::getline(file, mode);
  }
  std::stringstream in(mode);
  for (std::string one; std::getline(in, one, ',');)
    if (!one.empty()) out.insert(one);
  return out;
}

std::string fake_argv0;

// The file `file` in the folder of the fake's link (below).
std::string fake_beside(const std::string& argv0, const std::string& file);

// FAKE_CLI_LOG, else "fake.log" in the folder above the link's (the tests' own layout), for
// programs started with a cleared environment.
void fake_log(const std::string& line) {
  std::string path;
  if (const char* set = std::getenv("FAKE_CLI_LOG")) {
    path = set;
  } else {
    const auto slash = fake_argv0.rfind('/');
    if (slash == std::string::npos) return;
    path = fake_argv0.substr(0, slash) + "/../fake.log";
  }
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

void fake_send(const Json& message) {
  std::cout << message.dump() << "\n" << std::flush;
}

Json fake_answer(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json fake_error(const Json& id, Json error) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}};
}

Json fake_rate_limits() {
  return Json{
      {"rateLimits",
       {{"primary", {{"usedPercent", 42}, {"windowDurationMins", 300}, {"resetsAt", 1767225600}}},
        {"planType", "plus"}}}};
}

Json fake_model_page(const std::set<std::string>& modes, int index) {
  if (modes.contains("endless_cursor"))
    return Json{{"data", {{{"model", "m" + std::to_string(index)}}}},
                {"nextCursor", "c" + std::to_string(index)}};
  if (const char* pages = std::getenv("FAKE_CLI_CODEX_PAGES")) {
    const Json all = Json::parse(pages);
    return all.at(std::min<std::size_t>(static_cast<std::size_t>(index), all.size() - 1));
  }
  return Json::parse(R"({"data":[
    {"model":"gpt-5-codex","displayName":"GPT-5 Codex","defaultReasoningEffort":"low",
     "supportedReasoningEfforts":[{"reasoningEffort":"low"},{"effort":"x"},{"reasoningEffort":"high"}]},
    {"id":"o-mini"},
    {"model":"secret","hidden":true},
    {"displayName":"no id"}]})");
}

Json fake_reply(const std::set<std::string>& modes, const std::string& who);
Json fake_reply_to(const std::set<std::string>& modes, const std::string& who,
                   const std::string& transcript);

void fake_notify(const std::string& method, Json params) {
  fake_send(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

// One turn/start: its answer, then the turn's notifications.
int fake_codex_turn(const std::set<std::string>& modes, const Json& id, const Json& params,
                    int turn) {
  const std::string thread = params.value("threadId", "");
  fake_send(fake_answer(id, Json{{"turn", {{"id", "turn-" + std::to_string(turn)}}}}));
  fake_notify("turn/started", Json{{"threadId", thread}});
  if (modes.contains("turn_error")) {
    fake_notify("error",
                Json{{"threadId", thread}, {"error", {{"message", "busy"}}}, {"willRetry", true}});
    fake_notify("error", Json{{"threadId", thread},
                              {"error", {{"message", "stream disconnected"}}},
                              {"willRetry", false}});
    return 0;
  }
  if (modes.contains("turn_incomplete")) {
    fake_notify("turn/completed", Json{{"threadId", thread}, {"turn", {{"status", "failed"}}}});
    return 0;
  }
  Json reply = fake_reply_to(modes, "codex", params.dump());
  if (!modes.contains("tool_call") && !modes.contains("tool_approval"))
    reply["text"] = "codex turn " + std::to_string(turn) + " of " + std::to_string(getpid());
  const std::string text = reply.dump();
  const std::size_t half = text.size() / 2;
  fake_notify("item/agentMessage/delta",
              Json{{"threadId", thread}, {"delta", text.substr(0, half)}});
  if (modes.contains("turn_crash")) {
    std::cerr << "thread panicked: fake codex crashed\n" << std::flush;
    std::exit(1);
  }
  if (modes.contains("turn_hang")) return 0;
  fake_notify("item/agentMessage/delta", Json{{"threadId", thread}, {"delta", text.substr(half)}});
  fake_notify("item/completed", Json{{"threadId", "another-thread"},
                                     {"item", {{"type", "agentMessage"}, {"text", "not ours"}}}});
  fake_notify("item/completed",
              Json{{"threadId", thread}, {"item", {{"type", "agentMessage"}, {"text", "draft"}}}});
  fake_notify("item/completed",
              Json{{"threadId", thread}, {"item", {{"type", "agentMessage"}, {"text", text}}}});
  fake_notify("thread/tokenUsage/updated",
              Json{{"threadId", thread},
                   {"tokenUsage", {{"last", {{"inputTokens", 12}, {"outputTokens", 3}}}}}});
  fake_notify("account/rateLimits/updated", fake_rate_limits());
  fake_notify("turn/completed", Json{{"threadId", thread}, {"turn", {{"status", "completed"}}}});
  return 0;
}

int codex_app_server(const std::set<std::string>& modes) {
  int pages = 0;
  int threads = 0;
  int turns = 0;
  for (std::string line; std::getline(std::cin, line);) {
    fake_log(line);
    Json message = Json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.is_object()) continue;
    const std::string method = message.value("method", "");
    const Json id = message.contains("id") ? message["id"] : Json();
    if (method.empty()) continue;  // the host's answers (refusals) are only logged
    if (modes.contains("chatter") && !id.is_null())
      fake_send(Json{{"jsonrpc", "2.0"}, {"method", "thread/tokenUsage/updated"}, {"params", {}}});
    if (method == "initialize") {
      if (modes.contains("init_error"))
        fake_send(fake_error(id, Json{{"code", -32000}, {"message", "not today"}}));
      else
        fake_send(fake_answer(id, Json{{"userAgent", "fake-codex"}}));
    } else if (method == "initialized") {
      if (modes.contains("server_request")) {
        fake_send(Json{{"jsonrpc", "2.0"},
                       {"id", "ask-1"},
                       {"method", "execCommandApproval"},
                       {"params", {{"command", "rm -rf /"}}}});
        std::cout << "warming up\n" << std::flush;
        fake_send(Json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"method", "note"}});
      }
    } else if (method == "config/read") {
      if (modes.contains("config_error")) {
        fake_send(fake_error(id, Json{{"code", 5}}));
        continue;
      }
      Json config = Json::object();
      if (const char* c = std::getenv("FAKE_CLI_CODEX_CONFIG")) config = Json::parse(c);
      fake_send(fake_answer(id, Json{{"config", config}}));
    } else if (method == "account/rateLimits/read") {
      if (modes.contains("no_windows"))
        fake_send(fake_answer(id, Json{{"rateLimits", {{"planType", "plus"}}}}));
      else
        fake_send(fake_answer(id, fake_rate_limits()));
    } else if (method == "thread/start") {
      fake_send(fake_answer(id, Json{{"thread", {{"id", "thread-" + std::to_string(++threads)}}}}));
    } else if (method == "thread/resume") {
      fake_send(
          fake_answer(id, Json{{"thread", {{"id", message["params"].value("threadId", "")}}}}));
    } else if (method == "turn/start") {
      fake_codex_turn(modes, id, message["params"], ++turns);
    } else if (method == "account/read") {
      if (modes.contains("identity_silent")) continue;
      fake_send(fake_answer(
          id, Json{{"account", {{"type", "chatgpt"}, {"email", "coder@example.com"}}}}));
    } else if (method == "model/list") {
      fake_send(fake_answer(id, fake_model_page(modes, pages++)));
    } else if (method == "ping") {
      if (modes.contains("silent")) continue;
      if (modes.contains("exit_on_ping")) {
        std::cerr << "warning: shutting down\nerror: fake codex failed\n" << std::flush;
        return 3;
      }
      // Near misses first: a text id, a float id, a non-JSON line; then the answer.
      fake_send(Json{
          {"jsonrpc", "2.0"}, {"id", std::to_string(id.get<long long>())}, {"result", "text id"}});
      fake_send(Json{{"jsonrpc", "2.0"},
                     {"id", static_cast<double>(id.get<long long>())},
                     {"result", "float id"}});
      std::cout << "not json\n" << std::flush;
      fake_send(fake_answer(id, "pong"));
    } else if (!id.is_null()) {
      fake_send(fake_error(id, Json{{"code", -32601}, {"message", "unknown method " + method}}));
    }
  }
  return 0;
}

std::string fake_arg_after(const std::vector<std::string>& args, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return "";
}

bool fake_has(const std::vector<std::string>& args, const std::string& flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

Json fake_search_reply(const std::set<std::string>& modes) {
  if (modes.contains("no_results")) return Json{{"found", "nothing"}};
  return Json{{"results",
               {{{"title", "A"}, {"url", "https://a.example/"}, {"snippet", "first"}},
                {{"title", "F"}, {"url", "ftp://f.example/"}, {"snippet", "not the web"}},
                {{"title", "B"}, {"url", "http://b.example/"}, {"snippet", "second"}}}}};
}

// Mode tool_approval: a call of memory.suggest (which asks the person) until a transcript
// of this process held a tool result, then a reply that says so.
Json fake_reply_to(const std::set<std::string>& modes, const std::string& who,
                   const std::string& transcript) {
  if (modes.contains("tool_approval")) {
    static bool answered = false;  // a result came back earlier in this process
    answered = answered || transcript.find("tool_result") != std::string::npos;
    if (answered)
      return Json{{"action", "reply"},
                  {"text", "noted by " + who + " after the approval"},
                  {"tool_calls", Json::array()}};
    return Json{{"action", "call_tools"},
                {"text", "noting"},
                {"tool_calls",
                 {{{"name", "memory.suggest"},
                   {"arguments", {{"topic", "units"}, {"correction", "use metres"}}}}}}};
  }
  return fake_reply(modes, who);
}

Json fake_reply(const std::set<std::string>& modes, const std::string& who) {
  if (modes.contains("tool_call"))
    return Json{{"action", "call_tools"},
                {"text", "reading"},
                {"tool_calls", {{{"name", "files.read"}, {"arguments", {{"path", "a.txt"}}}}}}};
  return Json{{"action", "reply"}, {"text", "hello from " + who}, {"tool_calls", Json::array()}};
}

long long fake_now() {
  return static_cast<long long>(std::time(nullptr));
}

// Waits for ever, with a grandchild in the same process group, after telling the test.
[[noreturn]] void fake_hang() {
  const pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  if (const char* signal = std::getenv("FAKE_CLI_SIGNAL")) {
    std::ofstream out(signal);
    out << "hanging " << child << "\n" << std::flush;
  }
  for (;;) pause();
}

// The failures every one-shot run can be asked for; true when one was answered.
bool fake_one_shot_failure(const std::set<std::string>& modes, const std::string& name,
                           int& status) {
  if (modes.contains("hang")) fake_hang();
  if (modes.contains("flood")) {
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 40; ++i) std::cout << block;
    std::cout << std::flush;
    status = 0;
    return true;
  }
  if (modes.contains("signed_out")) {
    std::cerr << (name == "claude" ? "Invalid API key \u00b7 Please run /login\n"
                                   : "Error: Not logged in\n");
    status = 1;
    return true;
  }
  return false;
}

std::string fake_stdin() {
  std::stringstream all;
  all << std::cin.rdbuf();
  return all.str();
}

int claude_print(const std::set<std::string>& modes, const std::vector<std::string>& args) {
  const std::string prompt = fake_stdin();
  fake_log("stdin " + prompt);
  int status = 0;
  if (fake_one_shot_failure(modes, "claude", status)) return status;
  if (modes.contains("limit")) {
    fake_send(Json{{"type", "result"},
                   {"is_error", true},
                   {"result", "You've hit your usage limit|" + std::to_string(fake_now() + 3600)}});
    return 1;
  }
  std::string session = fake_arg_after(args, "--session-id");
  if (session.empty()) session = fake_arg_after(args, "--resume");
  if (session.empty()) session = "claude-session-1";
  fake_send(Json{
      {"type", "result"},
      {"subtype", "success"},
      {"is_error", false},
      {"session_id", session},
      {"structured_output", fake_arg_after(args, "--allowedTools") == "WebSearch"
                                ? fake_search_reply(modes)
                                : fake_reply(modes, "claude")},
      {"usage", {{"input_tokens", 10}, {"cache_read_input_tokens", 100}, {"output_tokens", 5}}}});
  return modes.contains("bad_exit") ? 3 : 0;
}

int codex_exec(const std::set<std::string>& modes, const std::vector<std::string>& args,
               bool search) {
  const std::string prompt = fake_stdin();
  fake_log("stdin " + prompt);
  const std::string schema_path = fake_arg_after(args, "--output-schema");
  std::ifstream schema(schema_path);
  std::stringstream schema_text;
  schema_text << schema.rdbuf();
  fake_log("schema " + schema_text.str());
  int status = 0;
  if (fake_one_shot_failure(modes, "codex", status)) {
    if (modes.contains("signed_out"))
      fake_send(Json{{"type", "error"}, {"message", "Not logged in"}});
    return status;
  }
  const std::string thread =
      args.size() > 2 && args[0] == "exec" && args[1] == "resume" ? args[2] : "codex-thread-1";
  fake_send(Json{{"type", "thread.started"}, {"thread_id", thread}});
  if (modes.contains("limit")) {
    fake_send(Json{{"type", "turn.failed"},
                   {"error", {{"message", "You've hit your usage limit. Try again later."}}}});
    return 1;
  }
  fake_send(
      Json{{"type", "item.completed"},
           {"item",
            {{"type", "agent_message"},
             {"text", (search ? fake_search_reply(modes) : fake_reply(modes, "codex")).dump()}}}});
  fake_send(
      Json{{"type", "turn.completed"},
           {"usage", {{"input_tokens", 30}, {"cached_input_tokens", 10}, {"output_tokens", 4}}}});
  return modes.contains("bad_exit") ? 3 : 0;
}

Json fake_stream_event(Json event) {
  return Json{{"type", "stream_event"}, {"event", std::move(event)}};
}

int claude_stream(const std::set<std::string>& modes, const std::vector<std::string>& args) {
  std::string session = fake_arg_after(args, "--session-id");
  if (session.empty()) session = fake_arg_after(args, "--resume");
  int turn = 0;
  for (std::string line; std::getline(std::cin, line);) {
    fake_log(line);
    ++turn;
    if (modes.contains("stream_hang")) {
      // Busy for ever, deaf to its input: it ends only when it is killed.
      std::ofstream(fake_beside(fake_argv0, "fake.hanging")) << getpid() << "\n" << std::flush;
      for (;;) pause();
    }
    std::cout << "warming up\n";
    fake_send(Json{{"type", "system"}, {"subtype", "init"}});
    const bool rejected = modes.contains("limit_rejected");
    fake_send(Json{{"type", "rate_limit_event"},
                   {"rate_limit_info",
                    {{"status", rejected ? "rejected" : "allowed"},
                     {"resetsAt", fake_now() + 7230},
                     {"unifiedWindows", {{"five_hour", {{"utilization", 0.25}}}}}}}});
    if (rejected) {
      fake_send(
          Json{{"type", "result"}, {"is_error", true}, {"result", "You've hit your usage limit"}});
      continue;
    }
    if (modes.contains("host_tool"))
      fake_send(
          fake_stream_event(Json{{"type", "content_block_start"},
                                 {"index", 0},
                                 {"content_block", {{"type", "tool_use"}, {"name", "Bash"}}}}));
    Json reply = fake_reply_to(modes, "claude", line);
    if (!modes.contains("tool_call") && !modes.contains("tool_approval"))
      reply["text"] = "turn " + std::to_string(turn) + " of " + std::to_string(getpid());
    const std::string text = reply.dump();
    const std::size_t half = text.size() / 2;
    fake_send(fake_stream_event(
        Json{{"type", "content_block_start"},
             {"index", 1},
             {"content_block", {{"type", "tool_use"}, {"name", "StructuredOutput"}}}}));
    // A piece of another block streams nothing.
    fake_send(fake_stream_event(
        Json{{"type", "content_block_delta"},
             {"index", 2},
             {"delta", {{"type", "input_json_delta"}, {"partial_json", R"({"text":"other)"}}}}));
    fake_send(fake_stream_event(
        Json{{"type", "content_block_delta"},
             {"index", 1},
             {"delta", {{"type", "input_json_delta"}, {"partial_json", text.substr(0, half)}}}}));
    if (modes.contains("crash")) {
      std::cerr << "panic: the fake crashed\n" << std::flush;
      std::exit(1);
    }
    fake_send(fake_stream_event(
        Json{{"type", "content_block_delta"},
             {"index", 1},
             {"delta", {{"type", "input_json_delta"}, {"partial_json", text.substr(half)}}}}));
    Json result{{"type", "result"},
                {"subtype", "success"},
                {"is_error", false},
                {"structured_output", reply},
                {"usage", {{"input_tokens", 3}, {"output_tokens", 2}}}};
    if (!session.empty()) result["session_id"] = session;
    fake_send(result);
  }
  return 0;
}

std::string fake_beside(const std::string& argv0, const std::string& file) {
  const auto slash = argv0.rfind('/');
  return (slash == std::string::npos ? std::string(".") : argv0.substr(0, slash)) + "/" + file;
}

// "in" or "out" when a sign-in command decided it, else empty.
std::string fake_signed(const std::string& argv0) {
  std::ifstream in(fake_beside(argv0, "fake.signed"));
  std::string word;
  std::getline(in, word);
  return word;
}

void fake_set_signed(const std::string& argv0, const std::string& word) {
  std::ofstream(fake_beside(argv0, "fake.signed")) << word << "\n";
}

const char* const kFakeSignInLink =
    "https://claude.com/cai/oauth/authorize?code=true&client_id=9d1c250a&response_type=code"
    "&redirect_uri=https%3A%2F%2Fplatform.claude.com%2Foauth%2Fcode%2Fcallback&scope=user%3Aprofile"
    "+user%3Ainference&code_challenge=E9Melhoa2Owv&code_challenge_method=S256&state=st4te";

int fake_login(const std::set<std::string>& modes, const std::string& name,
               const std::string& argv0) {
  if (modes.contains("login_silent")) {
    for (;;) pause();
  }
  if (modes.contains("login_exit")) return 0;
  if (modes.contains("login_flood")) std::cout << std::string(70000, 'x') << std::flush;
  if (name == "claude") {
    std::cout << "Opening the browser to sign in...\nIf it does not open, visit: "
              << kFakeSignInLink << "\n"
              << std::flush;
    if (modes.contains("login_hang")) {
      for (;;) pause();
    }
    std::cout << "Paste code here if prompted > " << std::flush;
    std::string code;
    if (!std::getline(std::cin, code)) {
      // No input to paste a code into (the setup page's sign-in): the browser's sign-in
      // finishes it, which the test stands for by making "fake.approve".
      while (!std::ifstream(fake_beside(argv0, "fake.approve"))) usleep(10000);
      fake_set_signed(argv0, "in");
      std::cout << "Login successful.\n";
      return 0;
    }
    fake_log("code " + code);
    std::string rest;
    if (std::getline(std::cin, rest)) fake_log("more input " + rest);
    if (code != "good-code") {
      std::cerr << "Login failed: invalid code\n";
      return 1;
    }
    fake_set_signed(argv0, "in");
    std::cout << "Login successful.\n";
    return 0;
  }
  std::cout << "Welcome to Codex\n\n1. Open this link in your browser and sign in\n   "
               "\x1b[94mhttps://auth.openai.com/codex/device\x1b[0m\n\n"
               "2. Enter this one-time code (expires in 15 minutes)\n   \x1b[94mWXYZ-2345\x1b[0m\n"
            << std::flush;
  if (modes.contains("login_hang")) {
    for (;;) pause();
  }
  while (!std::ifstream(fake_beside(argv0, "fake.approve"))) usleep(10000);
  fake_set_signed(argv0, "in");
  std::cout << "Successfully logged in\n";
  return 0;
}

std::string fake_base_name(const char* argv0) {
  std::string name = argv0;
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  fake_argv0 = argv[0];
  const std::string name = fake_base_name(argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string joined = "argv";
  for (const auto& a : args) joined += " " + a;
  fake_log(joined);
  const auto modes = fake_modes(argv[0]);
  if (name == "codex" && !args.empty() && args[0] == "app-server") return codex_app_server(modes);
  if (args.size() == 2 && ((name == "claude" && args[0] == "auth" && args[1] == "status") ||
                           (name == "codex" && args[0] == "login" && args[1] == "status"))) {
    if (modes.contains("status_hang")) fake_hang();
    // A helper that outlives the status command and keeps its output open.
    if (modes.contains("status_linger")) {
      const pid_t helper = fork();
      if (helper == 0)
        for (;;) pause();
      std::ofstream(fake_beside(argv[0], "fake.lingering")) << helper << "\n" << std::flush;
    }
    const std::string decided = fake_signed(argv[0]);
    const bool in = decided.empty() ? !modes.contains("signed_out") : decided == "in";
    if (name == "claude") {
      const std::string line = (in ? Json{{"loggedIn", true},
                                          {"authMethod", "claude.ai"},
                                          {"email", "person@example.com"}}
                                   : Json{{"loggedIn", false}})
                                   .dump() +
                               "\n";
      // "fake.status_pad" beside the link: the bytes of standard output and of standard
      // error in all, blanks before the status line and on standard error, then the seconds
      // it goes on running before it writes "fake.held" beside the link and ends.
      std::size_t out_bytes = 0, err_bytes = 0;
      unsigned hold = 0;
      std::ifstream(fake_beside(argv[0], "fake.status_pad")) >> out_bytes >> err_bytes >> hold;
      if (out_bytes > line.size()) std::cout << std::string(out_bytes - line.size(), ' ');
      std::cout << line << std::flush;
      std::cerr << std::string(err_bytes, ' ') << std::flush;
      if (hold > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(hold));
        std::ofstream(fake_beside(argv[0], "fake.held")) << "held\n";
      }
      return in ? 0 : 1;
    }
    std::cerr << (in ? "Logged in using ChatGPT\n" : "Not logged in\n");
    return in ? 0 : 1;
  }
  if ((name == "claude" && args == std::vector<std::string>{"auth", "login", "--claudeai"}) ||
      (name == "codex" && (args == std::vector<std::string>{"login", "--device-auth"} ||
                           args == std::vector<std::string>{"login"})))
    return fake_login(modes, name, argv[0]);
  if ((name == "claude" && args == std::vector<std::string>{"auth", "logout"}) ||
      (name == "codex" && args == std::vector<std::string>{"logout"})) {
    if (modes.contains("logout_fails")) return 1;
    if (modes.contains("logout_chatty")) {
      std::cout << std::string(40000, 'o') << std::flush;
      std::cerr << std::string(40000, 'e') << std::flush;
    }
    fake_set_signed(argv[0], "out");
    return 0;
  }
  std::size_t first = 0;
  if (name == "codex" && !args.empty() && args[0] == "--search") first = 1;
  const std::vector<std::string> rest(args.begin() + static_cast<long>(first), args.end());
  if (name == "codex" && !rest.empty() && rest[0] == "exec")
    return codex_exec(modes, rest, first == 1);
  if (name == "claude" && fake_has(args, "-p") &&
      fake_arg_after(args, "--input-format") == "stream-json")
    return claude_stream(modes, args);
  if (name == "claude" && fake_has(args, "-p") && fake_arg_after(args, "--output-format") == "json")
    return claude_print(modes, args);
  std::cerr << "fake " << name << ": unsupported call\n";
  return 2;
}
