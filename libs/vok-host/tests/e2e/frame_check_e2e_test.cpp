// The frame check against pages of the test network namespace, where test names resolve to a
// public test address: the headers that refuse a frame, those that allow it, the addresses it
// never asks (no request reaches any fixture server for them), and a page that answers too
// late. The pure header rule is checked from a table first.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_host/frame_check.hpp"
#include "vok_test/temp_dir.hpp"
#include "web_fixture_server.hpp"

namespace vok_host::frame {
namespace {

using vok_net::nettest::FixtureServer;

TEST(FrameRefusal, HeadersThatRefuseOrAllowAFrame) {
  struct Case {
    std::string name;
    Headers headers;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"deny", {{"x-frame-options", "deny"}}, "X-Frame-Options: DENY"},
      {"sameorigin", {{"x-frame-options", "sameorigin"}}, "X-Frame-Options: SAMEORIGIN"},
      {"two sameorigin",
       {{"x-frame-options", "sameorigin, SAMEORIGIN"}},
       "X-Frame-Options: SAMEORIGIN, SAMEORIGIN"},
      {"two headers",
       {{"x-frame-options", "sameorigin"}, {"X-Frame-Options", "deny"}},
       "X-Frame-Options: SAMEORIGIN, DENY"},
      {"allow-from", {{"x-frame-options", "ALLOW-FROM https://a.example"}}, std::nullopt},
      {"mixed without deny", {{"x-frame-options", "sameorigin, allowall"}}, std::nullopt},
      {"csp star beats an earlier deny",
       {{"x-frame-options", "DENY"},
        {"content-security-policy", "default-src 'self'; frame-ancestors *"}},
       std::nullopt},
      {"csp self",
       {{"content-security-policy", "frame-ancestors 'self' https:"}},
       "Content-Security-Policy: frame-ancestors 'self' https:"},
      {"csp as written",
       {{"content-security-policy", "FRAME-ANCESTORS  'self' ;"}},
       "Content-Security-Policy: FRAME-ANCESTORS  'self'"},
      {"csp wildcard host",
       {{"content-security-policy", "frame-ancestors https://*.example"}},
       "Content-Security-Policy: frame-ancestors https://*.example"},
      {"csp without sources",
       {{"content-security-policy", "frame-ancestors"}},
       "Content-Security-Policy: frame-ancestors"},
      {"other csp directives only",
       {{"content-security-policy", "default-src 'none'"}},
       std::nullopt},
      {"a value that is not ascii is left out", {{"x-frame-options", "d\xc3\xa9ny"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.headers), c.reason) << c.name;
}

void routes(httplib::Server& s, FixtureServer& server) {
  s.Get("/deny", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Frame-Options", "DENY");
    res.set_content("<p>no</p>", "text/html");
  });
  s.Get("/allowed", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Content-Security-Policy", "default-src 'self'; frame-ancestors *");
    res.set_header("X-Frame-Options", "DENY");
    res.set_content(req.get_header_value("accept"), "text/plain");
  });
  s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  s.Get("/missing-deny", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_header("X-Frame-Options", "DENY");
  });
  // Redirects: to a page of the same site that refuses frames, and to this machine.
  s.Get("/moved",
        [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/deny", 302); });
  s.Get("/moved-home", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1/deny", 301);
  });
  s.Get("/moved-named-home", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://loopback.test/deny", 302);
  });
  s.Get("/slow", [&server](const httplib::Request&, httplib::Response& res) {
    server.hold();
    res.set_header("X-Frame-Options", "DENY");
  });
}

// Names resolved on the calling thread, which is inside the test namespace.
vok_net::PublicOnlyResult<std::vector<vok_net::IpAddress>> resolve_here(
    std::string_view host, std::uint16_t, const vok_os::sync::CancelToken&) {
  addrinfo* found = nullptr;
  if (::getaddrinfo(std::string(host).c_str(), nullptr, nullptr, &found) != 0)
    return std::unexpected(vok_net::PublicOnlyError::lookup_failed("no such name"));
  std::vector<vok_net::IpAddress> out;
  for (addrinfo* a = found; a; a = a->ai_next)
    if (auto ip = vok_net::IpAddress::from_sockaddr(a->ai_addr)) out.push_back(*ip);
  ::freeaddrinfo(found);
  return out;
}

