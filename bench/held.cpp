// One message of a chat held on another computer, from the person's "send" to the relayed
// "turn_finished" in this computer's feed, between two hosts each served on loopback by the
// client server (the place holding 200 earlier chats), beside the same message in a chat of
// the place itself:
//
//   served      POST /rpc "send" to this computer's server: the route carries it to the place
//               as "chat_send" (its link, POST /rpc there), the turn runs there with the mock
//               model, its events come back through the place's relay (its event stream) and
//               the time ends at "turn_finished" of the held chat in this computer's feed;
//   in-process  the same "send" called on this computer's host directly;
//   local       "send" in a chat of the place, called on its host directly, to its own
//               "turn_finished": what the message costs without another computer.
//
//   build/default/bench/vok_bench_held
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "conversations.hpp"
#include "vok_client/client.hpp"
#include "vok_host/host.hpp"
#include "vok_host/open.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_server/feed_subscription.hpp"
#include "vok_server/serve/listener.hpp"
#include "vok_server/serve/server.hpp"
#include "vok_server/served_host.hpp"
#include "vok_store/store.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_turn/approval/channel.hpp"

namespace {

namespace fs = std::filesystem;
namespace links = vok_interact::links;
using Json = nlohmann::ordered_json;
constexpr std::string_view kHeldToken = "fedcba9876543210fedcba9876543210";
constexpr int kEarlierChats = 200;

std::shared_ptr<vok_host::Host> open_host_at(const fs::path& root,
                                             std::shared_ptr<const links::Links> followed) {
  vok_interact::interaction::App app("VOK");
  app.builder = vok_sdk::Vok::builder().store_root(root).critic(false);
  auto [approver, rx] = vok_turn::approval::ChannelApprover::channel();
  auto opened = vok_interact::interaction::App::open(std::move(app), {}, approver);
  if (!opened) throw std::runtime_error(opened.error().chain());
  if (followed) opened->interaction.window().links = std::move(followed);
  return vok_host::open_host(std::move(opened->interaction), std::move(rx), {});
}

vok_server::serve::ClientServer serve(const std::shared_ptr<vok_host::Host>& host) {
  auto listener = vok_server::serve::Listener::bind("127.0.0.1:0", false, true);
  if (!listener) throw std::runtime_error("no loopback port");
  vok_server::serve::ServeOptions options;
  options.host = host->served();
  options.check = vok_server::serve::FixedToken{std::string(kHeldToken)};
  auto started = vok_server::serve::ClientServer::start(std::move(*listener), std::move(options));
  if (!started) throw std::runtime_error(started.error().message());
  return std::move(*started);
}

Json owner_call(vok_host::Host& host, std::string_view method, Json params) {
  vok_server::HostCaller caller;
  caller.scope = vok_server::CallerScope::owner;
  auto r = host.call(caller, method, std::move(params), vok_os::sync::CancelToken::never());
  if (!r) throw std::runtime_error(std::string(method) + ": " + r.error().chain());
  return std::move(*r);
}

// Waits on `feed` for "turn_finished" of `session`; false after a minute.
bool finished(vok_server::FeedSubscription& feed, std::string_view session) {
  const auto until = vok_os::sync::Clock::now() + std::chrono::minutes(1);
  while (true) {
    auto next = feed.next(vok_os::sync::CancelToken::never(), until);
    if (next.kind == vok_server::FeedNext::Kind::lagged) continue;
    if (next.kind != vok_server::FeedNext::Kind::event) return false;
    const Json& e = *next.event;
    if (e.value("kind", "") == "turn_finished" && e.value("session", "") == session) return true;
  }
}

struct Places {
  vok_test::TempDir dir;
  std::shared_ptr<vok_host::Host> there;
  std::optional<vok_server::serve::ClientServer> there_server;
  std::shared_ptr<links::Links> followed = std::make_shared<links::Links>();
  std::shared_ptr<vok_host::Host> here;
  std::optional<vok_server::serve::ClientServer> here_server;
  std::optional<vok_client::Client> here_client;
  std::string held;   // the held chat's session
  std::string local;  // a chat of the place's own window

  Places() {
    // Every turn answers at once; the script is long enough for every case of the run.
    std::string script = "[";
    for (int i = 0; i < 20'000; ++i) script += std::string(i ? "," : "") + R"({"content":"Done."})";
    script += "]";
    ::setenv("VOK_PROVIDER", "mock", 1);
    ::setenv("VOK_MOCK_SCRIPT", dir.write("script.json", script).c_str(), 1);
    there = open_host_at(dir / "there", nullptr);
    // The place holds work already: earlier chats with a turn each.
    {
      auto feed = there->subscribe();
      for (int i = 0; i < kEarlierChats; ++i) {
        const Json made = owner_call(*there, "new_session", Json::object());
        owner_call(*there, "send", Json{{"text", "An earlier message " + std::to_string(i)}});
        if (!finished(*feed, made["session"]["id"].get<std::string>()))
          throw std::runtime_error("an earlier turn did not finish");
      }
    }
    there_server.emplace(serve(there));
    followed->set(
        {links::Endpoint{.id = "studio",
                         .address = "http://127.0.0.1:" + std::to_string(there_server->port()),
                         .token = std::string(kHeldToken)}});
    for (int i = 0; i < 1000 && followed->state("studio") != links::State::Ok; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    here = open_host_at(dir / "here", followed);
    here_server.emplace(serve(here));
    here_client.emplace("http://127.0.0.1:" + std::to_string(here_server->port()),
                        std::string(kHeldToken));
    const Json made = owner_call(*here, "new_session", Json{{"place", "studio"}});
    held = made["session"]["id"].get<std::string>();
    local = owner_call(*there, "summary", Json::object())["session"]["id"].get<std::string>();
  }
  ~Places() { followed->set({}); }
};

Places& places() {
  static Places p;
  return p;
}

void BM_HeldMessageServed(benchmark::State& state) {
  Places& p = places();
  auto feed = p.here->subscribe();
  for (auto _ : state) {
    auto sent = p.here_client->call("send", Json{{"text", "Tidy the notes, please"}});
    if (!sent) state.SkipWithError(sent.error().message().c_str());
    if (!finished(*feed, p.held)) state.SkipWithError("no turn_finished here");
  }
}

void BM_HeldMessageInProcess(benchmark::State& state) {
  Places& p = places();
  auto feed = p.here->subscribe();
  for (auto _ : state) {
    owner_call(*p.here, "send", Json{{"text", "Tidy the notes, please"}});
    if (!finished(*feed, p.held)) state.SkipWithError("no turn_finished here");
  }
}

void BM_LocalMessage(benchmark::State& state) {
  Places& p = places();
  auto feed = p.there->subscribe();
  for (auto _ : state) {
    owner_call(*p.there, "send", Json{{"text", "Tidy the notes, please"}});
    if (!finished(*feed, p.local)) state.SkipWithError("no turn_finished there");
  }
}

BENCHMARK(BM_HeldMessageServed)->Name("held/message/served")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeldMessageInProcess)->Name("held/message/in-process")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalMessage)->Name("held/message/local")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
