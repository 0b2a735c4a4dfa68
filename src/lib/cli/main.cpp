// The process entry (main.hpp). The `token` subcommand runs before anything is composed; in
// window mode the remembered or given remote runtime (`--connect`, `--local`) is chosen next,
// and a window onto it runs instead of this computer's runtime.
#include "vok_desktop/cli/main.hpp"

#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "drovik_macos/system/roles.hpp"
#include "vok_connect/secrets/file_secrets.hpp"
#include "vok_connect/secrets/keychain.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_desktop/choice/choice.hpp"
#include "vok_desktop/cli/idle_trim.hpp"
#include "vok_desktop/cli/token_command.hpp"
#include "vok_desktop/compose/compose.hpp"
#include "vok_desktop/computers/computers.hpp"
#include "vok_desktop/hosted/pairing.hpp"
#include "vok_desktop/hosted/served_door.hpp"
#include "vok_desktop/remote/connection.hpp"
#include "vok_desktop/remote/window.hpp"
#include "vok_desktop/ui/first_window.hpp"
#include "vok_desktop/ui/run.hpp"
#include "vok_desktop/ui/serve.hpp"
#include "vok_desktop/ui/serve_settings.hpp"
#include "vok_desktop/ui/vok_ui.hpp"
#include "vok_host/setup.hpp"
#include "vok_mobile/account_pairing.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/env.hpp"
#include "vok_os/log.hpp"
#include "vok_os/process/heap.hpp"
#include "vok_os/process/login_path.hpp"
#include "vok_runtime/cancel/stopping.hpp"

