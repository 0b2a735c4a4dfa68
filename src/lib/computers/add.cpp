// Adding a computer: over ssh (the setup on a thread of its own, its steps told to the page)
// and by https address and pairing code (redeemed inside the call) (computers.hpp).
#include <fmt/format.h>

#include <algorithm>

#include "vok_connect/secrets/secrets.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_desktop/computers/computers.hpp"
#include "vok_net/http/client.hpp"
#include "vok_net/url.hpp"
#include "vok_os/sync/thread_name.hpp"
#include "vok_reach/setup.hpp"
#include "vok_reach/ssh.hpp"
#include "vok_reach/tunnel.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_desktop::computers {

namespace {

namespace json = vok_core::json;
using vok_host::HostError;
using Value = vok_core::json::Value;
using vok_reach::Step;

// A step's failure as the page shows it: its words, and the terminal command that repairs it.
struct Failed {
  // The progress events use this same enum, turned into text by step_name().
  Step step;
  std::string words;
  // Kept in terminals_ when the attempt ends; the page's event carries only whether there is one.
  std::optional<std::vector<std::string>> terminal;
};

// Translates a failure of the remote setup library. Failures found by run_add() itself build
// Failed directly, with no terminal command.
Failed failed_of(const vok_reach::Failure& f) {
  return Failed{.step = f.step, .words = f.display(), .terminal = f.terminal};
}

// The common start of the events of one setup. run_add() adds "step" while it goes on, then either
// "done" with "name" or "failure", so the page can match them by target.
Value setup_event(const std::string& target) {
  return Value{{"kind", "computer_setup"}, {"target", target}};
}

// The name a computer added by `address` is kept and shown under: the one it has when that
// address is kept already; else the host typed, with " 2", " 3", … after it when another kept
// computer has that name.
std::string address_name(const vok_net::Url& url, const std::string& address,
                         const std::vector<Record>& kept) {
  // A known address keeps its name, so pairing again with the same computer writes over its record
  // and token instead of adding a second entry.
  for (const auto& r : kept)
    if (r.url == address) return r.name;
  const std::string& host = url.host();
  const std::string base = host.empty() ? address : host;
  const auto taken = [&](const std::string& name) {
    return std::ranges::any_of(kept, [&](const Record& r) { return r.name == name; });
  };
  std::string name = base;
  // With "studio.example" kept for another address the loop tries "studio.example 2", then
  // "studio.example 3". It ends because the kept names are finite.
  for (int n = 2; taken(name); ++n) name = fmt::format("{} {}", base, n);
  return name;
}

}  // namespace

// Returns as soon as the setup's thread is started. Only an unreadable target or a setup already
// running for it is told by the return value; what happens later reaches the caller through
// `emit`, which is called on that thread.
vok_host::Status Computers::add(std::string_view target, std::string token_name, Emit emit) {
  auto parsed = vok_reach::target::Target::parse(vok_core::text::trim_white_space(target));
  if (!parsed) return std::unexpected(HostError(parsed.error()));
  // The parsed text, not the typed one, is the key in busy_ and terminals_, so white space around
  // the target does not let a second setup of it start.
  std::string text = parsed->text();
  {
    std::lock_guard lock(mutex_);
    // The insert is both the test and the claim: under the lock, one of two calls for the same
    // target gets it. run_add() gives the claim back at its end.
    if (!busy_.insert(text).second) return std::unexpected(HostError(text + " is being set up"));
    std::erase_if(adding_, [](std::jthread& t) { return !t.joinable(); });
    // The thread uses `this`, so it is kept in adding_, where the destructor joins it before the
    // members go.
    adding_.push_back(vok_os::sync::spawn_named(
        "vok-computer-add",
        [this, text, token_name = std::move(token_name), emit = std::move(emit)]() mutable {
          run_add(std::move(text), std::move(token_name), std::move(emit));
        }));
  }
  return {};
}

