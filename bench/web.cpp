// Web tool benchmark: `web.fetch` of a 4 MiB public HTML page, side by side with a plain
// libcurl GET of the same page. The page is served by a fixture server at the TEST-NET
// address 203.0.113.5 inside a network namespace the benchmark makes (it needs root, as
// the tests do). The difference is what the tool adds: the address check, the capped
// body, the UTF-8 conversion and reading the page (text, title, links).
#include <curl/curl.h>
#include <httplib.h>

#include <cstdio>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_net/http/client.hpp"
#include "vok_test/serving.hpp"
#include "vok_tools/blob_resolver.hpp"
#include "vok_tools/web/web_adapter.hpp"
#include "web_netns.hpp"

namespace {

constexpr const char* kUrl = "http://203.0.113.5/page";

// About 4 MiB of ordinary article markup: paragraphs with emphasis, entities and links.
std::string page() {
  std::string html = "<html><head><title>A long page</title></head><body><main>";
  for (int i = 0; html.size() < (4u << 20) - 200; ++i) {
    html += fmt::format(
        "<h2>Section {0}</h2><p>Some <b>plain</b> text &amp; a few words about item {0}, "
        "with a <a href=\"/item/{0}\">link to it</a> and more text after it.</p>\n",
        i);
  }
  html += "</main></body></html>";
  return html;
}

class NoBlobs final : public vok_tools::BlobResolver {
 public:
  std::optional<std::filesystem::path> path(std::string_view) const override {
    return std::nullopt;
  }
  vok_tools::Result<std::string> read(std::string_view id) const override {
    return std::unexpected(vok_tools::AdapterError::ArtifactNotFound{std::string(id)});
  }
};

void BM_WebFetch(benchmark::State& state) {
  vok_tools::web::WebAdapter tool({}, vok_net::http::public_client());
  NoBlobs blobs;
  const vok_tools::RunCtx ctx(blobs);
  for (auto _ : state) {
    auto out = tool.run("web.fetch", vok_tools::Value{{"url", kUrl}}, ctx,
                        vok_os::sync::CancelToken::never());
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->output);
  }
}

size_t append_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One reused handle (so its connection is reused, as the tool's client reuses its own) and
// a new body string per GET, as a caller that keeps the page would have.
void BM_PlainCurlGet(benchmark::State& state) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, kUrl);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_body);
  for (auto _ : state) {
    std::string body;
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(curl) != CURLE_OK) {
      state.SkipWithError("curl failed");
      break;
    }
    benchmark::DoNotOptimize(body);
  }
  curl_easy_cleanup(curl);
}

// The same GET into one buffer kept across iterations: the bare transfer, without the cost
// of fresh memory for each body.
void BM_PlainCurlGetWarmBuffer(benchmark::State& state) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, kUrl);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(curl) != CURLE_OK) {
      state.SkipWithError("curl failed");
      break;
    }
    benchmark::DoNotOptimize(body);
  }
  curl_easy_cleanup(curl);
}

BENCHMARK(BM_WebFetch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCurlGet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCurlGetWarmBuffer)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (const auto& failed = vok_net::nettest::enter_public_namespace()) {
    std::fprintf(stderr, "vok_bench_web: %s\n", failed->c_str());
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  httplib::Server server;
  const std::string html = page();
  server.Get("/page", [&html](const httplib::Request&, httplib::Response& res) {
    res.set_content(html, "text/html; charset=utf-8");
  });
  if (!server.bind_to_port(vok_net::nettest::kPublicAddress, 80)) {
    std::fprintf(stderr, "vok_bench_web: cannot listen on 203.0.113.5:80\n");
    return 1;
  }
  std::thread serving([&server] { server.listen_after_bind(); });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vok_test::stop_serving(server);
  serving.join();
  return 0;
}
