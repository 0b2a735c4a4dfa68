// Stand-ins for the code-run tool's tests: a runtime over any interpreter (no set-up), a fake
// sandbox program that starts the command it was given without any confinement (for the
// tool's own logic on computers without bubblewrap), a run context on a project folder, and
// a wait for a file to appear that wakes on the file system's own notice.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vok_exec/exec.hpp"
#include "vok_exec/runtime.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/blob_resolver.hpp"
#include "vok_tools/run_ctx.hpp"

namespace vok_exec::testing {

class Interp final : public Runtime {
 public:
  Interp(std::string name, std::filesystem::path program, std::vector<std::string> args,
         std::string file, std::vector<std::pair<std::filesystem::path, std::string>> seeds = {})
      : name_(std::move(name)),
        launch_{.program = std::move(program),
                .args = std::move(args),
                .env = {},
                .readable = {},
                .seeds = std::move(seeds),
                .file = std::move(file)} {}
  static std::shared_ptr<Interp> sh() {
    return std::make_shared<Interp>("sh", "/bin/sh", std::vector<std::string>{}, "main.sh");
  }
  static std::shared_ptr<Interp> python() {
    return std::make_shared<Interp>("python", "/usr/bin/python3",
                                    std::vector<std::string>{"-I", "-B", "-s"}, "main.py");
  }

  std::optional<std::string> unavailable;

  std::string name() const override { return name_; }
  std::string says() const override { return "the " + name_ + " interpreter"; }
  std::optional<std::string> available() const override { return unavailable; }
  Result<Launch> ready(const vok_os::sync::CancelToken&) override {
    if (unavailable) return std::unexpected(ExecError::setup(*unavailable));
    return launch_;
  }
  std::vector<Skill> skills() const override { return {{name_ + "-skill", "about " + name_}}; }

 private:
  std::string name_;
  Launch launch_;
};

// A sandbox program that drops everything up to its first "--" and runs the rest: the
// command under prlimit, unconfined.
inline Sandbox fake_sandbox(const vok_test::TempDir& dir) {
  auto program =
      dir.write("fake-bwrap",
                "#!/bin/sh\nwhile [ \"$1\" != -- ]; do shift; done\nshift\nexec \"$@\"\n", 0755);
  return Sandbox{.program = program, .kind = Sandbox::Kind::bubblewrap, .pids_cgroups = {}};
}

struct NoBlobs final : vok_tools::BlobResolver {
  std::optional<std::filesystem::path> path(std::string_view) const override {
    return std::nullopt;
  }
  vok_tools::Result<std::string> read(std::string_view id) const override {
    return std::unexpected(vok_tools::AdapterError::ArtifactNotFound{std::string(id)});
  }
};

inline vok_tools::RunCtx ctx_on(const std::filesystem::path& project) {
  static const NoBlobs blobs;
  return vok_tools::RunCtx(blobs).with_workspace(project);
}

// Waits until `path` exists, woken by inotify on its folder; false at the deadline.
inline bool await_file(const std::filesystem::path& path, std::chrono::milliseconds within) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return false;
  ::inotify_add_watch(fd, path.parent_path().c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  const auto deadline = std::chrono::steady_clock::now() + within;
  bool found = false;
  while (!(found = std::filesystem::exists(path))) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char buf[4096];
      (void)::read(fd, buf, sizeof buf);
    }
  }
  ::close(fd);
  return found;
}

inline std::size_t entries(const std::filesystem::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

}  // namespace vok_exec::testing
