// A paired phone's home view on a store with 200 chats and 50 questions waiting (target
// ≤ 20 ms): built in process (Host::client_view) and fetched through the client server as a
// phone fetches it (GET /client/v1/home with its device token over loopback HTTP).
//
//   build/default/bench/vok_bench_client
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "host_window.hpp"
#include "vok_interact/attention/attention.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_server/access/tokens.hpp"
#include "vok_store/store.hpp"
#include "vok_server/serve/listener.hpp"
#include "vok_server/serve/server.hpp"

namespace {

constexpr int kChats = 200;
constexpr int kQuestions = 50;

namespace record = vok_orchestrate::record;

struct Phone {
  std::unique_ptr<vok_bench::HostWindow> window;
  std::optional<vok_server::serve::ClientServer> server;
  std::string url;
  std::string bearer;
};

// The store, the host over it and a client server with one paired phone, made once and kept
// to the end of the process (the benchmark's threads may still use them).
Phone& phone() {
  static auto* made = [] {
    auto* p = new Phone;
    std::string project;
    p->window = vok_bench::open_host_window({}, [&](auto& ix) {
      for (int i = 1; i < kChats; ++i) {
        if (!ix.new_session()) throw std::runtime_error("a chat could not be made");
        (void)ix.rename_session(std::nullopt, "Chat " + std::to_string(i));
      }
      project = ix.project().id.str();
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
        t.question = record::Question::ask(request, now - 10 - static_cast<std::uint64_t>(i));
        if (!record::save_task(*ix.vok().engine()->store(), t))
          throw std::runtime_error("a question could not be stored");
      }
    });
    const auto tokens = vok_server::access::Tokens::in_store(p->window->root.path());
    if (!tokens.create("Desk")) throw std::runtime_error("no owner token");
    auto code =
        tokens.pair_code("Desk", std::chrono::minutes(10), std::chrono::hours(24), std::nullopt);
    if (!code) throw std::runtime_error("no pairing code");
    auto paired = tokens.redeem_as(*code, "Phone");
    if (!paired || !*paired) throw std::runtime_error("the phone did not pair");
    p->bearer = "Authorization: Bearer " + (*paired)->token;
    auto listener = vok_server::serve::Listener::bind("127.0.0.1:0", true, false);
    if (!listener) throw std::runtime_error(listener.error().message());
    vok_server::serve::ServeOptions options;
    options.host = p->window->host;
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
  if (!home.contains("attention") || home["attention"].size() != kQuestions) {
    state.SkipWithError(("the home view lacks its questions: " + home.dump().substr(0, 200)).c_str());
    return false;
  }
  state.counters["questions"] = static_cast<double>(home["attention"].size());
  return true;
}

void BM_HomeInProcess(benchmark::State& state) {
  auto& host = *phone().window->host;
  nlohmann::ordered_json last;
  for (auto _ : state) {
    auto home =
        host.client_view(vok_server::ClientView::home, "", vok_os::sync::CancelToken::never());
    if (!home) {
      state.SkipWithError(home.error().chain().c_str());
      return;
    }
    last = std::move(*home);
    benchmark::DoNotOptimize(last);
  }
  (void)counted(state, last);
}

std::size_t take(char* data, std::size_t size, std::size_t n, void* into) {
  static_cast<std::string*>(into)->append(data, size * n);
  return size * n;
}

void BM_HomeServed(benchmark::State& state) {
  auto& p = phone();
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, p.bearer.c_str());
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, p.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &take);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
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

BENCHMARK(BM_HomeInProcess)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_HomeServed)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
