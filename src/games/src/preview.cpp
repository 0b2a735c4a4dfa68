// The game preview server (preview.hpp).
//
// Each preview is a route server of the client server's stack, which reads, limits and writes;
// this file answers its requests and ends it. A watch thread per preview waits for its
// deadline (moved on by every renewal) or its stop, then drops the server, which ends its
// connections and waits for them before the listening socket closes.
#include "vok_games/preview.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_server/serve/request.hpp"
#include "vok_server/serve/response.hpp"
#include "vok_server/serve/route_server.hpp"

namespace vok_games {

namespace preview {

namespace {

namespace serve = vok_server::serve;

constexpr std::string_view kPolicy =
    "Content-Security-Policy: default-src 'none'; script-src 'self' 'unsafe-inline' "
    "'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; connect-src 'self'; img-src 'self' "
    "data: blob:; media-src 'self' blob:; worker-src 'self'; frame-src 'none'; object-src "
    "'none'; base-uri 'none'; form-action 'none'; navigate-to 'none'\r\nReferrer-Policy: "
    "no-referrer\r\nX-Content-Type-Options: nosniff\r\n";

serve::Reply with_policy(std::string_view status, std::string_view type, std::string body) {
  serve::Reply reply =
      serve::respond_with(status, std::string(type), std::string(kPolicy), std::move(body));
  reply.policy = serve::Policy::own;
  return reply;
}

}  // namespace

std::string_view mime(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js") return "application/javascript";
  if (ext == "wasm") return "application/wasm";
  if (ext == "png") return "image/png";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

serve::Reply answer(const serve::Request& request, const std::map<std::string, std::string>& files,
                    std::string_view token, std::string_view host) {
  const std::string prefix = "/" + std::string(token) + "/";
  const auto named = request.header("host");
  const auto not_found = [] { return with_policy(serve::status::not_found, "text/plain", ""); };
  if (request.method != "GET" || !named || *named != host || !request.query.empty() ||
      !request.path.starts_with(prefix))
    return not_found();
  const auto file = files.find(request.path.substr(prefix.size()));
  if (file == files.end()) return not_found();
  return with_policy(serve::status::ok, mime(file->first), file->second);
}

}  // namespace preview

namespace {

using Clock = std::chrono::steady_clock;

// How much a preview serves at once, and for how long.
constexpr std::size_t kConnections = 16;
constexpr std::size_t kHeadLimit = 8192;
constexpr std::chrono::seconds kRequestLimit{10};

}  // namespace

struct Previews::Preview {
  std::string owner;
  std::mutex mutex;
  std::condition_variable changed;
  Clock::time_point renewed;
  bool stopping = false;
  bool ended = false;
  std::optional<vok_server::serve::RouteServer> server;
  std::thread watch;

  ~Preview() {
    {
      const std::scoped_lock lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    if (watch.joinable()) watch.join();
  }
  bool renew() {
    const std::scoped_lock lock(mutex);
    if (ended) return false;
    renewed = Clock::now();
    changed.notify_all();
    return true;
  }
  bool has_ended() {
    const std::scoped_lock lock(mutex);
    return ended;
  }
  // Waits for the lease's end (moved on by renewals), the lifetime's or the stop, then ends
  // serving.
  void run(std::chrono::milliseconds lease, Clock::time_point until) {
    std::unique_lock lock(mutex);
    while (!stopping) {
      const auto deadline = std::min(renewed + lease, until);
      if (Clock::now() >= deadline) break;
      changed.wait_until(lock, deadline);
    }
    ended = true;
    std::optional<vok_server::serve::RouteServer> ending = std::move(server);
    server.reset();
    lock.unlock();
    ending.reset();  // waits for the connections under way
  }
};

Previews::Previews(std::chrono::milliseconds lease, std::chrono::milliseconds lifetime)
    : lease_(lease), lifetime_(lifetime) {}

Previews::~Previews() {
  auto map = map_.lock(vok_os::sync::CancelToken::never());
  if (map) (*map)->clear();
}

Result<Value> Previews::start(const std::string& owner, const Directory& revision) {
  auto map = map_.lock(vok_os::sync::CancelToken::never());
  if (!map) return std::unexpected(Error("Game previews are stopping"));
  for (auto it = (*map)->begin(); it != (*map)->end();)
    it = it->second->has_ended() ? (*map)->erase(it) : std::next(it);
  if ((*map)->size() > 3)
    return std::unexpected(Error("Stop another game preview before opening this one"));
  auto files =
      std::make_shared<const std::map<std::string, std::string>>(VOK_TRY(files::web(revision)));

  auto listener = vok_server::serve::Listener::bind("127.0.0.1:0", false, true);
  if (!listener) return std::unexpected(Error(listener.error().message()));
  const std::string host = fmt::format("127.0.0.1:{}", listener->port());
  auto lease_token = token();
  if (!lease_token) return std::unexpected(lease_token.error());
  auto server = vok_server::serve::RouteServer::start(
      std::move(*listener),
      {.answer =
           [files, token = *lease_token, host](const vok_server::serve::Request& request) {
             return preview::answer(request, *files, token, host);
           },
       .connections = kConnections,
       .head_limit = kHeadLimit,
       .request_time_limit = kRequestLimit,
       .head_time_limit = kRequestLimit});
  if (!server) return std::unexpected(Error(server.error().message()));
  auto preview = std::make_shared<Preview>();
  preview->owner = owner;
  preview->renewed = Clock::now();
  preview->server = std::move(*server);
  preview->watch = std::thread([raw = preview.get(), lease = lease_,
                                until = Clock::now() + lifetime_] { raw->run(lease, until); });
  (**map)[*lease_token] = preview;
  return Value{{"lease", *lease_token},
               {"url", fmt::format("http://{}/{}/index.html", host, *lease_token)}};
}

Result<Value> Previews::lease(const std::string& owner, const std::string& token, bool stop) {
  auto map = map_.lock(vok_os::sync::CancelToken::never());
  if (!map) return std::unexpected(Error("Game previews are stopping"));
  auto it = (*map)->find(token);
  if (it == (*map)->end()) return Value{{"playing", false}};
  if (it->second->owner != owner)
    return std::unexpected(Error("This game belongs to another project"));
  if (stop) {
    (*map)->erase(it);
    return Value{{"playing", false}};
  }
  if (!it->second->renew()) return std::unexpected(Error("Game preview ended. Choose Play again"));
  return Value{{"playing", true}};
}

}  // namespace vok_games