namespace vok_desktop::cli {

namespace {

int fail(std::string_view message) {
  fmt::print(stderr, "vok-desktop: {}\n", message);
  return 1;
}

}  // namespace

Environment Environment::current() {
  Environment environment;
  // The store folder is the variable's bytes as they are, text or not: a folder the person named
  // is never swapped for the home store. The development home counts by its presence alone.
  if (const char* home = std::getenv("VOK_REDUZUV_HOME")) environment.reduzuv_home = home;
  environment.home = vok_os::dirs::home();
  if (auto data = vok_os::env::get("XDG_DATA_HOME"); data && !data->empty() && data->front() == '/')
    environment.data_home = std::filesystem::path(*data);
  environment.dev_home = std::getenv("VOK_REDUZUV_DEV_HOME") != nullptr;
  if (auto entry = vok_os::env::get("VOK_ENTRY_URL"); entry && vok_core::text::valid_utf8(*entry)) {
    const auto trimmed = vok_core::text::trim_white_space(*entry);
    if (!trimmed.empty()) environment.entry_url = std::string(trimmed);
  }
  environment.stop_grace = vok_runtime::cancel::stop_grace_from(vok_os::env::Vars::process());
  if (auto config = vok_os::env::get("VOK_SSH_CONFIG"); config && !config->empty())
    environment.ssh_config = std::filesystem::path(*config);
  environment.development = assets::DevelopmentFolders::from_environment();
  std::error_code ec;
  if (auto program = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) {
    environment.program_folder = program.parent_path();
    environment.program = program;
    environment.computer_build = computers::installed_here(program);
  }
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

namespace {

// Before anything is read: no other process of the same user may read this one's memory or
// its /proc entries (its environment holds the model keys). The programs it starts are
// dumpable again after their exec.
// Before any other thread: malloc keeps one arena. By default every thread that allocates
// gets an arena of its own (up to eight a core), and what one thread freed stays in its
// arena for it alone: after 5,000 chats and 10,000 turns a served program held some 8 MB
// free across six arenas. With a second arena the threads that took it under load held
// 2-3 MB there in free pieces between the events the feed keeps, which no trim gives back
// (bench/serve_memory.py --load). The program's threads mostly wait; one arena with malloc's
// per-thread caches serves them at the same cost a turn (bench/serve_costs.py). The memory a
// request frees is held for the next one while the program works (a design edit no longer
// faults in its journal's pages again on every edit) and handed back at rest by the idle trim.
void guard_process() {
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  (void)::mallopt(M_ARENA_MAX, 1);
  (void)vok_os::process::hold_heap_for_work();
}

// The `token` subcommand over the store's "access.json": its output, and its note on standard
// error. Its words take no `--store`, so a store folder named by VOK_REDUZUV_HOME is easily
// not the one the person had in mind: each error it reports is followed by a line that says
// where its store came from (`from_variable`), its own text left as it is.
int run_token_command(const std::filesystem::path& store, const std::vector<std::string>& words,
                      bool from_variable) {
  const auto origin = [&] {
    if (from_variable)
      fmt::print(stderr, "vok-desktop: the store folder is {}, from VOK_REDUZUV_HOME\n",
                 store.string());
  };
  const auto outcome = token_command(store, words, vok_os::env::get("VOK_PUBLIC_URL"));
  if (!outcome) {
    const int status = fail(outcome.error().chain());
    origin();
    return status;
  }
  if (outcome->note) {
    fmt::print(stderr, "vok-desktop: {}\n", *outcome->note);
    origin();
  }
  fmt::print("{}\n", outcome->text);
  return outcome->failed ? 1 : 0;
}

// The window lives in its own program beside this one (the display stack is loaded only
// where it is used): it starts in this process's place with the same arguments. Returns only
// when it cannot.
int start_window_program(const Environment& environment, int argc, char** argv) {
  if (environment.program_folder) {
    const std::string windowed = (*environment.program_folder / ui::kWindowProgram).string();
    if (::access(windowed.c_str(), X_OK) == 0) {
      std::vector<char*> arguments(argv, argv + argc);
      arguments.push_back(nullptr);
      arguments[0] = const_cast<char*>(windowed.c_str());
      ::execv(windowed.c_str(), arguments.data());
      return fail(fmt::format("{}: {}", windowed, std::strerror(errno)));
    }
  }
  return fail(ui::kNoWindow);
}

// The saved secrets of a store that could not be opened, for the window's choice of runtime:
// every read and write fails with the opening's error, so a remembered address reads as having
// no token, `--local` still forgets it, and a given connection fails where it saves its token.
class Unopened final : public vok_connect::secrets::Secrets {
 public:
  explicit Unopened(vok_connect::ConnectError error) : error_(std::move(error)) {}
  vok_connect::ConnectResult<std::optional<std::string>> get(std::string_view) override {
    return std::unexpected(error_);
  }
  vok_connect::ConnectResult<void> set(std::string_view, std::string_view) override {
    return std::unexpected(error_);
  }
  vok_connect::ConnectResult<void> remove(std::string_view) override {
    return std::unexpected(error_);
  }

 private:
  vok_connect::ConnectError error_;
};

// The saved secrets of a server with device tokens: the store's sealed file, its key in the
// desktop's Secret Service where one answers (else in the store's key file). Otherwise the
// desktop's store: each value an item of the Secret Service where one answers (an earlier
// sealed file's values moved there first), else that file.
vok_connect::ConnectResult<std::shared_ptr<vok_connect::secrets::Secrets>> open_secrets(
    const std::filesystem::path& store, const Options& options) {
  namespace secrets = vok_connect::secrets;
  auto key_text = vok_os::env::get(secrets::kKeyVariable);
  if (!options.tokens) return secrets::desktop_store(store, std::move(key_text));
  auto file = secrets::FileSecrets::in_store(store, std::move(key_text), secrets::KeyHome::desktop);
  if (!file) return std::unexpected(std::move(file).error());
  return std::shared_ptr<secrets::Secrets>(std::move(*file));
}

// Window mode, before anything else is composed: a remembered or given runtime of another
// computer makes the window a thin client of it, and nothing of this computer starts. The
// window's exit code then; none for this computer's runtime.
std::optional<int> run_on_other_runtime(vok_connect::secrets::Secrets& secrets,
                                        const std::filesystem::path& store, const Options& options,
                                        const Environment& environment,
                                        std::shared_ptr<const ui::FirstWindow> first) {
  remote::TargetInputs inputs{
      .connect = options.connect, .token = options.token, .local = options.local};
  if (auto token = vok_os::env::get("VOK_TOKEN"); token && vok_core::text::valid_utf8(*token))
    inputs.env_token = *token;
  if (environment.home)
    inputs.default_store =
        *environment.home / (environment.computer_build ? kComputerStoreName : kStoreName);
  auto bound = remote::target(secrets, store, inputs, [](const std::string& warning) {
    fmt::print(stderr, "{}\n", warning);
  });
  if (!bound) return fail(bound.error().chain());
  if (!*bound) return std::nullopt;
  fmt::print(stderr,
             "vok-desktop: the window opens on {} (`--local` for this computer's runtime)\n",
             (*bound)->url);
  return ui::run_remote_window(ui::RemoteWindow{
      .address = (*bound)->url,
      .token = (*bound)->token,
      .product_name = "VOK",
      .data_dir = window_context(environment).data_dir,
      .ambient = true,
      .first_window = std::move(first),
  });
}

// The person's other computers, set up and reached from the window (a served runtime adds
// none), not from the server build installed on another computer for this one.
std::optional<computers::ComputerSetup> computers_setup_of(
    const std::filesystem::path& store, const Environment& environment,
    const std::shared_ptr<vok_connect::secrets::Secrets>& secrets, bool window) {
  if (!window || !secrets || !environment.program || environment.computer_build)
    return std::nullopt;
  return computers::ComputerSetup{
      .ssh_config = environment.ssh_config,
      .contract = std::make_shared<const computers::Contract>(),
      .build = computers::build_for(store, *environment.program),
      .secrets = secrets,
      .given = {},
  };
}

// The start request: the given model and project, else the remembered ones.
vok_interact::interaction::Start start_request(const Options& options,
                                               const choice::Choice& choice) {
  vok_interact::interaction::Start start;
  start.model = options.model ? options.model : choice.get();
  start.project = options.project ? options.project : choice.project();
  start.resume_latest = options.resume;
  return start;
}

// What opening and serving take beside the composition: the notifications' wait, the device
// tokens and page entry of `--tokens`, and the hosted account pairing. Fails only on a pairing
// that cannot be made.
DesktopResult<void> hand_over(ui::OpeningParts& opening, const std::filesystem::path& store,
                              const Options& options, const Environment& environment,
                              const std::optional<hosted::Pairing>& hosted_pairing) {
  if (options.tokens) {
    opening.access(store / "access.json");
    if (environment.entry_url) opening.entry(*environment.entry_url);
  }
  if (hosted_pairing) {
    auto pairing = vok_mobile::account_pairing(
        hosted_pairing->route_id, hosted_pairing->owner_subject, hosted_pairing->verifier);
    if (!pairing) return std::unexpected(DesktopError(pairing.error().message()));
    opening.account_pairing(std::move(*pairing));
  }
  return {};
}

// The assembled program in the window, or served at `--serve`'s address.
int run_or_serve(ui::VokUi assembled, const Options& options, const Environment& environment,
                 std::shared_ptr<remote::Visitor> visitor, std::shared_ptr<hosted::ServedDoor> door,
                 std::shared_ptr<const ui::FirstWindow> first) {
  const ui::OpenOptions open{.development = environment.development};
  if (!options.serve) {
    const WindowContext context = window_context(environment);
    return ui::run_window(std::move(assembled), ui::RunOptions{
                                                    .data_dir = context.data_dir,
                                                    .zoom_keys = context.zoom_keys,
                                                    .grace = environment.stop_grace,
                                                    .open = open,
                                                    .visitor = std::move(visitor),
                                                    .first_window = std::move(first),
                                                });
  }
  auto served = ui::serve(std::move(assembled), ui::ServeSettings{
                                                    .address = *options.serve,
                                                    .grace = environment.stop_grace,
                                                    .open = open,
                                                    .door = std::move(door),
                                                });
  if (!served) return fail(served.error().chain());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  guard_process();
  // The program started again as the permission prompt helper or the permission guide window
  // (or, for a session with the overlay on, the agent cursor overlay): that role is its whole
  // life. From here on the computer tool may start this program in those roles.
  if (const auto role = drovik_macos::system::roles::enter()) return *role;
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

  // The hosted account pairing, before anything else runs (the token subcommand included,
  // which never counts as serving): all four settings or none, and only for a server that
  // keeps device tokens.
  auto hosted_pairing = hosted::Pairing::from_environment();
  if (!hosted_pairing) return fail(hosted_pairing.error().chain());
  if (*hosted_pairing && (!options.serve || !options.tokens || options.token_words))
    return fail("hosted account pairing requires --serve ADDR --tokens");
  const std::filesystem::path store = store_folder(options, environment);

  if (options.token_words)
    return run_token_command(store, *options.token_words,
                             !options.store && environment.reduzuv_home.has_value());
  const bool window = !options.serve;
  if (window && !ui::window_built()) return start_window_program(environment, argc, argv);
  // One window program a store: a later launch brings the first one's window forward and ends.
  std::shared_ptr<const ui::FirstWindow> first;
  if (window) {
    auto claimed = ui::FirstWindow::claim(store);
    if (!claimed) return fail(claimed.error().chain());
    if (std::holds_alternative<ui::FirstWindow::Forwarded>(*claimed)) return 0;
    first = std::get<std::shared_ptr<ui::FirstWindow>>(std::move(*claimed));
  }

  // The remembered choice, with `--model` checked and saved. A server takes it before the
  // secrets, so that a wrong model fails with nothing of the secret store made; a window first
  // asks whether it opens on another runtime (which needs the secrets and takes no choice).
  std::shared_ptr<choice::Choice> choice;
  const auto take_choice = [&]() -> DesktopResult<void> {
    choice = choice::Choice::load(store);
    if (options.model) return choice->set(*options.model);
    return {};
  };
  if (!window)
    if (auto taken = take_choice(); !taken) return fail(taken.error().chain());

  // The saved secrets. Serving with saved tokens needs them; otherwise a store that cannot be
  // opened leaves the program without saved keys, as the facade would, and the window's choice
  // of runtime reads it as holding no token.
  std::shared_ptr<vok_connect::secrets::Secrets> secrets;
  std::optional<vok_connect::ConnectError> unopened;
  if (auto opened = open_secrets(store, options))
    secrets = std::move(*opened);
  else if (options.tokens)
    return fail(opened.error().message());
  else
    unopened = std::move(opened).error();

  if (window) {
    std::optional<Unopened> none;
    if (!secrets) none.emplace(*unopened);
    if (auto shown =
            run_on_other_runtime(secrets ? *secrets : *none, store, options, environment, first))
      return *shown;
  }
  if (unopened)
    vok_os::log::warn("vok_desktop", "the secret store could not be opened",
                      {{"error", unopened->message()}});
  if (window)
    if (auto taken = take_choice(); !taken) return fail(taken.error().chain());
  // The computers' set-up keeps what it saves in the keychain, also beside `--tokens`' file.
  auto computers_setup = computers_setup_of(
      store, environment,
      options.tokens && secrets ? vok_connect::secrets::keychain_or(secrets) : secrets, window);

  // Everything the program is made of, then the window or the server. The window's visit of
  // another runtime's page, which the window attaches once it runs.
  auto visitor = window ? std::make_shared<remote::Visitor>() : nullptr;
  auto door = window ? nullptr : std::make_shared<hosted::ServedDoor>();
  auto composed = compose::compose(compose::Inputs{
      .store = store,
      .start = start_request(options, *choice),
      .choice = choice,
      .secrets = std::move(secrets),
      .window = window,
      .mobile = window,
      .window_port = visitor,
      .program_folder = environment.program_folder,
      .served_door = door,
      .computers = computers_setup ? std::make_shared<const computers::ComputerSetup>(
                                         std::move(*computers_setup))
                                   : nullptr,
  });
  if (!composed)
    return fail(fmt::format("opening {}: {}", store.string(), composed.error().chain()));
  // What the start and the work after it freed goes back to the system while it rests.
  const IdleTrim trim(kTrimPeriod);
  if (auto handed = hand_over(composed->opening(), store, options, environment, *hosted_pairing);
      !handed)
    return fail(handed.error().message());
  return run_or_serve(std::move(*composed), options, environment, std::move(visitor),
                      std::move(door), std::move(first));
}

}  // namespace vok_desktop::cli
