// Whether a command-line agent is installed and signed in, asked of the program itself.
#include "vok_model/cli/status.hpp"

#include <fmt/format.h>

#include "cli/bounded_run.hpp"
#include "cli/json_member.hpp"
#include "cli/programs.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/accounts/lease.hpp"
#include "vok_model/cli/codex_app.hpp"
#include "vok_model/cli/replies.hpp"
#include "vok_model/keys/api_key.hpp"

namespace vok_model::cli {

namespace {

// A status command's output beyond this is no status line; the cap keeps a program that
// writes without end from filling this program's memory.
constexpr std::size_t kStatusOutputCap = 1u << 20;

}  // namespace

CliStatus status(Cli cli) {
  return status_for(cli, std::nullopt);
}

// Fills the status step by step and returns at the first obstacle with its reason in detail.
// signed_in is set only from the program's own answer, after it has run to its end.
CliStatus status_for(Cli cli, const std::optional<accounts::ModelAccount>& account) {
  // The lease, when it is granted, keeps the account from being re-keyed or removed while the
  // check runs. A refusal is not the answer: the account's set-up below refuses a copy that is
  // no longer current, with its own words.
  std::optional<accounts::Lease> lease;
  if (account) {
    if (auto taken = accounts::Lease::setup(*account)) lease.emplace(std::move(*taken));
  }
  CliStatus s;
  s.cli = cli;
  // Tested before the program is located, so an account is never checked with another provider's
  // program.
  if (account && account->provider != provider_name(cli)) {
    s.detail = "This account belongs to another provider.";
    return s;
  }
  const auto program = locate(cli);
  if (!program) {
    s.detail = fmt::format("not installed ({})", install_command(cli));
    return s;
  }
  // From here on a failure still reports the program as installed, which tells a broken check from
  // a missing program.
  s.installed = true;
  vok_os::process::Command cmd = command(cli, *program);
  if (account) {
    // The account must be applied to the command before it runs; otherwise the program would
    // answer for its default sign-in.
    if (auto set = accounts::setup_command(cmd, *account); !set) {
      s.detail = set.error().message();
      return s;
    }
  }
  const Program& agent = program_of(cli);
  for (const char* arg : agent.facts().status_args) cmd.arg(arg);
  // The token never cancels, so a program that hangs is ended by the deadline, and one that writes
  // too much by the output caps.
  auto run = detail::run_bounded(
      std::move(cmd), "",
      {kStatusOutputCap, kStatusOutputCap, vok_os::sync::Clock::now() + kStatusLimit},
      vok_os::sync::CancelToken::never());
  if (!run) {
    using Kind = detail::RunFailure::Kind;
    switch (run.error().kind) {
      case Kind::start:
        s.detail = "Could not check this account. Try again.";
        break;
      case Kind::timed_out:
        s.detail = "status check timed out";
        break;
      case Kind::too_large:
        s.detail = "status check answered too much";
        break;
      // What is left is either a system error, shown with its message, or a run without one,
      // reported as "cancelled".
      default:
        s.detail = fmt::format("could not run {}: {}", provider_name(cli),
                               run.error().io ? run.error().io->message() : "cancelled");
    }
    return s;
  }
  // The verdict is read from both streams joined, standard output first. The identity below is
  // read from standard output alone, since stray error text would spoil the JSON that
  // ClaudeProgram parses.
  const std::string text =
      vok_core::text::lossy_utf8(run->out) + vok_core::text::lossy_utf8(run->err);
  const auto sign_in = parse_status(cli, run->status.success(), text);
  s.signed_in = sign_in.signed_in;
  s.detail = sign_in.detail;
  if (s.signed_in) s.identity = agent.status_identity(run->out);
  return s;
}

// Needs the whole output to be one JSON document; output that does not parse gives no identity and
// leaves the sign-in verdict as it is.
std::optional<std::string> ClaudeProgram::status_identity(std::string_view output) const {
  auto value = vok_core::json::parse(output);
  if (!value) return std::nullopt;
  return detail::json_text(detail::json_member(*value, "email"));
}

std::optional<std::string> CodexProgram::status_identity(std::string_view) const {
  return std::nullopt;
}

// With nothing returned here, account_status keeps the identity that status_identity found.
std::optional<std::string> ClaudeProgram::account_identity(const std::filesystem::path&,
                                                           const accounts::ModelAccount&) const {
  return std::nullopt;
}

std::optional<std::string> CodexProgram::account_identity(
    const std::filesystem::path& program, const accounts::ModelAccount& account) const {
  // The deadline is fixed before the app starts, so a slow start uses up part of the same time
  // limit.
  const auto cap = vok_os::sync::Clock::now() + kListingLimit;
  auto app = codex_app::CodexApp::start_catalog_for(program, account, codex_app::kClientVersion,
                                                    vok_os::sync::CancelToken::never(), cap);
  if (!app) return std::nullopt;
  auto identity = app->identity();
  // stop consumes the app, so the identity is read first.
  std::move(*app).stop();
  return identity;
}

CliStatus account_status(const accounts::ModelAccount& account, Cli cli) {
  // Unlike in status_for, a refused lease ends the check here, because the account is activated
  // further down and must not change before that. The lease is held until the function returns.
  auto lease = accounts::Lease::setup(account);
  if (!lease) {
    CliStatus s;
    s.cli = cli;
    s.installed = locate(cli).has_value();
    s.detail = lease.error().message();
    return s;
  }
  CliStatus s = status_for(cli, account);
  if (!s.signed_in) return s;
  if (auto program = locate(cli)) {
    // Replaces the identity only when the program has one for the account, so an empty answer does
    // not wipe what status_for found.
    if (auto identity = program_of(cli).account_identity(*program, account))
      s.identity = std::move(identity);
  }
  if (auto source = keys::source()) {
    // Done only for a signed-in account. A failed activation turns the result into not signed in,
    // with the error as detail, while installed and identity keep their values. Without a key
    // source the status is returned as it is.
    if (auto activated = source->activate_account(account, s.identity); !activated) {
      s.detail = activated.error().message();
      s.signed_in = false;
    }
  }
  return s;
}

}  // namespace vok_model::cli
