// A client server on 127.0.0.1:0 (or a Unix socket) over the fake host, for one test.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "../fake_host.hpp"
#include "client.hpp"
#include "vok_server/page_assets.hpp"
#include "vok_server/serve/server.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_server::testing {

inline constexpr std::string_view kFixedToken = "0123456789abcdef0123456789abcdef";

// Three files: the page, a frame asset and a WebAssembly worker, borrowed as built-in files are.
class FakeAssets : public PageAssets {
 public:
  std::optional<PageAsset> get(std::string_view path) const override {
    using std::literals::string_view_literals::operator""sv;
    if (path == "/" || path == "/index.html") return PageAsset{"<!doctype html>"sv, "text/html"};
    if (path == "/frame.html") return PageAsset{"<p>frame</p>"sv, "text/html"};
    if (path == "/worker.js") return PageAsset{"onmessage=0"sv, "text/javascript"};
    // Larger than a socket takes while its reader does not read.
    if (path == "/big.js") return PageAsset{std::string(16u << 20, ' '), "text/javascript"};
    // Borrowed, and larger than one send takes: a piece lost or sent twice shows.
    if (path == "/numbers.js") return PageAsset{std::string_view(numbers()), "text/javascript"};
    return std::nullopt;
  }
  bool is_frame_asset(std::string_view path) const override { return path == "/frame.html"; }
  // "0 1 2 ..." to a little over 4 MiB, built once.
  static const std::string& numbers() {
    static const std::string text = [] {
      std::string out;
      for (int i = 0; out.size() < (4u << 20); ++i) out += std::to_string(i) + ' ';
      return out;
    }();
    return text;
  }
  bool is_wasm_worker(std::string_view path) const override { return path == "/worker.js"; }
  std::string title() const override { return "VOK"; }
};

enum class Mode { fixed_token, token_file };

struct TestServer {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  vok_test::TempDir dir;
  std::optional<access::Tokens> tokens;
  std::optional<serve::ClientServer> server;

  std::uint16_t port() const { return server->port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::string host_header() const { return "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n"; }
  std::string url(std::string_view path) const { return base() + std::string(path); }

  // A lasting owner token (the token command's saved token).
  std::string saved_token(std::string name = "Desk") {
    auto t = tokens->create(name);
    EXPECT_TRUE(t);
    return t ? *t : std::string();
  }
  // A session credential of a paired device of `scope`.
  std::string session_token(
      access::CredentialScope scope = access::CredentialScope::external_client,
      std::string label = "Phone") {
    auto code = tokens->pair_code_with_scope("Desk", std::chrono::minutes(10),
                                             std::chrono::hours(24), std::nullopt, scope);
    EXPECT_TRUE(code);
    auto session = tokens->redeem_as_scope(*code, label, scope);
    EXPECT_TRUE(session && *session);
    return session && *session ? (*session)->token : std::string();
  }

  // One raw exchange: the bytes sent, everything the server wrote until it closed.
  std::string exchange(std::string_view request) {
    RawSocket s = RawSocket::tcp(port());
    s.send(request);
    return s.read_all();
  }
};

struct ServerSetup {
  Mode mode = Mode::fixed_token;
  bool client_listener = false;
  bool assets = false;
  std::function<void(serve::ServeOptions&)> options;
};

inline std::unique_ptr<TestServer> start_server(ServerSetup setup = {}) {
  auto t = std::make_unique<TestServer>();
  const bool file = setup.mode == Mode::token_file;
  if (file) t->tokens = access::Tokens::in_store(t->dir.path());
  auto listener = serve::Listener::bind("127.0.0.1:0", file, true);
  EXPECT_TRUE(listener) << (listener ? "" : listener.error().message());
  serve::ServeOptions options;
  options.host = t->host->served();
  if (setup.assets) options.assets = std::make_shared<FakeAssets>();
  if (file) {
    options.check = *t->tokens;
  } else {
    options.check = serve::FixedToken{std::string(kFixedToken)};
  }
  options.client_listener = setup.client_listener;
  if (setup.options) setup.options(options);
  auto server = serve::ClientServer::start(std::move(*listener), std::move(options));
  EXPECT_TRUE(server) << (server ? "" : server.error().message());
  t->server.emplace(std::move(*server));
  return t;
}

}  // namespace vok_server::testing
