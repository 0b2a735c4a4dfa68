// Sends one signed webhook delivery to an automation, as an outside service would:
//
//   vok_example_webhook_sender URL CONNECTION SECRET EVENT [INPUTS]
//
// URL is the endpoint's address ("http://127.0.0.1:4455/webhooks/v1/wh-..."), CONNECTION and
// SECRET are what the webhook's set-up answered, EVENT names this event (the same name twice
// is one run), INPUTS the inputs object ({"topic":{"kind":"text","value":"rain"}}; {} when
// left out). With --dry-run first, it prints the request instead of sending it.
#include <cstdio>
#include <string>
#include <string_view>

#include "vok_host/webhook_ingress.hpp"
#include "vok_host/webhook_signing.hpp"
#include "vok_net/http/client.hpp"
#include "vok_os/sync/cancel.hpp"

int main(int argc, char** argv) {
  bool dry_run = argc > 1 && std::string_view(argv[1]) == "--dry-run";
  if (dry_run) {
    --argc;
    ++argv;
  }
  if (argc < 5 || argc > 6) {
    std::fprintf(stderr,
                 "usage: vok_example_webhook_sender [--dry-run] URL CONNECTION SECRET EVENT "
                 "[INPUTS]\n");
    return 2;
  }
  const std::string url = argv[1];
  const std::string body = std::string(R"({"inputs":)") + (argc == 6 ? argv[5] : "{}") + "}";
  const auto slash = url.rfind('/');
  const vok_host::webhook::Source source({.endpoint = url.substr(slash + 1),
                                          .connection = argv[2],
                                          .secret = argv[3],
                                          .account = {},
                                          .automation = {},
                                          .now_ms = 0});
  auto now = vok_host::webhooks::now_ms();
  if (!now) {
    std::fprintf(stderr, "%s\n", now.error().c_str());
    return 1;
  }
  vok_net::http::Request request{.method = vok_net::http::Method::post, .url = url, .body = body};
  request.headers.push_back({.name = "content-type", .value = "application/json"});
  for (const auto& [name, value] :
       vok_host::webhook::signed_headers(source, false, *now, argv[4], body))
    request.headers.push_back({.name = name, .value = value});
  if (dry_run) {
    std::printf("POST %s\n", url.c_str());
    for (const auto& h : request.headers) std::printf("%s: %s\n", h.name.c_str(), h.value.c_str());
    std::printf("\n%s\n", body.c_str());
    return 0;
  }
  const vok_net::http::Client client(
      vok_net::http::ClientOptions{.timeout = std::chrono::seconds(10), .no_proxy = true});
  auto response = client.send(std::move(request), vok_os::sync::CancelToken::never());
  if (!response) {
    std::fprintf(stderr, "%s\n", response.error().text().c_str());
    return 1;
  }
  auto answer = response->read_all(65536);
  std::printf("%u %s\n", static_cast<unsigned>(response->status()),
              answer ? answer->c_str() : answer.error().text().c_str());
  return response->status() / 100 == 2 ? 0 : 1;
}
