// web.fetch against fixture pages in the test network namespace: HTML and text pages,
// content types, the byte, character and link caps, redirects and failures.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tool_fakes.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_tools/web/web_adapter.hpp"
#include "web_fixture_server.hpp"

namespace vok_tools::web {
namespace {

using vok_net::http::public_client;
using vok_net::nettest::FixtureServer;
using vok_os::sync::CancelToken;

void fetch_routes(httplib::Server& s, FixtureServer&) {
  s.Get("/doc", [](const httplib::Request& req, httplib::Response& res) {
    // The handler puts its verdict on the request headers into the page, so the test sees it in
    // the fetched text. Both headers must match exactly.
    const bool identified = req.get_header_value("User-Agent") == pages::kBrowserAgent &&
                            req.get_header_value("Accept") ==
                                "text/html,application/xhtml+xml,text/plain;q=0.9,*/*;q=0.5";
    res.set_content(fmt::format("<html><head><title>The &amp;lt; page</title></head><body>"
                                "<nav><a href='/nav'>nav</a></nav>"
                                "<h1>Head</h1><p>{}</p><a href='sub/page'>Sub page</a>"
                                "<a href='mailto:x@y'>mail</a></body></html>",
                                identified ? "identified" : "anonymous"),
                    "text/html; charset=utf-8");
  });
  // The type is in mixed case and the body has outer white space and inner tags, so reading it as
  // HTML would visibly change the text.
  s.Get("/json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("\n  {\"a\": \"<b>1</b>\"}\n ", "Application/JSON; charset=utf-8");
  });
  s.Get("/png", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string("\x89PNG", 4), "image/png");
  });
  // A content type with non-ASCII bytes is treated like a missing one: the page is read as HTML
  // although the value begins with "image/".
  s.Get("/bad-type", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Type", "image/p\xC3\xA4ng");
    res.body = "<p>read as html</p>";
  });
  s.Get("/invalid", [](const httplib::Request&, httplib::Response& res) {
    // The literal is split because "b" is a hex digit and would otherwise join the \xFF escape.
    // \xFF is never valid in UTF-8, and \xC3 opens a two-byte sequence that the end of the body
    // cuts off.
    res.set_content(
        "a\xFF"
        "b\xC3",
        "text/plain");
  });
  s.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    // A page of exactly n bytes whose only text, "END", stands at its very end.
    const std::size_t n = std::stoul(req.matches[1]);
    // The filler sits in an HTML comment, so it adds bytes but no text. The subtraction takes off
    // "<!--", "-->" and "END" (4 + 3 + 3), so n must be at least 10 or the unsigned length wraps.
    std::string page = "<!--";
    page.append(n - 4 - 3 - 3, '-');
    res.set_content(page + "-->END", "text/html");
  });
  // 100,001 lines of two characters make 200,002 characters but only 300,003 bytes, so the
  // character cap is reached long before the byte cap.
  s.Get("/chars", [](const httplib::Request&, httplib::Response& res) {
    std::string text;
    for (int i = 0; i < 100'001; ++i) text += "\u00E9\n";
    res.set_content(text, "text/plain");
  });
  s.Get("/links", [](const httplib::Request&, httplib::Response& res) {
    std::string page;
    // One link more than the sixty that are kept, numbered from 1 so that the last one kept is
    // /l60.
    for (int i = 1; i <= 61; ++i) page += fmt::format("<a href='/l{0}'>link {0}</a>", i);
    res.set_content(page, "text/html");
  });
  s.Get("/away", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://other.test/doc");
  });
  s.Get("/home", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://127.0.0.1/doc");
  });
}

class WebFetch : public vok_net::nettest::ServerSuite<fetch_routes> {
 protected:
  Result<ActionOutput> fetch(std::string url) {
    return tool_.run("web.fetch", Value{{"url", std::move(url)}}, ctx_, CancelToken::never());
  }
  std::string dump(std::string url) {
    auto out = fetch(std::move(url));
    return out ? vok_core::json::dump(out->output) : "error: " + out.error().message();
  }

  // Built without search back ends, which web.fetch does not need.
  WebAdapter tool_{{}, public_client()};
  vok_tools::testing::MapBlobs blobs_;
  RunCtx ctx_{blobs_};
};

// The link inside nav is missing from both text and links, while the mailto link keeps its text
// but is not listed. The two anchors have no space between them, hence "Sub pagemail". The
// relative address is resolved against the page's own.
TEST_F(WebFetch, ReadsAnHtmlPage) {
  EXPECT_EQ(
      dump(" http://203.0.113.5/doc "),
      R"j({"url":"http://203.0.113.5/doc","title":"The < page","lines":3,"text":"# Head\nidentified\nSub pagemail","links":[{"text":"Sub page","url":"http://203.0.113.5/sub/page"}]})j");
  // A page read fills only the output: no command, produced artifacts, pictures or effect.
  auto out = fetch("http://203.0.113.5/doc");
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->command);
  EXPECT_TRUE(out->produced.empty());
  EXPECT_TRUE(out->pictures.empty());
  EXPECT_FALSE(out->effect);
}

