// A paired phone's home view on a store with 200 chats and 50 questions waiting (target
// ≤ 20 ms): built in process (Host::client_view) and fetched through the client server as a
// phone fetches it (GET /client/v1/home with its device token over loopback HTTP). And a
// phone's chat send (a "chat.send" change) to the first text on its event stream against the
// page's "send" to its first text on "/events", in the same run, over the zero-delay mock
// model (target ≤ 1.2× the page's and ≤ 20 ms at the 99th percentile); each reports its p99.
// And sealing (aes128gcm) and signing (VAPID) one notification, beside npm web-push doing the
// same in node (bench/push_seal.mjs, reported as "web_push_us"; skipped without tests/peers).
//
//   build/default/bench/vok_bench_client
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "host_window.hpp"
#include "vok_host/open.hpp"
#include "vok_host/web_push.hpp"
#include "vok_interact/attention/attention.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_server/access/token_file.hpp"
#include "vok_server/access/tokens.hpp"
#include "vok_server/serve/listener.hpp"
#include "vok_server/serve/route_helpers.hpp"
#include "vok_server/serve/server.hpp"
#include "vok_server/served_host.hpp"
#include "vok_store/store.hpp"
#include "vok_test/child_process.hpp"

namespace {

// The setup loop counts from 1 up to this number, so it makes 199 sessions itself, "Chat 1" to
// "Chat 199".
constexpr int kChats = 200;
// Used both to seed the store and as the exact size counted() demands, so the two can't drift
// apart.
constexpr int kQuestions = 50;

namespace record = vok_orchestrate::record;

// The server is declared after the window whose host it serves, so destroying a Phone would take
// the server down first. The one phone() makes is never deleted.
struct Phone {
  std::unique_ptr<vok_bench::HostWindow> window;
  std::optional<vok_server::serve::ClientServer> server;
  std::string url;
  std::string bearer;
};

// The store, the host over it and a client server with one paired phone, made once and kept
// to the end of the process (the benchmark's threads may still use them).
Phone& phone() {
  // The static's initializer runs on the first call only, and other threads wait for it. If it
  // throws, the static stays unset and the next call builds everything again.
  static auto* made = [] {
    auto* p = new Phone;
    std::string project;
    p->window = vok_bench::open_host_window({}, [&](auto& ix) {
      for (int i = 1; i < kChats; ++i) {
        if (!ix.conversation().new_session()) throw std::runtime_error("a chat could not be made");
        (void)ix.conversation().rename_session(std::nullopt, "Chat " + std::to_string(i));
      }
      project = ix.project().id.str();
      // Read once, so the ask times below are offsets from a single instant.
      const std::uint64_t now = vok_interact::attention::now_ms();
      for (int i = 0; i < kQuestions; ++i) {
        record::TaskRecord t;
        t.id = "t-" + std::to_string(i);
        t.project = project;
        t.owner = "writer";
        t.objective = "Write part " + std::to_string(i);
        t.created_ms = 1;
        t.state = record::TaskState::Waiting;
        vok_runtime::approval::ApprovalRequest request;
        request.action = "files.write";
        request.summary = "write a file";
        request.input = nlohmann::ordered_json{{"path", "part" + std::to_string(i) + ".txt"}};
        // Each question gets its own ask time in the past: question 0 is 10 ms before now,
        // question 49 is 59 ms before.
        t.question = record::Question::ask(request, now - 10 - static_cast<std::uint64_t>(i));
        // The tasks go straight into the engine's store, so no turn has to run to leave them
        // waiting.
        if (!record::save_task(*ix.vok().engine()->store(), t))
          throw std::runtime_error("a question could not be stored");
      }
    });
    // The same Tokens object is later given to the server as its check, so the token redeemed
    // below is one the server knows.
    const auto tokens = vok_server::access::Tokens::in_store(p->window->root.path());
    if (!tokens.create("Desk")) throw std::runtime_error("no owner token");
    auto code =
        tokens.pair_code("Desk", std::chrono::minutes(10), std::chrono::hours(24), std::nullopt);
    if (!code) throw std::runtime_error("no pairing code");
    auto paired = tokens.redeem_as(*code, "Phone");
    // Two levels are tested: the call may have failed, or it may have succeeded without yielding a
    // pairing. Only after both is the token read.
    if (!paired || !*paired) throw std::runtime_error("the phone did not pair");
    p->bearer = "Authorization: Bearer " + (*paired)->token;
    // Port 0 lets the system choose a free port, so the URL can be built only after the server has
    // started and reports its port.
    auto listener = vok_server::serve::Listener::bind("127.0.0.1:0", true, false);
    if (!listener) throw std::runtime_error(listener.error().message());
    vok_server::serve::ServeOptions options;
    options.host = p->window->host->served();
    options.check = tokens;
    auto server = vok_server::serve::ClientServer::start(std::move(*listener), std::move(options));
    if (!server) throw std::runtime_error(server.error().message());
    p->url = "http://127.0.0.1:" + std::to_string(server->port()) + "/client/v1/home";
    p->server.emplace(std::move(*server));
    return p;
  }();
  return *made;
}

// The numbers a home view holds, checked once so a broken view is not timed.
bool counted(benchmark::State& state, const nlohmann::ordered_json& home) {
  // Also catches a body that was not JSON: the non-throwing parse gives a discarded value, for
  // which contains() is false. The message is cut to 200 characters because a full view can be
  // long.
  if (!home.contains("attention") || home["attention"].size() != kQuestions) {
    state.SkipWithError(
        ("the home view lacks its questions: " + home.dump().substr(0, 200)).c_str());
    return false;
  }
  state.counters["questions"] = static_cast<double>(home["attention"].size());
  return true;
}

void BM_HomeInProcess(benchmark::State& state) {
  // The first call to phone() builds the whole store here, outside the timed loop. The pointer is
  // kept for the whole run because the reference below depends on it.
  const auto client = phone().window->host->served().client;
  auto& host = *client;
  nlohmann::ordered_json last;
  for (auto _ : state) {
    auto home =
        host.client_view(vok_server::ClientView::home, "", vok_os::sync::CancelToken::never());
    if (!home) {
      state.SkipWithError(home.error().chain().c_str());
      return;
    }
    // Moved, not copied, so the timing holds no copy of the document. It does include freeing the
    // view of the previous iteration. The last view is kept for the check after the loop.
    last = std::move(*home);
    benchmark::DoNotOptimize(last);
  }
  (void)counted(state, last);
}

// Write callback for libcurl, which may deliver one response in several pieces, so it appends. It
// must return the full byte count, since any other value makes the transfer fail.
std::size_t take(char* data, std::size_t size, std::size_t n, void* into) {
  static_cast<std::string*>(into)->append(data, size * n);
  return size * n;
}

void BM_HomeServed(benchmark::State& state) {
  auto& p = phone();
  // One handle serves all iterations, so libcurl can reuse the connection if the server keeps it
  // open. The first request then carries the connection cost alone.
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, p.bearer.c_str());
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, p.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &take);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    // take() only appends, so without this the bodies would pile up and the final parse would see
    // several documents in a row.
    body.clear();
    // An HTTP error status still counts as CURLE_OK here. Only the last body is examined, by
    // counted() after the loop.
    if (curl_easy_perform(curl) != CURLE_OK) {
      state.SkipWithError("the home request failed");
      break;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  state.counters["bytes"] = static_cast<double>(body.size());
  (void)counted(state, nlohmann::ordered_json::parse(body, nullptr, false));
}

