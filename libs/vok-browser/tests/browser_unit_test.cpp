// The browser tool's pure parts: forming addresses, element numbers, the local-address
// rule's tests and texts, the action list and the distilled page text.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vok_browser/browser.hpp"
#include "vok_browser/local_rule.hpp"
#include "vok_browser/reading.hpp"
#include "vok_browser/surface.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"

namespace vok_browser {
namespace {

// The text must be valid JSON, since the result is unwrapped with no check. A typo in a test's
// literal therefore fails here, before the expectation that uses it.
Json parsed(std::string_view text) {
  return vok_core::json::parse(text).value();
}
// Unwraps unchecked like `parsed`, so each address in a table below must be one that `Url::parse`
// accepts.
vok_net::Url url(std::string_view text) {
  return vok_net::Url::parse(text).value();
}

// The address filter's connections send each relayed piece at once (TCP_NODELAY).
TEST(DialTcp, ConnectionsSendWithoutDelay) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Zeroing leaves `sin_port` at 0, which makes `bind` pick a free port, so runs side by side do
  // not collide.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // Reads back the port `bind` picked, in network byte order, hence the `ntohs` in the dial.
  // `size` goes in as the room available and comes out as the length written.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  // Nothing calls `accept`: the kernel completes the handshake for a listening socket and holds
  // the connection in its backlog, so the dial can succeed within this one thread.
  const int fd = dial_tcp(vok_net::IpAddress::v4(127, 0, 0, 1), ntohs(address.sin_port));
  ASSERT_GE(fd, 0);
  // Starts at 0 so that a failed `getsockopt` cannot leave a value that passes the check for 1.
  int on = 0;
  socklen_t length = sizeof on;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
  EXPECT_EQ(on, 1);
  ::close(fd);
  ::close(listener);
}

TEST(OpenAddress, BareFormsOfThisComputerOpenOverHttpAndOthersOverHttps) {
  struct Case {
    const char* written;
    const char* href;  // or the BadInput message
    bool ok;
  };
  const Case cases[] = {
      {"  example.com/a ", "https://example.com/a", true},
      {"localhost:3000", "http://localhost:3000/", true},
      {"127.0.0.1:8080/x", "http://127.0.0.1:8080/x", true},
      {"http://0.0.0.0:3000/p", "http://localhost:3000/p", true},
      {"http://[::]:3000/", "http://localhost:3000/", true},
      {"HTTP://Example.COM", "http://example.com/", true},
      {"ftp://example.com/f",
       "invalid input for `browser.open`: only http and https pages can be opened", false},
      {"file:///etc/passwd",
       "invalid input for `browser.open`: only http and https pages can be opened", false},
      {"about:blank", "invalid input for `browser.open`: `about:blank` is not an address", false},
  };
  for (const Case& c : cases) {
    auto formed = open_address(c.written);
    // Must stop the test on a mismatch: the next line reads the address or the error according to
    // `c.ok`, and the other side would not be there.
    ASSERT_EQ(formed.has_value(), c.ok) << c.written;
    EXPECT_EQ(c.ok ? formed->href() : formed.error().message(), c.href) << c.written;
  }
}

TEST(ElementRef, NumbersAndNumberTexts) {
  const auto ok = [](const char* input) { return element_ref("browser.click", parsed(input)); };
  // The page text shows an element as `[12]`, so a number copied with its brackets still counts,
  // as do doubled brackets and a leading plus.
  for (const char* input : {R"({"ref":12})", R"({"ref":"12"})", R"({"ref":"[12]"})",
                            R"({"ref":"+12"})", R"({"ref":"[[12]]"})"})
    EXPECT_EQ(ok(input).value(), 12u) << input;
  // The largest unsigned 64-bit number, 2^64 - 1, must come through exactly. One more, given as
  // text in the list below, is refused instead of wrapping to 0.
  EXPECT_EQ(ok(R"({"ref":18446744073709551615})").value(), 18446744073709551615u);
  // A sign with no digits, a negative, a fraction, null and a missing `ref` share one message. A
  // leading space is refused too, unlike in `open_address`, which trims.
  for (const char* input :
       {R"({"ref":-1})", R"({"ref":1.5})", R"({"ref":"twelve"})", R"({})", R"({"ref":"+"})",
        R"({"ref":"-3"})", R"({"ref":"18446744073709551616"})", R"({"ref":null})",
        R"({"ref":" 1"})"})
    EXPECT_EQ(ok(input).error().message(),
              "invalid input for `browser.click`: `ref` is the number of an element in the page's "
              "list")
        << input;
}

TEST(LocalRule, ThisComputerAndPrivateNames) {
  for (const char* u :
       {"http://127.0.0.1/", "http://127.9.9.9:1/", "http://0.0.0.0/", "http://[::1]/",
        "http://[::]/", "http://LocalHost./", "http://a.localhost/"})
    EXPECT_TRUE(this_computer(url(u))) << u;
  // A private network address is not this computer, and `localhost` counts as the last label, not
  // the first: `a.localhost` matches above, `localhost.example` does not.
  for (const char* u :
       {"http://10.0.0.1/", "http://example.com/", "http://[::2]/", "http://localhost.example/"})
    EXPECT_FALSE(this_computer(url(u))) << u;

  struct Case {
    const char* url;
    std::optional<std::string> reason;
  };
  // The reason shows the host in its normal form, so `Printer.Local.` is reported as
  // `printer.local`. A name without a dot counts as private. The `ftp` row has the same host as
  // the first row but gets no reason, so the scheme matters as well.
  const Case cases[] = {
      {"http://intranet/", "refused: intranet is this machine or a private network"},
      {"http://Printer.Local./x", "refused: printer.local is this machine or a private network"},
      {"http://localhost:3000/", "refused: localhost is this machine or a private network"},
      {"http://10.1.2.3/", "refused: 10.1.2.3 is this machine or a private network"},
      {"http://example.com/", std::nullopt},
      {"http://203.0.113.5/", std::nullopt},
      {"http://[2001:db8::1]/", std::nullopt},
      {"ftp://intranet/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(private_by_host(url(c.url)), c.reason) << c.url;
}

TEST(LocalRule, RefusalTexts) {
  const std::string reason = "refused: localhost is this machine or a private network";
  // The reason stays in front word for word and the advice is appended. The first flag selects the
  // signed-in wording; the second goes with pages a project process serves, which is why dropping
  // `signed_in` is worth suggesting for this address.
  EXPECT_EQ(refusal(url("http://localhost/"), reason, true, true),
            reason +
                ". The signed-in browser opens public pages only; open this page without "
                "`signed_in`.");
  EXPECT_EQ(refusal(url("http://10.0.0.1/"),
                    "refused: 10.0.0.1 is this machine or a private network", true, false),
            "refused: 10.0.0.1 is this machine or a private network. This browser opens public "
            "pages only. To show the person any address, show it in their browser view instead "
            "(it opens any address).");
  EXPECT_EQ(refusal(url("http://localhost/"), reason, false, true),
            reason +
                ". This browser opens public pages, and pages on this computer that a process of "
                "this project serves itself (`process.start`). To show the person any address, "
                "show it in their browser view instead (it opens any address).");
}

TEST(BrowserActions, SixActionsAndTheirSchemas) {
  const auto plain = browser_actions(false);
  const auto local = browser_actions(true);
  // Stops here on a wrong count, because the checks below index up to 5. They also rely on the
  // order of the names: 0 is open, 1 read, 4 click and 5 type.
  ASSERT_EQ(plain.size(), 6u);
  std::vector<std::string> names;
  for (const auto& d : plain) names.push_back(d.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"browser.open", "browser.read", "browser.back",
                                      "browser.screenshot", "browser.click", "browser.type"}));
  EXPECT_EQ(plain[0].summary,
            "open a page in a browser and see its text and the elements you can act on, each with "
            "a number");
  EXPECT_EQ(local[0].summary,
            "open a page in a browser and see its text and the elements you can act on, each with "
            "a number. Public pages, and pages on this computer that a process of this project "
            "serves (process.start)");
  // Starts at 1 because the flag changes the summary of `browser.open`; the other five must be
  // identical in both lists, compared as whole JSON texts.
  for (std::size_t i = 1; i < 6; ++i)
    EXPECT_EQ(vok_core::json::dump(vok_core::json::to_value(plain[i]).value()),
              vok_core::json::dump(vok_core::json::to_value(local[i]).value()));
  // Comparing dumped text pins the order of the members too, not just their values.
  const auto schema = [&](std::size_t i) { return vok_core::json::dump(plain[i].input_schema); };
  EXPECT_EQ(
      schema(0),
      R"({"type":"object","required":["url"],"properties":{"url":{"type":"string"},"signed_in":{"type":"boolean","description":"use the person's signed-in browser (their accounts on sites); default: a fresh browser"}}})");
  EXPECT_EQ(schema(1), R"({"type":"object","properties":{}})");
  EXPECT_EQ(
      schema(4),
      R"({"type":"object","required":["ref"],"properties":{"ref":{"type":"integer","description":"the element's number from the page's list"}}})");
  EXPECT_EQ(
      schema(5),
      R"({"type":"object","required":["ref","text"],"properties":{"ref":{"type":"integer","description":"the field's number from the page's list"},"text":{"type":"string","description":"replaces what the field holds"},"submit":{"type":"boolean"}}})");
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(plain[i].reuse, vok_core::Reuse::Volatile);
    // Indexes 4 and 5, click and type, can change something on a page and so rank as Mutate;
    // opening and going back still rank as Observe.
    EXPECT_EQ(plain[i].risk, i >= 4 ? vok_core::RiskTier::Mutate : vok_core::RiskTier::Observe);
    EXPECT_FALSE(plain[i].grant.has_value());
  }
}

TEST(Distill, PageResultsBecomeTheModelsText) {
  const Json page = parsed(
      R"({"url":"https://x.test/","title":"T","text":"line one\nline two","elements":[)"
      R"({"ref":7,"role":"link","name":"Home","href":"https://x.test/h"},)"
      R"({"ref":8,"role":"textbox","name":"Who","value":"Bob"},)"
      R"({"ref":9,"role":"checkbox","name":"Agree","checked":false}],"lines":2,"signed_in":true})");
  auto d = reading::distill("browser.open", page);
  ASSERT_TRUE(d.has_value());
  // The link's `href` is left out of its line, a field's value follows an equals sign, and an
  // unticked box is spelled out as not checked.
  EXPECT_EQ(d->first,
            "\"T\" https://x.test/ \u00b7 signed in (2 lines, 3 elements)\n[7] link \"Home\"\n"
            "[8] textbox \"Who\" = \"Bob\"\n[9] checkbox \"Agree\" (not checked)\nText:\nline one\n"
            "line two");
  EXPECT_EQ(d->second, std::vector<std::string>{"https://x.test/"});
  EXPECT_FALSE(reading::distill("browser.screenshot", page).has_value());
  // An address alone is not enough to count as a page result, so nothing is distilled.
  EXPECT_FALSE(reading::distill("browser.read", parsed(R"({"url":"u"})")).has_value());

  // 41 elements, and texts of exactly 800 and 801 characters (one of them two bytes long).
  Json many = parsed(R"({"title":"M","elements":[]})");
  // One more than the 40 elements that are listed, so number 41 must give way to the note about
  // more elements.
  for (int i = 1; i <= 41; ++i)
    many["elements"].push_back(Json{{"ref", i}, {"role", "button"}, {"name", "b"}});
  // 799 letters and one two-byte letter make 800 characters but 801 bytes. The text must come
  // through whole, which a limit counted in bytes would break.
  many["text"] = std::string(799, 'a') + "\u00e9";
  auto at800 = reading::distill("browser.read", many)->first;
  EXPECT_NE(at800.find("\n[40] button \"b\"\n(more elements: get_evidence on this result, path "
                       "\"elements\")\nText:\n"),
            std::string::npos);
  EXPECT_EQ(at800.find("[41]"), std::string::npos);
  EXPECT_TRUE(at800.ends_with("a\u00e9"));
  // One character over the limit, so the text now ends with the note on how to get the rest.
  many["text"] = std::string(801, 'a');
  EXPECT_TRUE(reading::distill("browser.read", many)
                  ->first.ends_with(
                      "\n(the rest: get_evidence on this result, path \"text\", with `match`)"));
  // `many` has no `url`, and the list then holds one empty string instead of being empty.
  EXPECT_EQ(reading::distill("browser.read", many)->second, std::vector<std::string>{""});
  many["text"] = "";
  EXPECT_EQ(reading::distill("browser.read", many)->first.find("Text:"), std::string::npos);

  // A newline ends a line and does not begin another: "a\n" is 1 line, "a\nb" is 2, and "\n\n" is
  // 2 empty ones.
  EXPECT_EQ(reading::count_lines(""), 0u);
  EXPECT_EQ(reading::count_lines("a"), 1u);
  EXPECT_EQ(reading::count_lines("a\n"), 1u);
  EXPECT_EQ(reading::count_lines("a\nb"), 2u);
  EXPECT_EQ(reading::count_lines("\n\n"), 2u);
}

// A picture of the person's view writes its members in their order, every one always.
TEST(SurfaceSnapshot, WritesEveryMemberInOrder) {
  // The title mixes a non-ASCII letter, which must stay as it is, with quotes, which must be
  // escaped. The slashes in the image and address must stay unescaped.
  const SurfaceSnapshot shot{.image = "/9j/4AAQ",
                             .media_type = "image/jpeg",
                             .url = "https://example.test/a?b=c",
                             .title = "Café \"menu\"",
                             .loading = true,
                             .width = 1280,
                             .height = 900};
  EXPECT_EQ(vok_core::json::dump(shot.to_json()),
            R"({"image":"/9j/4AAQ","media_type":"image/jpeg","url":"https://example.test/a?b=c",)"
            R"("title":"Café \"menu\"","loading":true,"width":1280,"height":900})");
}

}  // namespace
}  // namespace vok_browser