// The cases that ask pages run in a process of their own (this program run again for them,
// VOK_FRAME_CHECK_CHILD set), as the namespace moves only the thread that enters it: entered
// here, the threads earlier cases of this program left running (kept pools, a notifier's look)
// would stay outside it while every later case's servers and helper programs, started from
// this thread, would listen inside, and those threads could never reach them again.
bool in_own_process() {
  return std::getenv("VOK_FRAME_CHECK_CHILD") != nullptr;
}

class FrameCheck : public vok_net::nettest::ServerSuite<&routes> {
 protected:
  static void SetUpTestSuite() {
    if (in_own_process()) ServerSuite::SetUpTestSuite();
  }
  void SetUp() override {
    if (!in_own_process()) GTEST_SKIP() << "run by FramePages.AreCheckedInAProcessOfTheirOwn";
    ServerSuite::SetUp();
  }
};

TEST(FramePages, AreCheckedInAProcessOfTheirOwn) {
  vok_test::TempDir out;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "VOK_FRAME_CHECK_CHILD=1 '" + self +
                              "' --gtest_filter='FrameCheck.*' > '" + (out / "said.txt").string() +
                              "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(out / "said.txt");
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
  EXPECT_NE(said.find("[  PASSED  ] 4 tests"), std::string::npos) << said;
}

std::string checked(std::string_view url) {
  return vok_core::json::dump(check(url, vok_os::sync::CancelToken::never(), &resolve_here));
}

TEST_F(FrameCheck, PublicPagesAreAskedOnce) {
  EXPECT_EQ(checked("http://public.test/deny"),
            R"({"framable":false,"reason":"X-Frame-Options: DENY"})");
  EXPECT_EQ(checked("http://public.test/allowed"), R"({"framable":true})");
  EXPECT_EQ(checked("http://public.test/missing"), R"({"framable":true})");
  EXPECT_EQ(checked("http://public.test/missing-deny"),
            R"({"framable":false,"reason":"X-Frame-Options: DENY"})");
  EXPECT_EQ(server_->hits().size(), 4U);
}

// A redirect is followed, and the page it leads to decides; a redirect to this machine is never
// followed there, and the page counts as framable.
TEST_F(FrameCheck, ARedirectedPageIsJudgedWhereItLeads) {
  EXPECT_EQ(checked("http://public.test/moved"),
            R"({"framable":false,"reason":"X-Frame-Options: DENY"})");
  EXPECT_EQ(checked("http://public.test/moved-home"), R"({"framable":true})");
  EXPECT_EQ(checked("http://public.test/moved-named-home"), R"({"framable":true})");
  std::vector<std::string> paths;
  for (const auto& hit : server_->hits()) paths.push_back(hit.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/moved", "/deny", "/moved-home", "/moved-named-home"}));
  EXPECT_FALSE(server_->reached("127.0.0.1"));
}

TEST_F(FrameCheck, LocalAndPrivateAddressesAreNeverAsked) {
  for (const std::string url :
       {"http://127.0.0.1:3000/", "http://127.0.0.1/deny", "http://localhost/deny",
        "http://loopback.test/deny", "http://private.test/deny", "http://mixed.test/deny",
        "http://10.1.2.3/deny", "ftp://public.test/deny", "not an address", ""})
    EXPECT_EQ(checked(url), R"({"framable":true})") << url;
  EXPECT_TRUE(server_->hits().empty());
}

TEST_F(FrameCheck, APageThatAnswersTooLateIsFramable) {
  EXPECT_EQ(checked("http://public.test/slow"), R"({"framable":true})");
  server_->release();
}

}  // namespace
}  // namespace vok_host::frame