// ---- sends ----

constexpr int kSends = 100;

// Reads one event stream on a thread of its own and counts the frames that hold a marker.
class StreamCount {
 public:
  // Only frames that hold `only` count (all when it is empty); the third marker always counts.
  StreamCount(std::string url, std::vector<std::string> headers, std::vector<std::string> markers,
              std::string only = {})
      : markers_(std::move(markers)), only_(std::move(only)), counts_(markers_.size(), 0) {
    // Started in the constructor's body, when every member the callbacks use already exists. The
    // URL and headers are moved into the thread, so the caller's strings need not outlive the
    // constructor.
    thread_ = std::jthread([this, url = std::move(url), headers = std::move(headers)] {
      CURL* curl = curl_easy_init();
      curl_slist* list = nullptr;
      for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &StreamCount::take_piece);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &StreamCount::progress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
      // libcurl calls the progress callback only when this is 0. Without it the destructor could
      // not end a stream that the server keeps open.
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      (void)curl_easy_perform(curl);
      curl_slist_free_all(list);
      curl_easy_cleanup(curl);
    });
  }
  StreamCount(const StreamCount&) = delete;
  StreamCount& operator=(const StreamCount&) = delete;
  // Setting the flag makes the next progress() call abort the transfer, which ends the thread. On
  // a quiet stream libcurl makes that call about once a second, so destruction can take that long.
  ~StreamCount() {
    stop_ = true;
    thread_.join();
  }
  // The index is the marker's place in the constructor's list. Callers read a count before they
  // send and pass it to wait_past() afterwards.
  std::size_t count(std::size_t marker) {
    std::lock_guard lock(mutex_);
    return counts_[marker];
  }
  // Waits until the marker was seen more than `seen` times (at most a minute).
  bool wait_past(std::size_t marker, std::size_t seen) {
    std::unique_lock lock(mutex_);
    // The condition is tested under the lock before any waiting, so a frame that arrived earlier
    // is not missed: with seen = 3 and a count already at 4 it returns true at once. It returns
    // false if the minute runs out.
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return counts_[marker] > seen; });
  }

 private:
  // Runs on the stream's thread. Pieces need not end where frames do, so the unfinished rest stays
  // in pending_: "data: a\n" followed by "\ndata: b" gives the frame "data: a" and leaves "data:
  // b" for the next piece.
  static std::size_t take_piece(char* data, std::size_t size, std::size_t n, void* self) {
    auto* me = static_cast<StreamCount*>(self);
    std::lock_guard lock(me->mutex_);
    me->pending_.append(data, size * n);
    for (std::size_t end; (end = me->pending_.find("\n\n")) != std::string::npos;) {
      // A view into pending_, valid only until the erase at the end of this round.
      const std::string_view frame(me->pending_.data(), end);
      const bool ours = me->only_.empty() || frame.find(me->only_) != std::string_view::npos;
      // A frame adds at most one to each marker however often the marker occurs in it, but it can
      // count for several markers. Index 2 is exempt from the filter so that a caller can wait for
      // the stream to open even when that frame names no chat.
      for (std::size_t i = 0; i < me->markers_.size(); ++i)
        if (frame.find(me->markers_[i]) != std::string_view::npos && (ours || i == 2))
          ++me->counts_[i];
      // The 2 is the length of the blank-line separator.
      me->pending_.erase(0, end + 2);
    }
    // Signals once per piece, even when no count changed; the waiter's condition sorts that out.
    me->changed_.notify_all();
    return size * n;
  }
  // A nonzero result tells libcurl to abort the transfer.
  static int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<StreamCount*>(self)->stop_ ? 1 : 0;
  }

  // Must stay declared before counts_, whose initializer takes its length from this member.
  std::vector<std::string> markers_;
  std::string only_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::size_t> counts_;
  std::string pending_;
  // Atomic because the destructor sets it on one thread while progress() reads it on another
  // without the mutex.
  std::atomic<bool> stop_{false};
  // Declared last, so it would be the first member destroyed, while the state its callbacks use
  // still exists.
  std::jthread thread_;
};

