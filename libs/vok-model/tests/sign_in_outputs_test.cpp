// The sign-in link, device prompt and status readers of the subscription sign-in, and the
// clean environment its programs run in.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_cli.hpp"
#include "vok_model/authorization/sign_in_outputs.hpp"
#include "vok_model/cli/live_process.hpp"
#include "vok_os/process/command.hpp"
#include "vok_test/env_guard.hpp"

namespace vok_model {
namespace {

using authorization::SignInStatus;

// The link cases below are built from this text by appending to it or replacing one part. If it is
// edited, the fragments the cases search for must stay in it: a fragment that is not found makes
// find return npos, and replace then throws std::out_of_range.
const std::string kSignInLinkBase =
    "https://claude.com/cai/oauth/authorize?code=true&client_id=9d1c250a&response_type=code"
    "&redirect_uri=https%3A%2F%2Fplatform.claude.com%2Foauth%2Fcode%2Fcallback&scope=user%3Aprofile"
    "+user%3Ainference&code_challenge=E9Melhoa2Owv&code_challenge_method=S256&state=st4te";

TEST(SignInOutputs, TrustedLinksOnly) {
  struct Case {
    std::string output;
    // The exact text the reader must return, or nullopt when it must refuse the output.
    std::optional<std::string> link;
  };
  const std::string redirect =
      "&redirect_uri=https%3A%2F%2Fplatform.claude.com%2Foauth%2Fcode%2Fcallback";
  // Changes only the first occurrence. That matters for the host cases, because the host name
  // appears again inside the redirect address.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = kSignInLinkBase;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // A link ends at the first blank, and both a space and a tab count. It is returned as printed,
  // not decoded: %34 is the digit 4, so st%34te passes the check as st4te, yet the expected link
  // keeps the escape. A repeated redirect_uri passes when it is spelled identically, while an
  // unknown parameter or a second, different state refuses the whole link.
  const std::vector<Case> cases = {
      {"Open this: " + kSignInLinkBase + " to sign in\n", kSignInLinkBase},
      {kSignInLinkBase + "\tnext", kSignInLinkBase},
      {kSignInLinkBase + "&extra=1", std::nullopt},
      {kSignInLinkBase + "&state=again", std::nullopt},
      {with("claude.com/", "claude.com:8443/"), std::nullopt},
      {kSignInLinkBase + "#", std::nullopt},
      {with("code=true", "code=false"), std::nullopt},
      {with("S256", "plain"), std::nullopt},
      {with("platform.claude.com", "evil.example"), std::nullopt},
      {with("claude.com/cai", "claude.com.evil.example/cai"), std::nullopt},
      {with("https://claude.com", "https://user@claude.com"), std::nullopt},
      {with("client_id", "client%5Fid"), std::nullopt},  // an escaped name
      {with("state=st4te", "state=st%34te"), with("state=st4te", "state=st%34te")},
      {with("state=st4te", "state=st%4"), std::nullopt},  // a broken escape
      {kSignInLinkBase + redirect, kSignInLinkBase + redirect},
      {kSignInLinkBase + "&redirect_uri=https://platform.claude.com/oauth/code/callback",
       std::nullopt},  // the same address written differently
      {"https://nope then " + kSignInLinkBase, std::nullopt},  // only the first is looked at
      {"short", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(authorization::authorization_url(c.output), c.link) << c.output;
  // An escape needs a percent sign and two hex digits: %2F is complete, %2 stops one digit short,
  // and zz are not hex digits.
  EXPECT_TRUE(authorization::query_component_valid("a%2Fb"));
  EXPECT_FALSE(authorization::query_component_valid("a%2"));
  EXPECT_FALSE(authorization::query_component_valid("a%zz"));
}

TEST(SignInOutputs, CodexDevicePrompt) {
  // Colour sequences surround both the address and the code, and a carriage return follows the
  // first. The expected values below hold none of these, so the reader has to drop them before
  // matching.
  const std::string prompt =
      "Welcome\n1. Open this link\n  \x1b[94mhttps://auth.openai.com/codex/device\x1b[0m\r\n\n"
      "2. Enter this one-time code (expires in 15 minutes)\n   \x1b[1mABCD-1234\x1b[0m\n";
  auto found = authorization::codex_device_prompt(prompt);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, "https://auth.openai.com/codex/device");
  EXPECT_EQ(found->second, "ABCD-1234");
  std::string lower = prompt;
  // Only the four letters change, so the refusal that follows can only come from the case of the
  // code.
  lower.replace(lower.find("ABCD"), 4, "abcd");
  EXPECT_FALSE(authorization::codex_device_prompt(lower));
  // An address without a code is not a prompt; both parts are needed.
  EXPECT_FALSE(authorization::codex_device_prompt("https://auth.openai.com/codex/device\n"));
  // The byte 0xff never occurs in valid UTF-8. Such output must give an empty result, not an
  // exception.
  EXPECT_FALSE(authorization::codex_device_prompt("\xff"));
}

TEST(SignInOutputs, StatusOutputs) {
  struct Case {
    bool ok;
    std::string output;
    // Holds the expected status in both tables, the codex one included.
    SignInStatus claude;
  };
  // SignedIn takes all three: ok, loggedIn true and the claude.ai method. SignedOut is accepted
  // even when ok is false, but a claimed sign-in with ok false stays Undetermined.
  const std::vector<Case> claude = {
      {true, R"({"loggedIn":true,"authMethod":"claude.ai"})", SignInStatus::SignedIn},
      {false, R"({"loggedIn":true,"authMethod":"claude.ai"})", SignInStatus::Undetermined},
      {true, R"({"loggedIn":true,"authMethod":"api_key"})", SignInStatus::SignedOut},
      {true, R"({"loggedIn":false})", SignInStatus::SignedOut},
      {false, R"({"loggedIn":false})", SignInStatus::SignedOut},
      {true, R"({"other":1})", SignInStatus::Undetermined},
      {true, "not json", SignInStatus::Undetermined},
  };
  for (const auto& c : claude)
    EXPECT_EQ(authorization::status_from_output(c.ok, c.output), c.claude) << c.output;
  // Blanks around the text are ignored. The API key line begins with the same words as the ChatGPT
  // one, so matching on "Logged in using" alone would give the wrong status.
  const std::vector<Case> codex = {
      {false, " Not logged in\n", SignInStatus::SignedOut},
      {true, "Logged in using ChatGPT\n", SignInStatus::SignedIn},
      {false, "Logged in using ChatGPT", SignInStatus::Undetermined},
      {true, "Logged in using an API key - sk-***", SignInStatus::SignedOut},
      {true, "Something else", SignInStatus::Undetermined},
  };
  for (const auto& c : codex)
    EXPECT_EQ(authorization::codex_status_from_output(c.ok, c.output), c.claude) << c.output;
}

TEST(SignInOutputs, ProgramsRunInACleanEnvironment) {
  vok_test::EnvGuard env{"ANTHROPIC_API_KEY", "HTTPS_PROXY", "LANG"};
  // The key and the proxy are set so that their absence in the child proves something; LANG is set
  // so that its arrival can be required below.
  env.set("ANTHROPIC_API_KEY", "sk-secret")
      .set("HTTPS_PROXY", "http://proxy")
      .set("LANG", "C.UTF-8");
  auto cmd = authorization::private_command("/usr/bin/env");
  auto p = cli::LiveProcess::spawn(std::move(cmd));
  ASSERT_TRUE(p);
  std::vector<std::string> seen;
  // Reads until the first item that is not a line. The ten seconds apply to each wait separately,
  // and a wait that fails ends the test.
  for (;;) {
    auto line = p->next_line(std::chrono::seconds(10));
    ASSERT_TRUE(line);
    if (line->kind != cli::OutputLine::Kind::line) break;
    seen.push_back(line->text.substr(0, line->text.find('=')));
  }
  // The list is an upper bound: a name may be absent, but one outside it fails. Only
  // DISABLE_UPDATES and LANG are required, and the test does not set the former itself.
  for (const auto& name : seen)
    EXPECT_TRUE(name == "HOME" || name == "PATH" || name == "TMPDIR" || name == "LANG" ||
                name == "LC_ALL" || name == "SSL_CERT_FILE" || name == "SSL_CERT_DIR" ||
                name == "DISABLE_UPDATES")
        << name;
  EXPECT_NE(std::find(seen.begin(), seen.end(), "DISABLE_UPDATES"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "LANG"), seen.end());
}

TEST(SignInOutputs, StrictStatusOfTheFakePrograms) {
  test::FakeCli fake;
  // The fake claude reports its sign-in method as "claude.ai": a subscription sign-in.
  EXPECT_EQ(authorization::checked_status(cli::Cli::Claude).status, SignInStatus::SignedIn);
  EXPECT_EQ(authorization::checked_status(cli::Cli::Codex).status, SignInStatus::SignedIn);
  fake.mode("signed_out");
  EXPECT_EQ(authorization::checked_status(cli::Cli::Claude).status, SignInStatus::SignedOut);
  EXPECT_EQ(authorization::checked_status(cli::Cli::Codex).status, SignInStatus::SignedOut);
  // The mode is still signed_out, so Undetermined can only come from the missing program: one that
  // cannot be run is not taken as signed out.
  fake.set("VOK_CODEX_BIN", (fake.dir() / "missing").string());
  EXPECT_EQ(authorization::checked_status(cli::Cli::Codex).status, SignInStatus::Undetermined);
}

// A status command's output is read up to 65,536 bytes of both streams together.
TEST(SignInOutputs, AStatusCheckReadsAtMostSixtyFourKibibytesOfOutput) {
  test::FakeCli fake;
  // 40000 + 25536 is exactly 65536 and passes; 40000 + 30000 is 70000 and fails, though neither
  // stream alone exceeds the limit.
  const struct {
    std::size_t out, err;
    SignInStatus status;
  } cases[] = {
      {65536, 0, SignInStatus::SignedIn},
      {65537, 0, SignInStatus::Undetermined},
      {40000, 25536, SignInStatus::SignedIn},
      {40000, 30000, SignInStatus::Undetermined},
  };
  for (const auto& c : cases) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the check starts the program.
    std::ofstream(fake.dir() / "bin/fake.status_pad") << c.out << " " << c.err << "\n";
    EXPECT_EQ(authorization::checked_status(cli::Cli::Claude).status, c.status)
        << c.out << "+" << c.err;
  }
}

// Past 65,536 bytes of both streams together the status command is killed at once, not left
// to run on to its end.
TEST(SignInOutputs, AStatusCommandPastItsOutputIsKilledAtOnce) {
  test::FakeCli fake;
  std::ofstream(fake.dir() / "bin/fake.status_pad") << "40000 40000 3\n";
  const auto outcome = authorization::checked_status(cli::Cli::Claude);
  EXPECT_EQ(outcome.status, SignInStatus::Undetermined);
  EXPECT_TRUE(outcome.stopped);
  EXPECT_FALSE(std::filesystem::exists(fake.dir() / "bin/fake.held"));
}

// A status command's helper that outlives it and holds its output open neither keeps the
// check waiting until its time runs out nor survives it.
TEST(SignInOutputs, AStatusCheckEndsWithItsProgramAndTakesItsHelpersAlong) {
  test::FakeCli fake;
  fake.mode("status_linger");
  for (const cli::Cli kind : {cli::Cli::Claude, cli::Cli::Codex}) {
    const auto outcome = authorization::checked_status(kind);
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(outcome.status, SignInStatus::SignedIn);
    // Stays 0 when the file is missing or holds no number, which the assertion below catches.
    pid_t helper = 0;
    std::ifstream(fake.dir() / "bin/fake.lingering") >> helper;
    ASSERT_GT(helper, 0);
    // Gone, or a zombie no one has reaped yet: never still running.
    std::string state;
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::getline(stat, state);
    // The state letter follows the program name, which stands in parentheses and may itself
    // contain one, hence the search from the end. In "4242 (fake) Z" the last parenthesis is at
    // index 10 and the letter at 12.
    const auto close = state.rfind(')');
    // An empty line means the process entry is gone. The npos test has to come first, since npos +
    // 2 wraps round to 1.
    EXPECT_TRUE(state.empty() || (close != std::string::npos && state.substr(close + 2, 1) == "Z"))
        << state;
  }
}

}  // namespace
}  // namespace vok_model
