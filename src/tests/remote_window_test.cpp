// Another runtime's page in a window: the address the remote window opens (the runtime's page
// after its "hello", else the explanatory page as a data address, its details escaped), and
// the visit of an item from the running window (the fragment, the checks before the window is
// asked, no window at all).
#include "vok_desktop/remote/window.hpp"

#include <gtest/gtest.h>

#include "vok_test/fake_server.hpp"

namespace vok_desktop::remote {
namespace {

namespace fake = vok_test::fake;
using namespace std::chrono_literals;
const auto kNever = vok_os::sync::CancelToken::never();

std::string hello_reply() {
  return fake::whole(200, "application/json", R"({"ok":true,"result":{"protocol":"1.11"}})");
}

// The page inside a data address, decoded.
std::string decoded(std::string_view address) {
  constexpr std::string_view kHead = "data:text/html;charset=utf-8,";
  EXPECT_TRUE(address.starts_with(kHead)) << address;
  address.remove_prefix(kHead.size());
  std::string out;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (address[i] == '%' && i + 2 < address.size()) {
      out += static_cast<char>(std::stoi(std::string(address.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += address[i];
    }
  }
  return out;
}

TEST(RemoteWindow, TheExplanationIsTextNeverMarkup) {
  const std::string page = explanation_page("https://desk.example/<a>", "it said <script>&\"x\"");
  EXPECT_EQ(page,
            "<!doctype html><meta charset=utf-8><title>VOK</title><body style=\"font:15px "
            "system-ui;max-width:34em;margin:4em auto;padding:0 1em;color:#1d2433\"><h2>VOK on "
            "the other computer isn't answering</h2><p>Check that the other computer is on and "
            "VOK is open there, then open VOK again.</p><details style=\"color:#6b7280\"><summary>"
            "Details</summary><p>https://desk.example/&lt;a&gt;</p><p>it said "
            "&lt;script&gt;&amp;\"x\"</p></details>");
  // Letters, digits, "-", "." and "_" stay; every other byte, "~" included, is "%XX".
  EXPECT_EQ(data_address("a-b.c_d~e f/\xc3\xa9"),
            "data:text/html;charset=utf-8,a-b.c_d%7Ee%20f%2F%C3%A9");
}

TEST(RemoteWindow, OpensTheRuntimesPageOnlyAfterItsHello) {
  fake::Server server;
  server.reply(hello_reply());
  EXPECT_EQ(window_address(server.base() + "/", "vok_t0k", kNever),
            server.base() + "/?token=vok_t0k");
  ASSERT_EQ(server.requests().size(), 1U);

  // A runtime that refuses the token: the details name the address and the refusal.
  server.reply(fake::whole(401, "application/json", R"({"error":"unauthorized"})"));
  const std::string refused = decoded(window_address(server.base(), "old", kNever));
  EXPECT_NE(refused.find(fmt::format("<p>{}</p><p>the VOK runtime at {} refused the access "
                                     "token</p>",
                                     server.base(), server.base())),
            std::string::npos)
      << refused;

  // Plain http to a named host: no request at all, the refusal shown.
  const std::string plain = decoded(window_address("http://desk.example.com", "t", kNever));
  EXPECT_NE(plain.find("http://desk.example.com is plain http: open VOK there over https"),
            std::string::npos)
      << plain;
  EXPECT_EQ(server.requests().size(), 2U);
}

TEST(RemoteWindow, AVisitOpensTheItemAfterTheHelloAndOnlyWithAWindow) {
  fake::Server server;
  Visitor visitor;
  // No window yet: nothing is asked of the runtime.
  auto none = visitor.visit(server.base(), "t", "x", kNever);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), fmt::format("there is no window to open {} in", server.base()));
  EXPECT_TRUE(server.requests().empty());

  std::vector<std::string> went;
  visitor.attach([&](const std::string& address) -> DesktopResult<void> {
    went.push_back(address);
    return {};
  });
  server.reply(hello_reply());
  server.reply(hello_reply());
  ASSERT_TRUE(visitor.visit(server.base(), "tok", "q 1#2/\xc3\xa9", kNever));
  ASSERT_TRUE(visitor.visit(server.base(), "tok", "", kNever));
  EXPECT_EQ(went, (std::vector<std::string>{
                      server.base() + "/?token=tok#item=q%201%232%2F%C3%A9",
                      server.base() + "/?token=tok#item=",
                  }));
  // The runtime's refusal and the plain-http rule come back; the window is not asked.
  server.reply(fake::whole(401, "application/json", "{}"));
  auto refused = visitor.visit(server.base(), "old", "x", kNever);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("the VOK runtime at {} refused the access token", server.base()));
  auto plain = visitor.visit("http://desk.example.com", "t", "x", kNever);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(),
            "http://desk.example.com is plain http: open VOK there over https");
  EXPECT_EQ(went.size(), 2U);
  // A window that is closing, as the shell's navigation answers then, is no window.
  visitor.attach([](const std::string&) -> DesktopResult<void> {
    return std::unexpected(DesktopError("the window is closing"));
  });
  server.reply(hello_reply());
  auto closing = visitor.visit(server.base(), "tok", "x", kNever);
  ASSERT_FALSE(closing);
  EXPECT_EQ(closing.error().message(),
            fmt::format("there is no window to open {} in", server.base()));
}

}  // namespace
}  // namespace vok_desktop::remote