// Makes a new handle for each call, so a send from the page and one from the phone both pay for
// their own connection. A failed transfer is not reported: the answer is then empty or partial,
// and callers notice because the text they look for is absent.
std::string posted(const std::string& url, const std::vector<std::string>& headers,
                   const std::string& body) {
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // Makes the request a POST. libcurl keeps the pointer without copying, so body must live until
  // the transfer returns, and its length is taken up to the first NUL.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &take);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  (void)curl_easy_perform(curl);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return answer;
}

// A served host whose mock model answers every turn at once, with the owner's token for the
// page and a paired phone with a chat of its own.
struct Sends {
  // First member, so the directory would outlast the host and server that use it.
  vok_test::TempDir root;
  std::shared_ptr<vok_host::Host> host;
  std::optional<vok_server::serve::ClientServer> server;
  std::string base;
  std::vector<std::string> page_headers;
  std::vector<std::string> phone_headers;
  std::string phone_chat;
  std::string epoch;
  // Kept here and not in the benchmark, so the numbers go on rising if the benchmark function is
  // entered again. It is raised before use, so the first change carries "1".
  std::uint64_t counter = 0;
};

Sends& sends() {
  static auto* made = [] {
    auto* s = new Sends;
    nlohmann::ordered_json script = nlohmann::ordered_json::array();
    // Gives 400 replies, while the two send benchmarks ask for 100 iterations each. Both draw on
    // this one script, so more iterations or repetitions need a longer one.
    for (int i = 0; i < 4 * kSends; ++i)
      script.push_back({{"content", "Done."}, {"tool_calls", nlohmann::ordered_json::array()}});
    const auto script_file = s->root.write("sends.json", script.dump());
    ::setenv("VOK_PROVIDER", "mock", 1);
    ::setenv("VOK_MOCK_SCRIPT", script_file.c_str(), 1);
    ::setenv("VOK_MOCK_DELAY_MS", "0", 1);
    vok_interact::interaction::App app("VOK");
    app.builder = vok_sdk::Vok::builder().store_root(s->root.path() / "store").critic(false);
    // The two ends belong together: the approver goes to the app and the receiver to the host
    // opened over it.
    auto [approver, rx] = vok_turn::approval::ChannelApprover::channel();
    auto opened = vok_interact::interaction::App::open(std::move(app), {}, approver);
    if (!opened) throw std::runtime_error(opened.error().chain());
    // Read now because the interaction is moved into the host on the next line.
    const std::string project = opened->interaction.project().id.str();
    s->host = vok_host::open_host(std::move(opened->interaction), std::move(rx));
    const auto tokens = vok_server::access::Tokens::in_store(s->root.path());
    auto owner = tokens.create("Desk");
    if (!owner) throw std::runtime_error("no owner token");
    auto code =
        tokens.pair_code("Desk", std::chrono::minutes(10), std::chrono::hours(24), std::nullopt);
    if (!code) throw std::runtime_error("no pairing code");
    auto paired = tokens.redeem_as(*code, "Phone");
    if (!paired || !*paired) throw std::runtime_error("the phone did not pair");
    auto listener = vok_server::serve::Listener::bind("127.0.0.1:0", true, false);
    if (!listener) throw std::runtime_error(listener.error().message());
    vok_server::serve::ServeOptions options;
    options.host = s->host->served();
    options.check = tokens;
    auto server = vok_server::serve::ClientServer::start(std::move(*listener), std::move(options));
    if (!server) throw std::runtime_error(server.error().message());
    s->base = "http://127.0.0.1:" + std::to_string(server->port());
    s->server.emplace(std::move(*server));
    s->page_headers = {"x-vok-token: " + *owner, "Content-Type: application/json"};
    s->phone_headers = {"Authorization: Bearer " + (*paired)->token,
                        "Content-Type: application/json"};
    // The chat is made over HTTP with the phone's own token, so the server must already be
    // running. An unreadable answer does not throw in the parse but fails the "id" test below.
    const auto chat = nlohmann::ordered_json::parse(
        posted(s->base + "/client/v1/chats", s->phone_headers,
               nlohmann::ordered_json{{"project", project}, {"requestId", "bench"}}.dump()),
        nullptr, false);
    if (!chat.contains("id")) throw std::runtime_error("the phone's chat was not made");
    s->phone_chat = chat["id"];
    s->epoch = vok_server::serve::client_mutation_epoch((*paired)->token);
    return s;
  }();
  return *made;
}