TEST_F(WebFetch, ContentTypes) {
  // JSON is read as plain text: trimmed, no title, no links.
  EXPECT_EQ(
      dump("http://203.0.113.5/json"),
      R"j({"url":"http://203.0.113.5/json","title":"","lines":1,"text":"{\"a\": \"<b>1</b>\"}","links":[]})j");
  EXPECT_EQ(dump("http://203.0.113.5/png"),
            "error: tool error: http://203.0.113.5/png is image/png; web.fetch reads HTML and text "
            "pages");
  // Without a content type the page is read as HTML.
  vok_net::nettest::RawServer untyped(
      "203.0.113.5", 8080,
      "HTTP/1.1 200 OK\r\nContent-Length: 30\r\nConnection: close\r\n\r\n"
      "<title>T</title><p>untyped</p>");
  // Without this check a server that could not start would look like a failure of the fetch
  // itself.
  ASSERT_TRUE(untyped.failed().empty());
  // Here the title stands outside a head element, and it appears both as the title and as the
  // first line of the text.
  EXPECT_EQ(
      dump("http://203.0.113.5:8080/"),
      R"j({"url":"http://203.0.113.5:8080/","title":"T","lines":2,"text":"T\nuntyped","links":[]})j");
  EXPECT_EQ(
      dump("http://203.0.113.5/bad-type"),
      R"j({"url":"http://203.0.113.5/bad-type","title":"","lines":1,"text":"read as html","links":[]})j");
}

TEST_F(WebFetch, InvalidUtf8IsReplaced) {
  EXPECT_EQ(
      dump("http://203.0.113.5/invalid"),
      "{\"url\":\"http://203.0.113.5/invalid\",\"title\":\"\",\"lines\":1,\"text\":\"a\xEF\xBF\xBD"
      "b\xEF\xBF\xBD\",\"links\":[]}");
}

TEST_F(WebFetch, TheBodyIsCutAtFourMebibytes) {
  struct Case {
    std::size_t size;
    const char* text;
    bool truncated;
  };
  // A page of exactly the cap is marked although nothing of it was lost.
  const Case cases[] = {
      {std::size_t{5} << 20, "", true}, {kPageBytes, "END", true}, {kPageBytes - 1, "END", false}};
  // At 5 MiB the cut falls inside the comment, so "END" is lost and the text is empty. At exactly
  // kPageBytes "END" survives, and one byte less removes the mark.
  for (const Case& c : cases) {
    auto out = fetch(fmt::format("http://203.0.113.5/bytes/{}", c.size));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ((*out->output)["text"], c.text) << c.size;
    // The member is present only on a cut page, so its absence is what is checked, not a value of
    // false.
    EXPECT_EQ(out->output->contains("truncated"), c.truncated) << c.size;
  }
}

TEST_F(WebFetch, TheTextIsCutAtTwoHundredThousandCharacters) {
  auto out = fetch("http://203.0.113.5/chars");
  ASSERT_TRUE(out) << out.error().message();
  std::string expected;
  for (int i = 0; i < 100'000; ++i) expected += "\u00E9\n";
  EXPECT_EQ((*out->output)["text"], expected);
  EXPECT_EQ((*out->output)["lines"], 100'000);
  EXPECT_EQ((*out->output)["truncated"], true);
}

// The first sixty links are kept in page order, and dropping the rest does not mark the page as
// truncated.
TEST_F(WebFetch, KeepsSixtyLinks) {
  auto out = fetch("http://203.0.113.5/links");
  ASSERT_TRUE(out);
  const auto& links = (*out->output)["links"];
  ASSERT_EQ(links.size(), 60u);
  EXPECT_EQ(links[59]["url"], "http://203.0.113.5/l60");
  EXPECT_FALSE(out->output->contains("truncated"));
}

// The reported url and the base for relative links are those of the page finally reached, not of
// the one asked for.
TEST_F(WebFetch, RedirectsEndAtTheFinalAddress) {
  auto out = fetch("http://203.0.113.5/away");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ((*out->output)["url"], "http://other.test/doc");
  EXPECT_EQ((*out->output)["links"][0]["url"], "http://other.test/sub/page");
  // Each redirect target goes through the same refusal as a first address, so a public page cannot
  // lead to this machine. The message starts with the address that was asked for.
  EXPECT_EQ(dump("http://203.0.113.5/home"),
            "error: tool error: http://203.0.113.5/home: error following redirect: refused: "
            "127.0.0.1 is this machine or a private network");
}

TEST_F(WebFetch, Failures) {
  EXPECT_EQ(dump("http://203.0.113.5/missing"),
            "error: tool error: http://203.0.113.5/missing answered 404 Not Found");
  // This name is refused while connecting, not by the check on the written address, so the refusal
  // comes wrapped in a request error.
  EXPECT_EQ(
      dump("http://loopback.test/doc"),
      "error: tool error: http://loopback.test/doc: error sending request: could not connect: "
      "refused: loopback.test is this machine or a private network");
  // rfind with position 0 tests for a prefix: the reason that follows is left open, and the host
  // must appear in lower case.
  EXPECT_EQ(dump("http://PUBLIC.test:81/doc")
                .rfind("error: tool error: http://public.test:81/doc: error sending request: ", 0),
            0u)
      << dump("http://PUBLIC.test:81/doc");
}

}  // namespace
}  // namespace vok_tools::web
