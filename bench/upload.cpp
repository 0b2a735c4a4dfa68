// Uploads: a folder of 2,000 files, 200 MB in all, sent as the page sends it (each file in
// pieces, at most 2 MiB and 200 pieces a call, Base64 in JSON) and made a new project, beside
// `cp -r` of the same folder, in the same run:
//
//   served      "upload_project_parts" calls and "upload_project_finish", POST /rpc to the
//               client server over the host;
//   in-process  the same calls through Host::call;
//   cp          `cp -r` of the folder.
//
// The Time column (wall clock per whole folder); the figure is the served time over the cp
// time.
//
//   build/default/bench/vok_bench_upload
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "loopback.hpp"
#include "vok_host/host.hpp"
#include "vok_host/open.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_net/base64.hpp"
#include "vok_server/serve/server.hpp"
#include "vok_server/served_host.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_turn/approval/channel.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
// The server is started with this token and rpc() sends it in its header, so both must use the
// same constant.
constexpr std::string_view kBenchToken = "0123456789abcdef0123456789abcdef";
constexpr std::size_t kFiles = 2000;
constexpr std::size_t kFileBytes = 100'000;
// Counts raw bytes, before Base64 adds about a third. With files of 100,000 bytes this limit is
// what ends a call: at most 22 pieces fit into one, far below kCallPieces. The 200 MB make 96
// calls.
constexpr std::size_t kCallBytes = 2 * 1024 * 1024;
constexpr std::size_t kCallPieces = 200;

// root comes before folder because folder's initialiser reads it. The server is declared after the
// host it serves.
struct Site {
  vok_test::TempDir root;
  fs::path folder = root.path() / "folder";
  std::shared_ptr<vok_host::Host> host;
  std::optional<vok_server::serve::ClientServer> server;
  std::vector<std::string> bodies;  // the parts calls' params, made once

  Site() {
    ::setenv("VOK_PROVIDER", "mock", 1);
    ::setenv("VOK_MOCK_SCRIPT", root.write("script.json", "[]").c_str(), 1);
    // 131 is odd, so every run of 256 bytes holds each byte value once (0, 131, 6 and so on). All
    // files share this content.
    std::string bytes(kFileBytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) & 0xff);
    for (std::size_t f = 0; f < kFiles; ++f) {
      // Spreads the files over 20 folders of 100 each: file 45 becomes d5/f45.
      const fs::path at = folder / ("d" + std::to_string(f % 20)) / ("f" + std::to_string(f));
      fs::create_directories(at.parent_path());
      std::ofstream(at, std::ios::binary) << bytes;
    }
    // The calls: pieces of at most what a call carries, as the page cuts them.
    Json pieces = Json::array();
    std::size_t in_call = 0;
    // The iteration order is unspecified. Each piece carries its path and offset, so the calls do
    // not rely on it.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string data((std::istreambuf_iterator<char>(in)), {});
      const std::string path = fs::relative(entry.path(), folder).string();
      for (std::size_t at = 0; at < data.size();) {
        // Checked before cutting, so there is always room for at least one byte below and the loop
        // moves on.
        if (pieces.size() == kCallPieces || in_call == kCallBytes) {
          bodies.push_back(pieces.dump());
          pieces = Json::array();
          in_call = 0;
        }
        // After 20 files a call holds 2,000,000 bytes and has 97,152 left. The next file gives a
        // piece of that size, and its last 2,848 bytes open the next call at offset 97152.
        const std::size_t n = std::min(data.size() - at, kCallBytes - in_call);
        pieces.push_back(
            {{"path", path}, {"offset", at}, {"data", vok_net::base64(data.substr(at, n))}});
        in_call += n;
        at += n;
      }
    }
    // The last call is usually not full, so the loop has not stored it yet.
    if (!pieces.empty()) bodies.push_back(pieces.dump());

    vok_interact::interaction::App app("VOK");
    app.builder = vok_sdk::Vok::builder().store_root(root.path() / "store").critic(false);
    auto [approver, rx] = vok_turn::approval::ChannelApprover::channel();
    auto opened = vok_interact::interaction::App::open(std::move(app), {}, approver);
    if (!opened) throw std::runtime_error(opened.error().chain());
    // The host gets the receiving end of the approval channel whose sending end went to the app
    // above.
    host = vok_host::open_host(std::move(opened->interaction), std::move(rx));
    server.emplace(vok_bench::serve_loopback(
        host->served(), vok_server::serve::FixedToken{std::string(kBenchToken)}));
  }
};