// The body of the setup's thread. `attempt` holds the steps and returns at the first failure, or
// nothing on success; the code after it runs for both results, so the claim is released and one
// closing event is sent either way.
void Computers::run_add(std::string target_text, std::string token_name, Emit emit) {
  const auto progress = [&](Step step) {
    Value e = setup_event(target_text);
    e["step"] = std::string(vok_reach::step_name(step));
    emit(std::move(e));
  };
  std::string name;
  const auto attempt = [&]() -> std::optional<Failed> {
    auto ssh = vok_reach::ssh::Ssh::system(parts_.setup.ssh_config);
    if (!ssh) return Failed{Step::connect, "This computer has no ssh", std::nullopt};
    auto folder = private_folder("ssh");
    if (!folder) return Failed{Step::connect, folder.error().chain(), std::nullopt};
    // Read without a check because add() made this text from a target it had parsed.
    auto target = *vok_reach::target::Target::parse(target_text);
    auto session = vok_reach::ssh::Session::make(*ssh, target, *folder);
    if (!session) return Failed{Step::connect, session.error().message(), std::nullopt};
    progress(Step::connect);
    auto known = session->connect(stop_);
    if (!known) return failed_of(known.error());
    progress(Step::look);
    auto facts = session->look(*parts_.setup.contract, stop_);
    if (!facts) return failed_of(facts.error());
    // The build depends on the system and processor found by look(), so it cannot be chosen
    // earlier. A failure here is shown under the install step, although setup() has not begun.
    auto build = parts_.setup.build(*facts, stop_);
    if (!build) return Failed{Step::install, build.error().chain(), std::nullopt};
    // Remote setup connects and looks once more itself: the page hears both again.
    auto started = vok_reach::setup::setup(*session, *parts_.setup.contract, *build, token_name,
                                           progress, stop_);
    if (!started) return failed_of(started.error());
    session->close_master(stop_);
    // Without an alias the computer is named by the target's host; with one, by the whole target
    // text. The secret, the record, the tunnel and the link are all kept under this name.
    name = known->alias.empty() ? target.host : target_text;
    if (!started->token) return Failed{Step::pair, "No token came back", std::nullopt};
    // The token must be stored before connect() below, which reads it back from the secrets under
    // the same name.
    if (auto set = parts_.setup.secrets->set(secret_name(name), *started->token); !set)
      return Failed{Step::pair, set.error().message(), std::nullopt};
    // `token` holds the token's name, not the token itself. The empty `url` is what makes
    // connect() open a tunnel for this record.
    const Record r{.name = name,
                   .target = target_text,
                   .socket = started->socket,
                   .linger = started->facts.linger == vok_reach::setup::Tri::yes,
                   .token = token_name,
                   .url = std::nullopt};
    // A setup that succeeds can still leave a command for the person to run. It is stored for
    // terminal_for() before the tunnel is tried, and the tunnel failures below carry no command
    // that would replace it.
    if (started->linger_command) {
      std::lock_guard lock(mutex_);
      terminals_[target_text] = *started->linger_command;
    }
    if (auto value = json::to_value(r))
      (void)parts_.engine->store()->records().put("computer", name, "", *value);  // listed anyway
    (void)parts_.engine->store()->records().remove("computer_removed", name);
    progress(Step::tunnel);
    if (auto connected = connect(r); !connected)
      return Failed{Step::tunnel, connected.error().chain(), std::nullopt};
    // connect() returns before the tunnel is known to work, so this waits up to 20 seconds for it
    // to settle. Down is the one state taken as a failure; a tunnel in another state after the
    // wait counts as added.
    if (auto t = tunnel(name)) {
      const auto state = t->settled(std::chrono::seconds(20), stop_);
      if (const auto* down = std::get_if<vok_reach::tunnel::Down>(&state))
        return Failed{Step::tunnel, down->reason, std::nullopt};
    }
    return std::nullopt;
  };
  const auto outcome = attempt();
  {
    // The target is freed before the closing event goes out, so a page that answers the event with
    // a new try is not told that the setup is still running.
    std::lock_guard lock(mutex_);
    busy_.erase(target_text);
    if (outcome && outcome->terminal) terminals_[target_text] = *outcome->terminal;
  }
  Value end = setup_event(target_text);
  if (!outcome) {
    end["done"] = true;
    end["name"] = name;
  } else {
    // "terminal" is true or false here; the command itself is read through terminal_for().
    end["failure"] = Value{{"step", std::string(vok_reach::step_name(outcome->step))},
                           {"words", outcome->words},
                           {"terminal", outcome->terminal.has_value()}};
  }
  emit(std::move(end));
}

