// What the subscription sign-in needs to understand of the claude and codex programs: the
// clean child command every sign-in and status program runs in, the claude sign-in link
// (only a code-grant link with PKCE to the vendor's own page is trusted), the codex
// device-code prompt, and the two status outputs. Pure: no state, no waits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vok_model/cli/cli.hpp"

namespace vok_os::process {
class Command;
}

namespace vok_model::authorization {

enum class SignInStatus : std::uint8_t { SignedIn = 0, SignedOut = 1, Undetermined = 3 };

// The program with an environment of HOME, PATH, TMPDIR, LANG, LC_ALL, SSL_CERT_FILE and
// SSL_CERT_DIR (those set) and DISABLE_UPDATES=1: no credential, proxy or vendor variable.
vok_os::process::Command private_command(const std::filesystem::path& program);

// The first "https://" link of the output when it is the claude sign-in page with exactly
// the parameters of a code grant with PKCE, as printed; none otherwise.
std::optional<std::string> authorization_url(std::string_view output);
// False when a "%" is not followed by two hexadecimal digits.
bool query_component_valid(std::string_view text);
// The codex device page and one-time code of `codex login --device-auth`'s output.
std::optional<std::pair<std::string, std::string>> codex_device_prompt(std::string_view output);

// claude auth status (standard output).
SignInStatus status_from_output(bool exited_ok, std::string_view output);
// codex login status (standard error).
SignInStatus codex_status_from_output(bool exited_ok, std::string_view output);

// Runs the program's status command through private_command, at most 5 seconds and 65,536
// bytes of output in all, and reads it; Undetermined when the program is not installed,
// does not start or goes past a bound (its group is then stopped). With it, whether the
// program (and its group) was stopped and reaped when it had to be: a program that survives
// its check blocks sign-in for the rest of the process.
struct StatusOutcome {
  SignInStatus status = SignInStatus::Undetermined;
  bool stopped = true;
};
StatusOutcome checked_status(cli::Cli cli);

}  // namespace vok_model::authorization