// Built on the first call, which each benchmark makes before its loop. The object is never
// deleted, so host and server are not torn down at exit.
Site& site() {
  static Site* made = new Site();
  return *made;
}

// One "/rpc" call over a connection of its own; the answer's body.
std::string rpc(std::uint16_t port, const std::string& method, const std::string& params) {
  // params goes in unescaped and must already be JSON text.
  const std::string body = R"({"method":")" + method + R"(","params":)" + params + "}";
  const std::string request =
      "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nx-vok-token: " + std::string(kBenchToken) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  const int fd = vok_bench::connect_loopback(port);
  if (fd < 0) throw std::runtime_error("no connection");
  // send() may take only part of the request, so the loop goes on from what was sent. MSG_NOSIGNAL
  // turns a closed connection into an error return instead of a signal that would end the process.
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char chunk[65536];
  // Reads until the server closes the connection, which the "Connection: close" header asks for.
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
    answer.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  const auto head = answer.find("\r\n\r\n");
  if (head == std::string::npos || answer.find("\"ok\":true") == std::string::npos)
    throw std::runtime_error("the call failed: " + answer.substr(0, 300));
  return answer.substr(head + 4);
}

Json in_process(Site& s, std::string_view method, Json params) {
  auto answer = s.host->call(vok_server::HostCaller::window_page("main"), method, std::move(params),
                             vok_os::sync::CancelToken::never());
  if (!answer) throw std::runtime_error(answer.error().chain());
  return *answer;
}

void BM_UploadFolderServed(benchmark::State& state) {
  Site& s = site();
  int run = 0;
  for (auto _ : state) {
    // The quotes belong to the value, since the id is pasted into JSON text. The counter gives
    // each iteration its own upload.
    const std::string id = "\"bench-served-" + std::to_string(run++) + "\"";
    for (const std::string& parts : s.bodies)
      rpc(s.server->port(), "upload_project_parts",
          R"({"upload":)" + id + R"(,"parts":)" + parts + "}");
    rpc(s.server->port(), "upload_project_finish", R"({"upload":)" + id + R"(,"name":"Folder"})");
  }
}
// Wall time, because the server's work would not show in this thread's CPU time. The count is
// fixed at two whole folders.
BENCHMARK(BM_UploadFolderServed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_UploadFolderInProcess(benchmark::State& state) {
  Site& s = site();
  int run = 0;
  for (auto _ : state) {
    const std::string id = "bench-local-" + std::to_string(run++);
    // Parsing the prepared text happens inside the loop and is part of this figure.
    for (const std::string& parts : s.bodies)
      in_process(s, "upload_project_parts", Json{{"upload", id}, {"parts", Json::parse(parts)}});
    in_process(s, "upload_project_finish", Json{{"upload", id}, {"name", "Folder"}});
  }
}
BENCHMARK(BM_UploadFolderInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_CopyFolder(benchmark::State& state) {
  Site& s = site();
  int run = 0;
  for (auto _ : state) {
    // A new target each time: given an existing folder, cp -r would copy into it as a subfolder.
    const fs::path to = s.root.path() / ("copy-" + std::to_string(run++));
    const std::string command = "cp -r '" + s.folder.string() + "' '" + to.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cp failed");
  }
}
BENCHMARK(BM_CopyFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
