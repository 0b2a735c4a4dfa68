// Readers of the sign-in and status outputs of the claude and codex programs.
#include "vok_model/authorization/sign_in_outputs.hpp"

#include <array>
#include <map>
#include <vector>

#include "cli/bounded_run.hpp"
#include "cli/json_member.hpp"
#include "cli/programs.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/cli/cli.hpp"
#include "vok_net/url.hpp"
#include "vok_os/env.hpp"
#include "vok_os/process/command.hpp"

namespace vok_model::authorization {

namespace {

// The vendors' fixed addresses.
constexpr std::string_view kClaudeSignInHost = "claude.com";
// The closing question mark is part of the prefix, so a longer path that merely begins the same
// way does not match.
constexpr std::string_view kClaudeAuthorizePrefix = "https://claude.com/cai/oauth/authorize?";
constexpr std::string_view kClaudeCallback = "https://platform.claude.com/oauth/code/callback";
constexpr std::string_view kClaudeSubscriptionMethod = "claude.ai";
constexpr std::string_view kCodexDevicePage = "https://auth.openai.com/codex/device";
constexpr std::string_view kCodexCodeLine = "2. Enter this one-time code (expires in 15 minutes)";

// A link over this size is refused before it is parsed; the next limit applies to each parameter
// value after decoding.
constexpr std::size_t kMaxLinkBytes = 16384;
constexpr std::size_t kMaxValueBytes = 4096;

// A link must carry all eight names and no other. Only redirect_uri may occur more than once.
constexpr std::array<std::string_view, 8> kLinkNames = {
    "client_id",     "code",  "code_challenge", "code_challenge_method",
    "response_type", "scope", "state",          "redirect_uri"};

// Control characters include the escape character, so a terminal colour sequence right after the
// link ends it just as a line break does.
bool link_end(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == ' ';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The program starts from an empty environment and gets only the variables named here, those that
// are unset being left out. Other settings of this process, such as API keys, do not reach it.
vok_os::process::Command private_command(const std::filesystem::path& program) {
  vok_os::process::Command cmd = vok_os::process::command(program);
  cmd.env_clear();
  for (const char* name :
       {"HOME", "PATH", "TMPDIR", "LANG", "LC_ALL", "SSL_CERT_FILE", "SSL_CERT_DIR"})
    if (auto value = vok_os::env::get(name)) cmd.env(name, *value);
  cmd.env("DISABLE_UPDATES", "1");
  return cmd;
}

bool query_component_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // Both digits must still lie within the text: in "a%2" the sign is at 1 and the size is 3, so
    // 1 + 2 >= 3 refuses it.
    if (i + 2 >= text.size()) return false;
    if (hex_value(text[i + 1]) < 0 || hex_value(text[i + 2]) < 0) return false;
  }
  return true;
}

std::optional<std::string> authorization_url(std::string_view output) {
  if (output.size() < 8) return std::nullopt;
  // Only the first https address in the output is looked at. If another one is printed before the
  // sign-in link, the result is nullopt.
  const auto start = output.find("https://");
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t end = start;
  while (end < output.size() && !link_end(static_cast<unsigned char>(output[end]))) ++end;
  const std::string_view link = output.substr(start, end - start);
  if (link.size() > kMaxLinkBytes || !vok_core::text::valid_utf8(link)) return std::nullopt;
  auto url = vok_net::Url::parse(link);
  // The host must match exactly and no port may be given, so a subdomain or a similar name does
  // not pass.
  if (!url || url->scheme() != "https" || url->host() != kClaudeSignInHost || url->port())
    return std::nullopt;
  // The normalised form must be the page itself with a query: no user, password, other
  // path; and the printed text holds no fragment, not even an empty one.
  if (!url->href().starts_with(kClaudeAuthorizePrefix)) return std::nullopt;
  if (link.find('#') != std::string_view::npos) return std::nullopt;
  const auto mark = link.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = link.substr(mark + 1);

  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::optional<std::string> first_raw_redirect;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // Each piece needs an equals sign, so an empty piece from a doubled or trailing ampersand
    // refuses the whole link.
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = piece.substr(0, eq);
    const std::string_view raw_value = piece.substr(eq + 1);
    if (!query_component_valid(name) || !query_component_valid(raw_value)) return std::nullopt;
    // Names must be written plainly. "st%61te" decodes to "state" but differs from it, and is
    // refused rather than taken as a second spelling.
    if (vok_net::form_decode(name) != name) return std::nullopt;
    bool known = false;
    for (auto n : kLinkNames) known = known || n == name;
    if (!known) return std::nullopt;
    std::string value = vok_net::form_decode(raw_value);
    if (value.size() > kMaxValueBytes) return std::nullopt;
    // Repeats are accepted only with the same raw text, not merely the same decoded value, and the
    // value must be the fixed callback address.
    if (name == "redirect_uri") {
      if (!first_raw_redirect)
        first_raw_redirect = std::string(raw_value);
      else if (*first_raw_redirect != raw_value)
        return std::nullopt;
      if (value != kClaudeCallback) return std::nullopt;
    }
    values[std::string(name)].push_back(std::move(value));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // The loop above has ruled out unknown names; this one rules out missing ones, and doubled ones
  // except for redirect_uri.
  for (auto name : kLinkNames) {
    const auto it = values.find(name);
    if (name == "redirect_uri") {
      if (it == values.end()) return std::nullopt;
    } else if (it == values.end() || it->second.size() != 1) {
      return std::nullopt;
    }
  }
  // This lookup does not check for a missing name. It relies on the loop above having found all
  // eight, so it must stay after it.
  auto one = [&](std::string_view name) -> const std::string& {
    return values.find(name)->second[0];
  };
  if (one("client_id").empty() || one("scope").empty() || one("state").empty() ||
      one("code_challenge").empty())
    return std::nullopt;
  if (one("code") != "true" || one("code_challenge_method") != "S256" ||
      one("response_type") != "code")
    return std::nullopt;
  // The caller gets the link as printed, not the normalised form used for the checks, copied
  // because the view points into the output.
  return std::string(link);
}

std::optional<std::pair<std::string, std::string>> codex_device_prompt(std::string_view output) {
  if (!vok_core::text::valid_utf8(output)) return std::nullopt;
  std::string plain;
  for (std::size_t i = 0; i < output.size(); ++i) {
    // Terminal sequences run from the escape and bracket to the first letter, so a line coloured
    // with "[94m" and "[0m" compares equal to its bare text.
    if (output[i] == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < output.size() &&
             !((output[j] >= 'A' && output[j] <= 'Z') || (output[j] >= 'a' && output[j] <= 'z')))
        ++j;
      if (j >= output.size()) break;  // no closing letter: the rest goes
      // The index stops on the closing letter and the loop's own step passes it.
      i = j;
      continue;
    }
    plain.push_back(output[i]);
  }
  // The lines are views into the stripped text, which must stay unchanged while they are used.
  std::vector<std::string_view> lines;
  std::string_view rest = plain;
  while (!rest.empty()) {
    const auto feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    line = vok_core::text::trim_white_space(line);
    if (!line.empty()) lines.push_back(line);
  }
  // The second search goes on from the page line, so the order must be page, instruction, code;
  // other lines may stand between the first two. Lines are compared whole, after trimming.
  std::size_t i = 0;
  while (i < lines.size() && lines[i] != kCodexDevicePage) ++i;
  if (i == lines.size()) return std::nullopt;
  const std::string_view page = lines[i];
  while (i < lines.size() && lines[i] != kCodexCodeLine) ++i;
  // This covers both a missing instruction and one with no line after it. While the program is
  // still printing, LoginDriver::show can simply ask again with more output.
  if (i + 1 >= lines.size()) return std::nullopt;
  const std::string_view code = lines[i + 1];
  // The code cannot be empty, since empty lines were dropped. The length and character checks keep
  // ordinary text in that place from being shown as a code.
  if (code.size() > 64) return std::nullopt;
  for (char c : code)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
  return std::pair<std::string, std::string>(std::string(page), std::string(code));
}

