// The process entry (main.hpp). The modes that need the user-interface host (the desktop
// window with its full composition, the headless server) and those of the runtime client
// (the `token` subcommand, a window onto another runtime) are not in this build yet: they
// answer so, plainly, after the steps they share have run.
#include "vok_desktop/cli/main.hpp"

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "vok_connect/secrets/file_secrets.hpp"
#include "vok_desktop/choice/choice.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/env.hpp"
#include "vok_os/process/login_path.hpp"

namespace vok_desktop::cli {

namespace {

int fail(std::string_view message) {
  fmt::print(stderr, "vok-desktop: {}\n", message);
  return 1;
}

}  // namespace

Environment Environment::current() {
  Environment environment;
  environment.reduzuv_home = vok_os::env::get("VOK_REDUZUV_HOME");
  environment.home = vok_os::dirs::home();
  if (auto data = vok_os::env::get("XDG_DATA_HOME"); data && !data->empty() && data->front() == '/')
    environment.data_home = std::filesystem::path(*data);
  environment.dev_home = vok_os::env::get("VOK_REDUZUV_DEV_HOME").has_value();
  return environment;
}

WindowContext window_context(const Environment& environment) {
  WindowContext context;
  if (environment.dev_home) {
    context.zoom_keys = true;
    return context;
  }
  std::optional<std::filesystem::path> data = environment.data_home;
  if (!data && environment.home) data = *environment.home / ".local" / "share";
  if (!data) return context;
  std::string id;
  for (const unsigned char c : kPageDataId) id += fmt::format("{:02x}", c);
  context.data_dir = *data / "vok-desktop" / "webview" / id;
  return context;
}

std::filesystem::path store_folder(const Options& options, const Environment& environment) {
  if (options.store) return std::filesystem::path(*options.store);
  if (environment.reduzuv_home) return std::filesystem::path(*environment.reduzuv_home);
  const std::string_view name = environment.computer_build ? kComputerStoreName : kStoreName;
  if (environment.home) return *environment.home / name;
  return std::filesystem::path(kStoreName);
}

int main(int argc, char** argv) {
  // First, while this is the only thread: a program started from the desktop gets the PATH
  // of the person's login shell (only when TERM is unset).
  vok_os::process::login_path();

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = parse(args);
  if (!parsed) return fail(parsed.error().chain());
  if (std::holds_alternative<Help>(*parsed)) {
    fmt::print("{}", kUsage);
    return 0;
  }
  if (std::holds_alternative<Version>(*parsed)) {
    fmt::print("{}\n", kVersionLine);
    return 0;
  }
  const Options& options = std::get<Options>(*parsed);
  const Environment environment = Environment::current();
  const std::filesystem::path store = store_folder(options, environment);

  if (options.token_words) return fail("the token subcommand is not available yet");
  const bool window = !options.serve;
  if (window && options.connect) return fail("a window onto another runtime is not available yet");

  const auto choice = choice::Choice::load(store);
  if (options.model) {
    if (auto saved = choice->set(*options.model); !saved) return fail(saved.error().chain());
  }

  std::shared_ptr<vok_connect::secrets::FileSecrets> secrets;
  if (options.tokens) {
    auto opened = vok_connect::secrets::FileSecrets::in_store(store);
    if (!opened) return fail(opened.error().message());
    secrets = std::move(*opened);
  }

  return fail(
      fmt::format("opening {}: {} is not available yet: this build has no user-interface "
                  "host",
                  store.string(), window ? "the desktop window" : "the headless server"));
}

}  // namespace vok_desktop::cli
