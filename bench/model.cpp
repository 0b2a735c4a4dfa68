// Model layer benchmarks.
//
// Stream folding: a 20 MB streamed reply (chat-completions and Anthropic server-sent events,
// Ollama NDJSON) served from loopback, folded by the adapter, side by side with a plain libcurl
// download of the same bytes; BM_FoldVsDownload_* time both in one run and report the
// ratio, and BM_FoldInMemory_* the fold alone (line splitting, parsing, folding) per event.
// BM_PlainCurl_Sse/<bytes> measures libcurl's receive buffer size. Request building: the
// per-call cost of turning 100 messages and 200 tool definitions into the request text.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "anthropic/wire.hpp"
#include "openai/wire.hpp"
#include "stream/event_lines.hpp"
#include "stream/line_splitter.hpp"
#include "stream/ollama_fold.hpp"
#include "stream/openai_fold.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_model/anthropic/anthropic.hpp"
#include "vok_model/ollama/ollama.hpp"
#include "vok_model/openai/openai.hpp"

namespace {

// A floor, not an exact size: each body grows until it reaches 20u << 20 = 20,971,520 bytes, then
// gets its closing records. Code that needs the real length takes it from the string's `size()`.
constexpr std::size_t kReplyBytes = 20u << 20;

// Serves one fixed response to every request, on its own thread, until destroyed.
class LoopbackServer {
 public:
  // Binds without naming a port, so the kernel picks a free one and several servers can run at
  // once; `getsockname` then reads back which. The thread starts as the last step because `run`
  // uses `fd_` and `response_` straight away.
  explicit LoopbackServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackServer() {
    // The order matters: the flag ends the loop, the join waits until the thread no longer uses
    // `fd_`, and only then is the socket closed. The flag is read between connections, so a reply
    // being sent is finished first; an idle server notices within the 50 ms poll timeout.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  // Handles one connection at a time; others wait in the listen backlog meanwhile. Each connection
  // carries a single request and is closed after the answer, matching the `Connection: close` that
  // `response_of` writes. The path and body of the request are never looked at.
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout exists so that `stop_` is seen even when no client comes. A timeout and a poll
      // error both just go round again.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Read the request head and body (Content-Length), then answer and close.
      std::string req;
      char buf[65536];
      // The full request size, head and body; `npos` means the end of the head has not been seen
      // yet.
      std::size_t need = std::string::npos;
      while (true) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // A client that closes or fails early ends the reading, but the response is still
        // attempted below.
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
        const auto end = req.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        // Worked out once, on the first read that completes the head; later reads only compare
        // sizes.
        if (need == std::string::npos) {
          std::size_t length = 0;
          auto at = req.find("Content-Length:");
          if (at == std::string::npos) at = req.find("content-length:");
          // 15 is the length of "Content-Length:" and `strtoul` skips the space after it. With
          // neither spelling present the length stays 0 and the request ends with its head.
          if (at != std::string::npos) length = std::strtoul(req.c_str() + at + 15, nullptr, 10);
          // `end` is where the blank line begins, and its "\r\n\r\n" takes 4 bytes. A head ending
          // at 120 with "Content-Length: 2" needs 120 + 4 + 2 = 126 bytes.
          need = end + 4 + length;
        }
        if (req.size() >= need) break;
      }
      // A view that shrinks from the front, so the 20 MB response is sent without being copied for
      // each connection.
      std::string_view out = response_;
      while (!out.empty()) {
        // `send` may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
        // hung up into an error return; without it SIGPIPE would end the whole benchmark process.
        const ssize_t n = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        out.remove_prefix(static_cast<std::size_t>(n));
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }

  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A word of reply text per event, as streamed replies usually arrive.
std::string sse_body() {
  std::string body;
  // The spare 256 bytes hold the overshoot of the last event and the closing records, so the
  // string does not reallocate while it is built.
  body.reserve(kReplyBytes + 256);
  int i = 0;
  // Doubled braces are fmt's escape for a single one. The counter wraps at 1000, so the words run
  // from word0 to word999 and repeat.
  while (body.size() < kReplyBytes)
    body += fmt::format(
        "data: {{\"id\":\"c\",\"choices\":[{{\"index\":0,\"delta\":{{\"content\":\"word{} "
        "\"}}}}]}}\n\n",
        i++ % 1000);
  // Not a format string, so its braces are single. The 99 completion tokens here are what
  // `streams_whole_answer` looks for.
  body +=
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":99}}\n\ndata: "
      "[DONE]\n\n";
  return body;
}

// Anthropic's events: each text delta named on an `event:` line before its data.
std::string anthropic_body() {
  std::string body;
  // More spare room than in the other two bodies, because the closing events here are longer.
  body.reserve(kReplyBytes + 1024);
  body +=
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"usage\":"
      "{\"input_tokens\":10,\"output_tokens\":1}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
  int i = 0;
  while (body.size() < kReplyBytes)
    body += fmt::format(
        "event: content_block_delta\ndata: {{\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{{\"type\":\"text_delta\",\"text\":\"word{} \"}}}}\n\n",
        i++ % 1000);
  // The closing `output_tokens` of 99 replaces the 1 announced in `message_start`; a fold that
  // kept the first number would fail the check in `streams_whole_answer`.
  body +=
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: message_delta\ndata: "
      "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
      "\"usage\":{\"output_tokens\":99}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return body;
}

// One JSON object per line, with no blank lines between them. The last line carries the counts,
// with `eval_count` 99 as the completion tokens.
std::string ndjson_body() {
  std::string body;
  body.reserve(kReplyBytes + 256);
  int i = 0;
  while (body.size() < kReplyBytes)
    body += fmt::format(
        "{{\"model\":\"m\",\"message\":{{\"role\":\"assistant\",\"content\":\"word{} "
        "\"}},\"done\":false}}\n",
        i++ % 1000);
  body += "{\"done\":true,\"prompt_eval_count\":10,\"eval_count\":99}\n";
  return body;
}

// Content-Length counts the body alone, which is also what a client's byte count is compared with.
// The body is appended after formatting, so its braces are never read as format fields.
std::string response_of(std::string_view content_type, const std::string& body) {
  return fmt::format(
             "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: "
             "close\r\n\r\n",
             content_type, body.size()) +
         body;
}

// The bodies must be declared before the servers, since members are initialised in that order and
// each response is built from its body. The server keeps its own copy, so every body is in memory
// twice; the one here gives the expected size and feeds the in-memory folds.
struct Fixture {
  std::string sse = sse_body();
  std::string anthropic = anthropic_body();
  std::string ndjson = ndjson_body();
  LoopbackServer sse_server{response_of("text/event-stream", sse)};
  LoopbackServer anthropic_server{response_of("text/event-stream", anthropic)};
  LoopbackServer ndjson_server{response_of("application/x-ndjson", ndjson)};
};

// Built on the first call and shared by all later ones. The benchmarks call it before their timing
// loop, so building 60 MB of text and starting three threads is not measured, and a run filtered
// to the request building benchmarks never pays for it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// libcurl treats a return value other than the number of bytes it passed as a write error and
// aborts the transfer, so the full product has to be returned.
size_t count_bytes(char*, size_t size, size_t n, void* total) {
  *static_cast<std::size_t*>(total) += size * n;
  return size * n;
}

// One plain libcurl download that only counts the bytes; `buffer` 0 keeps libcurl's default.
bool download_once(const std::string& url, std::size_t expected, long buffer) {
  // A new handle for every download means a new connection each time, which the server's closing
  // after each answer would force anyway.
  CURL* curl = curl_easy_init();
  std::size_t total = 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Makes the request a POST with a 2-byte body. libcurl does not copy this data, so it must
  // outlive the transfer, as a literal does.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &count_bytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &total);
  if (buffer > 0) curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, buffer);
  // The exact byte count is checked as well as the result code, so a short or oversized reply
  // fails the run instead of giving a misleading time.
  const bool ok = curl_easy_perform(curl) == CURLE_OK && total == expected;
  curl_easy_cleanup(curl);
  return ok;
}

// The argument is the receive buffer size in bytes, with 0 for the default. Throughput is computed
// from body bytes, without the response head.
void BM_PlainCurl_Sse(benchmark::State& state) {
  auto& f = fixture();
  const std::string url = f.sse_server.base() + "/v1/chat/completions";
  for (auto _ : state)
    if (!download_once(url, f.sse.size(), static_cast<long>(state.range(0))))
      state.SkipWithError("download failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.sse.size()));
}

void BM_PlainCurl_Ndjson(benchmark::State& state) {
  auto& f = fixture();
  const std::string url = f.ndjson_server.base() + "/api/chat";
  for (auto _ : state)
    if (!download_once(url, f.ndjson.size(), 0)) state.SkipWithError("download failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.ndjson.size()));
}

const std::vector<vok_model::Message> kHello{vok_model::Message::user("hello")};

// One streamed answer to "hello", folded whole: the body ends with 99 completion tokens.
bool streams_whole_answer(const vok_model::Provider& provider) {
  std::size_t text = 0;
  auto c = provider.complete_streaming(
      "", kHello, {}, [&](std::string_view p) { text += p.size(); },
      vok_model::CancelToken::never());
  benchmark::DoNotOptimize(text);
  // Each body states the 99 tokens only in its closing records, so a stream that was cut short or
  // not folded to the end does not pass. The text length is merely kept from being optimised away,
  // not checked.
  return c && c->usage.completion_tokens == 99;
}

void BM_OpenAiFold_Sse(benchmark::State& state) {
  auto& f = fixture();
  // The adapter is created outside the loop, so only requests and folds are timed. The key is a
  // dummy, as the loopback server does not read it.
  const auto a = vok_model::openai::OpenAi::create(
      {.base = f.sse_server.base() + "/v1", .model = "gpt-4o", .key = "sk"});
  for (auto _ : state)
    if (!streams_whole_answer(a)) state.SkipWithError("fold failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.sse.size()));
}

// The events of a body: its lines that are not empty.
std::size_t lines_of(const std::string& body) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < body.size(); ++i)
    n += body[i] != '\n' && (i + 1 == body.size() || body[i + 1] == '\n');
  return n;
}

// Page faults of the calling thread so far: fresh memory is the costliest thing a fold can
// touch on some machines (a fault costs microseconds under some hypervisors).
double faults_now() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  // A running total since the thread began, so callers subtract two readings. RUSAGE_THREAD leaves
  // out the faults of the server threads.
  return static_cast<double>(u.ru_minflt + u.ru_majflt);
}

// Per iteration: a plain libcurl download (default buffer) and the adapter's fold of the
// same bytes, each timed; the counters give both, their ratio and the fold's time per line.
template <class Fold>
void fold_vs_download(benchmark::State& state, const std::string& url, const std::string& body,
                      Fold&& fold) {
  double plain = 0, folded = 0, plain_faults = 0, fold_faults = 0;
  // Both halves run in every iteration, so a change in machine speed during the run affects both
  // sides of the ratio. The benchmark's own reported time covers the two together; the separate
  // figures are in the counters.
  for (auto _ : state) {
    const double f0 = faults_now();
    const auto t0 = std::chrono::steady_clock::now();
    if (!download_once(url, body.size(), 0)) state.SkipWithError("download failed");
    const auto t1 = std::chrono::steady_clock::now();
    // One reading serves as the end of the download's count and the start of the fold's.
    const double f1 = faults_now();
    if (!fold()) state.SkipWithError("fold failed");
    const auto t2 = std::chrono::steady_clock::now();
    fold_faults += faults_now() - f1;
    plain_faults += f1 - f0;
    plain += std::chrono::duration<double, std::milli>(t1 - t0).count();
    folded += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["download_ms"] = plain / n;
  state.counters["fold_ms"] = folded / n;
  // Both totals cover the same iterations, so no division by `n` is needed. A value of 1.2 means
  // the fold took 20% longer than the download.
  state.counters["ratio"] = folded / plain;
  // Milliseconds times 1e6 are nanoseconds: 3000 ms over 10 iterations of 300,000 lines is 3000e6
  // / 10 / 300,000 = 1000 ns per line.
  state.counters["fold_ns_per_line"] = folded * 1e6 / n / static_cast<double>(lines_of(body));
  state.counters["MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["download_faults"] = plain_faults / n;
  state.counters["fold_faults"] = fold_faults / n;
}

void BM_FoldVsDownload_Sse(benchmark::State& state) {
  auto& f = fixture();
  const auto a = vok_model::openai::OpenAi::create(
      {.base = f.sse_server.base() + "/v1", .model = "gpt-4o", .key = "sk"});
  fold_vs_download(state, f.sse_server.base() + "/v1/chat/completions", f.sse,
                   [&] { return streams_whole_answer(a); });
}

void BM_FoldVsDownload_AnthropicSse(benchmark::State& state) {
  auto& f = fixture();
  const auto a = vok_model::anthropic::Anthropic::create(
      {.key = "sk", .model = "claude", .base = f.anthropic_server.base() + "/v1"});
  fold_vs_download(state, f.anthropic_server.base() + "/v1/messages", f.anthropic,
                   [&] { return streams_whole_answer(a); });
}

void BM_FoldVsDownload_Ndjson(benchmark::State& state) {
  auto& f = fixture();
  const auto o = vok_model::ollama::Ollama::create({.model = "m", .base = f.ndjson_server.base()});
  fold_vs_download(state, f.ndjson_server.base() + "/api/chat", f.ndjson,
                   [&] { return streams_whole_answer(o); });
}

// The fold alone, from the body in memory cut into 256 KiB pieces: what the adapters' line
// handlers do per line, without the transport.
void BM_FoldInMemory_Sse(benchmark::State& state) {
  auto& f = fixture();
  // Read after the fixture exists, so the faults of building the bodies are not counted.
  const double faults = faults_now();
  for (auto _ : state) {
    // The fold and splitter are made anew in each iteration, because finishing consumes the fold;
    // their set-up is therefore part of the time.
    vok_model::stream::OpenAiFold fold;
    vok_model::stream::LineSplitter splitter;
    std::size_t text = 0;
    vok_model::OnText on_text = [&](std::string_view p) { text += p.size(); };
    vok_model::stream::SseEvents handler(fold, on_text);
    // Pieces are cut with no regard to line ends, so a line may straddle two of them and the
    // splitter has to join it. `substr` shortens the last piece to what remains.
    for (std::size_t at = 0; at < f.sse.size(); at += 256 * 1024)
      if (!splitter.feed(std::string_view(f.sse).substr(at, 256 * 1024), handler))
        state.SkipWithError("fold failed");
    // The splitter finishes first, so that a last line still held back can reach the fold before
    // the fold is closed.
    if (!splitter.finish(handler) || !std::move(fold).finish()) state.SkipWithError("fold failed");
    benchmark::DoNotOptimize(text);
  }
  state.counters["faults"] = (faults_now() - faults) / static_cast<double>(state.iterations());
  // A rate inverted is time divided by events, in seconds: 1,000,000 events in 0.25 s give 250e-9,
  // which the console shows as 250n.
  state.counters["ns_per_event"] =
      benchmark::Counter(static_cast<double>(state.iterations() * lines_of(f.sse)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FoldInMemory_Ndjson(benchmark::State& state) {
  auto& f = fixture();
  const double faults = faults_now();
  for (auto _ : state) {
    vok_model::stream::OllamaFold fold;
    vok_model::stream::LineSplitter splitter;
    std::size_t text = 0;
    vok_model::OnText on_text = [&](std::string_view p) { text += p.size(); };
    vok_model::stream::NdjsonLines handler(fold, on_text);
    // The same cutting as in the SSE variant; here every line is an event of its own, so the time
    // per event is also the time per line.
    for (std::size_t at = 0; at < f.ndjson.size(); at += 256 * 1024)
      if (!splitter.feed(std::string_view(f.ndjson).substr(at, 256 * 1024), handler))
        state.SkipWithError("fold failed");
    if (!splitter.finish(handler)) state.SkipWithError("fold failed");
    benchmark::DoNotOptimize(std::move(fold).finish());
    benchmark::DoNotOptimize(text);
  }
  state.counters["faults"] = (faults_now() - faults) / static_cast<double>(state.iterations());
  state.counters["ns_per_event"] =
      benchmark::Counter(static_cast<double>(state.iterations() * lines_of(f.ndjson)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_OllamaFold_Ndjson(benchmark::State& state) {
  auto& f = fixture();
  const auto o = vok_model::ollama::Ollama::create({.model = "m", .base = f.ndjson_server.base()});
  for (auto _ : state)
    if (!streams_whole_answer(o)) state.SkipWithError("fold failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.ndjson.size()));
}

// 100 messages (users, assistants with tool calls, tool results) and 200 tools.
struct Conversation {
  std::vector<vok_model::Message> messages;
  std::vector<vok_model::ToolDef> tools;
  Conversation() {
    // Every tool parses its own copy of the schema, so the request builder walks 200 separate JSON
    // trees. The line breaks inside the raw string fall between JSON tokens and do not change the
    // result.
    for (int i = 0; i < 200; ++i) {
      tools.push_back(
          {fmt::format("tool{}.run", i),
           "Runs the tool with the given input and reports its output.",
           nlohmann::ordered_json::parse(
               R"({"type":"object","properties":{"path":{"type":"string","description":"where"},
                              "limit":{"type":"integer"},"flags":{"type":"array","items":{"type":"string"}}},
                              "required":["path"]})")});
    }
    // The three kinds take turns: i = 0, 3, ... 99 are 34 user messages, followed by 33 assistant
    // calls and 33 results. The conversation thus ends with a user message.
    for (int i = 0; i < 100; ++i) {
      vok_model::Message m;
      if (i % 3 == 0) {
        m = vok_model::Message::user(std::string(400, 'u'));
      } else if (i % 3 == 1) {
        m.role = vok_model::Role::Assistant;
        m.content = "Let me look.";
        m.tool_calls.push_back(
            {fmt::format("call_{}", i), "tool7.run",
             nlohmann::ordered_json::parse(R"({"path":"src/main.cpp","limit":40})")});
      } else {
        // `i - 1` is the assistant message just before, so the result at i = 2 answers call_1 and
        // each result has its matching call.
        m = vok_model::Message::tool_result({fmt::format("call_{}", i - 1), "tool7.run", {}},
                                            std::string(800, 'r'));
      }
      messages.push_back(std::move(m));
    }
  }
};

void BM_BuildRequest_OpenAi_200Tools_100Messages(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the conversation is built once, before the loop.
  static const Conversation conv;
  for (auto _ : state) {
    // Both steps are timed: building the JSON value from messages and tools, and writing it out as
    // text. Nothing is sent.
    auto text = vok_core::json::dump(
        vok_model::openai::body("gpt-4o", {}, "You are helpful.", conv.messages, conv.tools, true));
    benchmark::DoNotOptimize(text);
  }
}

void BM_BuildRequest_Anthropic_200Tools_100Messages(benchmark::State& state) {
  static const Conversation conv;
  for (auto _ : state) {
    auto text = vok_core::json::dump(vok_model::anthropic::body("claude", {}, "You are helpful.",
                                                                conv.messages, conv.tools, true));
    benchmark::DoNotOptimize(text);
  }
}

}  // namespace

// Real time is used for everything that goes over a socket, because the benchmark thread spends
// part of it waiting for the server thread, which its CPU time would not show.
BENCHMARK(BM_PlainCurl_Sse)
    ->Arg(0)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OpenAiFold_Sse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainCurl_Ndjson)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OllamaFold_Ndjson)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FoldVsDownload_Sse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FoldVsDownload_AnthropicSse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FoldVsDownload_Ndjson)->Unit(benchmark::kMillisecond)->UseRealTime();
// No real time here or below: these run entirely on the calling thread without waiting, so CPU
// time is the fitting measure, and the `ns_per_event` rate is based on it too.
BENCHMARK(BM_FoldInMemory_Sse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldInMemory_Ndjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildRequest_OpenAi_200Tools_100Messages)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildRequest_Anthropic_200Tools_100Messages)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