SignInStatus status_from_output(bool exited_ok, std::string_view output) {
  auto value = vok_core::json::parse(output);
  if (!value) return SignInStatus::Undetermined;
  const auto* logged = cli::detail::json_member(*value, "loggedIn");
  // Three cases are kept apart: true, false, and unknown when the member is missing or not a
  // boolean.
  std::optional<bool> logged_in;
  if (logged && logged->is_boolean()) logged_in = logged->get<bool>();
  const auto method = cli::detail::json_text(cli::detail::json_member(*value, "authMethod"));
  // After a failed exit only an explicit false is believed. A true from a failed run is
  // Undetermined, not SignedIn.
  if (!exited_ok) return logged_in == false ? SignInStatus::SignedOut : SignInStatus::Undetermined;
  if (!logged_in) return SignInStatus::Undetermined;
  if (!*logged_in) return SignInStatus::SignedOut;
  // A login by another method counts as SignedOut, because only the subscription login is wanted
  // here.
  return method == kClaudeSubscriptionMethod ? SignInStatus::SignedIn : SignInStatus::SignedOut;
}

SignInStatus codex_status_from_output(bool exited_ok, std::string_view output) {
  if (!vok_core::text::valid_utf8(output)) return SignInStatus::Undetermined;
  const std::string_view text = vok_core::text::trim_white_space(output);
  // This answer holds whatever the exit status, while the positive one below also needs a clean
  // exit.
  if (text == "Not logged in") return SignInStatus::SignedOut;
  if (text == "Logged in using ChatGPT")
    return exited_ok ? SignInStatus::SignedIn : SignInStatus::Undetermined;
  // Only the beginning is compared, so text after it does not matter. A login by API key is not a
  // subscription login and counts as SignedOut.
  if (text.starts_with("Logged in using an API key")) return SignInStatus::SignedOut;
  return SignInStatus::Undetermined;
}