// Taken by value because it sorts. With 100 samples the index is min(99, 99) = 99, so the p99 is
// the slowest send, and the median is entry 50, the upper of the middle two. With no samples it
// sets no counters.
void report_p99(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::ranges::sort(ms);
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["median_ms"] = ms[ms.size() / 2];
}

void BM_PhoneSendToFirstText(benchmark::State& state) {
  auto& s = sends();
  // The filter is the quoted chat name, so text and turn ends of other chats on this stream are
  // not taken for this send's.
  StreamCount stream(
      s.base + "/client/v1/events", s.phone_headers,
      std::vector<std::string>{"\"type\":\"text\"", "\"type\":\"turn_finished\"", ": ready"},
      "\"chat:" + s.phone_chat + "\"");
  // Sending before the stream is open could lose the first text, and the wait below would then run
  // its full minute.
  if (!stream.wait_past(2, 0)) {
    state.SkipWithError("the phone's stream did not open");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    // Both counts are read before the send, because the text may arrive before the POST returns.
    // With 7 texts seen so far, the wait ends at the eighth.
    const std::size_t texts = stream.count(0);
    const std::size_t ends = stream.count(1);
    // The digest is taken over this exact text and the input is parsed from it. It is written
    // without spaces, so dumping the parsed value gives the same bytes that were hashed.
    const std::string input = R"({"body":"Once more"})";
    const std::string body = nlohmann::ordered_json{
        {"epoch", s.epoch},
        {"counter", std::to_string(++s.counter)},
        {"operation", "chat.send"},
        {"target", s.phone_chat},
        {"inputDigest", vok_server::access::hash(input)},
        {"input", nlohmann::ordered_json::parse(
                      input)}}.dump();
    // The clock starts after the body is built and hashed, so only the request and the way to the
    // first text are timed.
    const auto start = std::chrono::steady_clock::now();
    // Returns only when the whole receipt is in, so the measured time is never shorter than the
    // POST, even if the text came first.
    const std::string receipt = posted(s.base + "/client/v1/mutations", s.phone_headers, body);
    if (receipt.find("\"status\":\"completed\"") == std::string::npos) {
      state.SkipWithError(
          ("send " + std::to_string(s.counter) + " was not taken: " + receipt).c_str());
      break;
    }
    if (!stream.wait_past(0, texts)) {
      state.SkipWithError("no text came");
      break;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000);
    // Waits outside the measured time, so the next send does not meet a turn that is still
    // running.
    if (!stream.wait_past(1, ends)) {
      state.SkipWithError("the turn did not finish");
      break;
    }
  }
  // Reached after a break too, so the samples gathered before a failure are still summed up.
  report_p99(state, std::move(ms));
}

