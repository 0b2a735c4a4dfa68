// The program's host composed as the window composes it (computer use and the person's other
// computers among it), served at an address instead of shown: the tests that drive computer use
// or add other computers reach the window's services over "/rpc" as the served program's tests
// reach the rest. Only the window uses the computer and adds other computers; a served
// vok-desktop does neither. The server build it installs on another computer is the
// vok-desktop beside it, as the window's is the program itself; `VOK_SSH_CONFIG` is the ssh
// configuration of every ssh command, as for the program.
//
// Arguments: --serve ADDRESS --store FOLDER. It takes the computer tool's roles as the program
// does (the agent cursor overlay is this executable started again), prints the served address
// and ends after a stop's grace period as `--serve` does. A failure: "vok-desktop: {error}" on
// standard error and status 1.
//
// `VOK_WINDOW_COMPUTERS`: computers the composition names itself, one a line, "NAME ADDRESS
// TOKEN" (a token saved there), kept as address computers at the start.
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "drovik_macos/system/roles.hpp"
#include "vok_connect/secrets/file_secrets.hpp"
#include "vok_connect/secrets/keychain.hpp"
#include "vok_desktop/choice/choice.hpp"
#include "vok_desktop/compose/compose.hpp"
#include "vok_desktop/computers/computers.hpp"
#include "vok_desktop/computers/contract.hpp"
#include "vok_desktop/ui/serve.hpp"
#include "vok_desktop/ui/serve_settings.hpp"
#include "vok_os/env.hpp"
#include "vok_runtime/cancel/stopping.hpp"

namespace {

int fail(std::string_view message) {
  fmt::print(stderr, "vok-desktop: {}\n", message);
  return 1;
}

std::vector<std::tuple<std::string, std::string, std::string>> given_computers() {
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  std::istringstream lines(vok_os::env::get("VOK_WINDOW_COMPUTERS").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name, address, token;
    if (words >> name >> address >> token) out.emplace_back(name, address, token);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto role = drovik_macos::system::roles::enter()) return *role;
  std::string address;
  std::filesystem::path store;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--serve")
      address = argv[i + 1];
    else if (name == "--store")
      store = argv[i + 1];
    else
      return fail(fmt::format("unknown argument {}", name));
  }
  if (address.empty() || store.empty()) return fail("usage: --serve ADDRESS --store FOLDER");

  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The window's store of secrets: items of the desktop's Secret Service where one answers,
  // else the store's sealed file.
  std::shared_ptr<vok_connect::secrets::Secrets> secrets;
  if (auto opened = vok_connect::secrets::desktop_store(
          store, vok_os::env::get(vok_connect::secrets::kKeyVariable)))
    secrets = std::move(*opened);
  vok_desktop::compose::Inputs inputs;
  inputs.store = store;
  inputs.choice = vok_desktop::choice::Choice::load(store);
  inputs.secrets = std::move(secrets);
  inputs.window = true;
  if (!ec) {
    inputs.program_folder = program.parent_path();
    if (inputs.secrets) {
      const auto config = vok_os::env::get("VOK_SSH_CONFIG");
      inputs.computers = std::make_shared<const vok_desktop::computers::ComputerSetup>(
          vok_desktop::computers::ComputerSetup{
              .ssh_config = config && !config->empty()
                                ? std::optional<std::filesystem::path>(*config)
                                : std::nullopt,
              .contract = std::make_shared<const vok_desktop::computers::Contract>(),
              .build =
                  vok_desktop::computers::build_for(store, program.parent_path() / "vok-desktop"),
              .secrets = inputs.secrets,
              .given = given_computers(),
          });
    }
  }
  auto composed = vok_desktop::compose::compose(std::move(inputs));
  if (!composed) return fail(composed.error().chain());
  vok_desktop::ui::ServeSettings settings;
  settings.address = address;
  settings.grace = vok_runtime::cancel::stop_grace_from(vok_os::env::Vars::process());
  auto served = vok_desktop::ui::serve(std::move(*composed), std::move(settings));
  if (!served) return fail(served.error().chain());
  return 0;
}
