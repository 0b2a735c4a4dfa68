// A program of the benchmarks served on loopback: `program --serve 127.0.0.1:0 --store <store>`
// started with exactly the environment `env`, its address line read from its standard output,
// and a client of it. Its standard output stays open, so that a later line never meets a
// closed pipe; the caller stops the program (SIGTERM to `pid`, then waitpid).
#pragma once

#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "vok_client/client.hpp"

namespace bench_served {

// The client of the started program; aborts when it does not start or prints no address.
inline std::unique_ptr<vok_client::Client> serve_on_loopback(const std::filesystem::path& program,
                                                             std::vector<std::string> env,
                                                             const std::filesystem::path& store,
                                                             pid_t& pid) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, out[1], 1);
  posix_spawn_file_actions_addclose(&files, out[0]);
  std::vector<std::string> args{program.string(), "--serve", "127.0.0.1:0", "--store",
                                store.string()};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&files);
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"((http://127\.0\.0\.1:\d+)/\?token=(\w+))")))
    std::abort();
  return std::make_unique<vok_client::Client>(m[1].str(), m[2].str());
}

}  // namespace bench_served