// Takes the same steps as the phone's benchmark so the two times compare, but over the page's
// event stream and RPC call. No chat filter is given, so each text frame on the stream counts.
void BM_PageSendToFirstText(benchmark::State& state) {
  auto& s = sends();
  StreamCount stream(s.base + "/events", s.page_headers,
                     {"\"kind\":\"text\"", "\"kind\":\"turn_finished\"", ": ready"});
  if (!stream.wait_past(2, 0)) {
    state.SkipWithError("the page's stream did not open");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const std::size_t texts = stream.count(0);
    const std::size_t ends = stream.count(1);
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = posted(s.base + "/rpc", s.page_headers,
                                      R"({"method":"send","params":{"text":"Once more"}})");
    if (answer.find("\"started\":true") == std::string::npos) {
      state.SkipWithError(("the send did not start: " + answer).c_str());
      break;
    }
    if (!stream.wait_past(0, texts)) {
      state.SkipWithError("no text came");
      break;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000);
    if (!stream.wait_past(1, ends)) {
      state.SkipWithError("the turn did not finish");
      break;
    }
  }
  report_p99(state, std::move(ms));
}

// ---- notifications ----

constexpr std::size_t kNotificationBytes = 200;

void BM_SealAndSignOneNotification(benchmark::State& state) {
  // A subscriber's keys as a browser makes them: a P-256 point and 16 random bytes.
  auto subscriber = vok_host::push::Keys::generate();
  // A second pair, separate from the subscriber's: the payload is sealed to the subscriber's
  // public key, while this one signs.
  auto keys = vok_host::push::Keys::generate();
  if (!subscriber || !keys) {
    state.SkipWithError("no key");
    return;
  }
  // The literal is 16 characters long, which matches the 16-byte secret a subscription carries.
  const std::string auth = vok_host::push::base64url("0123456789abcdef");
  const std::string payload(kNotificationBytes, 'x');
  for (auto _ : state) {
    auto sealed = vok_host::push::seal(subscriber->public_key(), auth, payload);
    auto signed_by = keys->authorization("https://fcm.googleapis.com/fcm/send/bench",
                                         "mailto:notifications@reduzuv.example", 1'800'000'000);
    if (!sealed || !signed_by) {
      state.SkipWithError("could not seal or sign");
      return;
    }
    benchmark::DoNotOptimize(sealed);
    benchmark::DoNotOptimize(signed_by);
  }
  // npm web-push on the same keys and payload, in node.
  const auto script = vok_test::find_upwards("bench/push_seal.mjs");
  const auto peers = vok_test::find_upwards("tests/peers/node_modules/web-push");
  // Without the script or the peer package only the counter is left out; the timing above stands.
  if (!script || !peers) return;
  // The payload goes over as a length, not as text, so the script has to make its own bytes of
  // that size.
  const std::string command = "node " + script->string() + " " + subscriber->public_key() + " " +
                              auth + " " + std::to_string(kNotificationBytes) + " 2000";
  // Runs after the timed loop, so node's time is not in the result. The library may enter this
  // function several times while it settles the iteration count, and node then runs each time.
  if (FILE* node = ::popen(command.c_str(), "r")) {
    char line[64] = {};
    // Only the first line is used, up to 63 characters. If node prints nothing the counter is not
    // set, and text that is not a number gives 0.
    if (std::fgets(line, sizeof line, node)) state.counters["web_push_us"] = std::atof(line);
    (void)::pclose(node);
  }
}

BENCHMARK(BM_SealAndSignOneNotification)->Unit(benchmark::kMicrosecond);

// Manual time makes the library use the span up to the first text and ignore the wait for the
// turn's end. The fixed count keeps the use of the shared script and the number of p99 samples
// known.
BENCHMARK(BM_PageSendToFirstText)
    ->UseManualTime()
    ->Iterations(kSends)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhoneSendToFirstText)
    ->UseManualTime()
    ->Iterations(kSends)
    ->Unit(benchmark::kMillisecond);

// Five repetitions are run and only their aggregates, such as mean and median, are printed. All of
// them share the store made by the first call to phone().
BENCHMARK(BM_HomeInProcess)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_HomeServed)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