StatusOutcome checked_status(cli::Cli kind) {
  constexpr std::size_t kStatusOutput = 65536;
  const cli::Program& agent = cli::program_of(kind);
  const auto program = cli::locate(kind);
  // A program that cannot be located gives the default outcome, and nothing is run.
  if (!program) return {};
  auto cmd = private_command(*program);
  for (const char* arg : agent.facts().status_args) cmd.arg(arg);
  auto run =
      cli::detail::run_bounded(std::move(cmd), "", cli::detail::short_command_bounds(kStatusOutput),
                               vok_os::sync::CancelToken::never());
  // A run that did not complete says nothing about the login, so the status stays open and the
  // reason it stopped is passed on.
  if (!run) return {SignInStatus::Undetermined, run.error().stopped};
  const bool ok = run->status.success();
  // Both output streams are handed over and the program picks its own: claude's status is read
  // from standard output, codex's from standard error.
  return {agent.sign_in_status(ok, run->out, run->err)};
}

}  // namespace vok_model::authorization

namespace vok_model::cli {

using authorization::SignInStatus;

std::optional<Program::SignInPrompt> ClaudeProgram::sign_in_prompt(std::string_view output) const {
  auto url = authorization::authorization_url(output);
  if (!url) return std::nullopt;
  // The missing code tells LoginDriver::show that the user must paste one back, so the attempt
  // becomes AwaitingCode.
  return SignInPrompt{std::move(*url), std::nullopt};
}

std::optional<Program::SignInPrompt> CodexProgram::sign_in_prompt(std::string_view output) const {
  auto prompt = authorization::codex_device_prompt(output);
  if (!prompt) return std::nullopt;
  // Here the code is shown to the user for the browser page, and its presence makes the attempt
  // AwaitingBrowser.
  return SignInPrompt{std::move(prompt->first), std::move(prompt->second)};
}

SignInStatus ClaudeProgram::sign_in_status(bool exited_ok, std::string_view out,
                                           std::string_view) const {
  return authorization::status_from_output(exited_ok, out);
}

SignInStatus CodexProgram::sign_in_status(bool exited_ok, std::string_view,
                                          std::string_view err) const {
  return authorization::codex_status_from_output(exited_ok, err);
}

}  // namespace vok_model::cli