// Pairs in the calling thread: posts the code to the address's "/session", takes the session token
// from the answer's cookie and hands it to keep_address(). Returns the name the computer is kept
// under. Nothing is stored until a token has been found.
vok_host::Result<std::string> Computers::add_address(std::string_view typed, std::string_view code,
                                                     const vok_os::sync::CancelToken& cancel) {
  std::string_view trimmed = vok_core::text::trim_white_space(typed);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::string address(trimmed);
  auto url = vok_net::Url::parse(address);
  if (!url) return std::unexpected(HostError("Type the whole address, starting with https://"));
  // Plain http is accepted for this computer itself, where the code does not cross a network. The
  // IPv6 form is compared with its brackets.
  const bool local_http =
      url->scheme() == "http" &&
      (url->host() == "localhost" || url->host() == "127.0.0.1" || url->host() == "[::1]");
  if (url->scheme() != "https" && !local_http)
    return std::unexpected(HostError(
        "The address must start with https:// (the code and the session travel over it)"));
  const vok_net::http::Client client;
  const std::string typed_code(vok_core::text::trim_white_space(code));
  Value body{{"code", typed_code}, {"name", "VOK"}};
  // The Origin header is the address's own origin, as a page served from there would send. The
  // timeout bounds how long the caller waits, and `cancel` can end the wait sooner.
  auto response = client.send(
      vok_net::http::Request{
          .method = vok_net::http::Method::post,
          .url = address + "/session",
          .headers = {{.name = "Origin", .value = url->origin()},
                      {.name = "Content-Type", .value = "application/json"}},
          .body = json::dump(body),
          .timeout = std::chrono::seconds(15),
      },
      cancel);
  if (!response)
    return std::unexpected(HostError(
        fmt::format("{} is not answering. Check the address and that VOK runs there.", address)));
  // Any refusal (a wrong or used code, a runtime that pairs nobody, too many tries there)
  // reads the same.
  if (response->status() < 200 || response->status() > 299)
    return std::unexpected(
        HostError("That code did not work. Make a new one on that computer with vok-desktop "
                  "token pair (a code is good for 10 minutes, once)."));
  // The first cookie that fits is taken; later ones are skipped by the test at the top of the
  // loop.
  std::optional<std::string> token;
  for (const auto& [header, value] : response->headers()) {
    if (header != "set-cookie" || token) continue;
    // A header value may hold bytes outside printable ASCII. Such a value is passed over, so it
    // cannot become part of a stored token.
    const bool visible = std::ranges::all_of(value, [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u == '\t' || (u >= 32 && u <= 126);
    });
    if (!visible) continue;
    // From "sid=voks_ab; Path=/" this leaves "sid=voks_ab", and the cut at '=' below gives
    // "voks_ab". Without a ';' the whole value is the pair. The cookie's name is not looked at;
    // the value's prefix decides.
    const std::string_view pair = std::string_view(value).substr(0, value.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view cookie = pair.substr(eq + 1);
    if (cookie.size() >= 5 && cookie.starts_with("voks_")) token = std::string(cookie);
  }
  if (!token)
    return std::unexpected(
        HostError(fmt::format("{} did not sign this computer in. Is VOK there?", address)));
  // The name is chosen from the records as they are now, after the request, which may have taken
  // seconds.
  std::string name = address_name(*url, address, records());
  VOK_TRY(keep_address(name, address, *token));
  return name;
}

}  // namespace vok_desktop::computers
