// The second process of the tests that share one token file between processes. Commands:
//   serve <store>            serves the token file on 127.0.0.1:0 over a fake host; prints
//                            "port <n>", then runs until its input closes
//   create <store> <prefix> <n>  makes n saved tokens "<prefix>-<i>", then prints "done"
//   stop-signal              prints "waiting", waits for SIGTERM or SIGINT, prints "stopped"
#include <cstdio>
#include <iostream>
#include <string>

#include "fake_host.hpp"
#include "vok_server/serve/server.hpp"
#include "vok_server/serve/stop_signal.hpp"

int main(int argc, char** argv) {
  using namespace vok_server;
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "serve" && argc == 3) {
    auto tokens = access::Tokens::in_store(argv[2]);
    auto listener = serve::Listener::bind("127.0.0.1:0", true, true);
    if (!listener) return 2;
    auto host = std::make_shared<testing::FakeHost>();
    serve::ServeOptions options;
    options.host = host->served();
    options.check = tokens;
    auto server = serve::ClientServer::start(std::move(*listener), std::move(options));
    if (!server) return 3;
    std::cout << "port " << server->port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "emit") host->emit({{"kind", "x"}});
    }
    return 0;
  }
  if (command == "create" && argc == 5) {
    const auto tokens = access::Tokens::in_store(argv[2]);
    const int n = std::stoi(argv[4]);
    for (int i = 0; i < n; ++i)
      if (!tokens.create(std::string(argv[3]) + "-" + std::to_string(i))) return 4;
    std::cout << "done" << std::endl;
    return 0;
  }
  if (command == "stop-signal") {
    serve::watch_stop_signals();
    std::cout << "waiting" << std::endl;
    const auto how = serve::wait_for_stop_signal(vok_os::sync::CancelToken::never());
    std::cout << (how == serve::StopWait::signalled ? "stopped" : "cancelled") << std::endl;
    return 0;
  }
  return 1;
}
