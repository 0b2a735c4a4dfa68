// The page back ends against fixture services in the test network namespace: the Brave
// Search result page and the Wikipedia search interface, their requests, answers and
// failures, and the web tool asking them in order.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tool_fakes.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_tools/web/pages.hpp"
#include "vok_tools/web/web_adapter.hpp"
#include "web_fixture_server.hpp"

namespace vok_tools::web {
namespace {

using vok_net::http::public_client;
using vok_net::nettest::FixtureServer;
using vok_os::sync::CancelToken;

// One result in the markup the Brave reader looks for. The first anchor points to the engine's own
// domain and must be passed over; the second carries the hit. For i = 2 the hit is "Result 2" at
// /r2, with the snippet "About 2" once the bold tags are gone.
std::string result_block(int i) {
  return fmt::format(
      "<div class=\"snippet\" data-type=\"web\"><a href=\"https://search.brave.com/x\">own</a>"
      "<a href=\"https://203.0.113.5/r{0}\"><div class=\"title\">Result {0}</div></a>"
      "<div class=\"content\">About <b>{0}</b></div></div>",
      i);
}

// The query text picks the answer, so a test chooses a failure by what it searches for. The
// handlers keep no state and none of them waits, which is why the server argument goes unused.
void pages_routes(httplib::Server& s, FixtureServer&) {
  s.Get("/search", [](const httplib::Request& req, httplib::Response& res) {
    // The request as Brave Search is asked: the query first, then source=web.
    const bool expected_request = req.target.starts_with("/search?q=") &&
                                  req.target.ends_with("&source=web") &&
                                  req.get_header_value("User-Agent") == pages::kBrowserAgent &&
                                  req.get_header_value("Accept-Language") == "en-US,en;q=0.9";
    // A request with the wrong order of parameters or the wrong headers gets 400, which no test
    // expects, so it shows up as a failed comparison.
    if (!expected_request) {
      res.status = 400;
      return;
    }
    const std::string q = req.get_param_value("q");
    if (q == "busy") {
      res.status = 429;
    } else if (q == "huge") {
      // One byte over the limit, the smallest body that has to be refused.
      res.set_content(std::string(pages::kMaxAnswerBytes + 1, 'x'), "text/html");
    } else if (q == "none") {
      res.set_content("<html>nothing here</html>", "text/html");
    } else if (q == "latin") {
      // The byte E9 is "é" in ISO-8859-1 but not valid UTF-8 here, so the right title comes out
      // only if the declared charset is used. The block has no content element, hence the empty
      // snippet.
      res.set_content(
          "data-type=\"web\"<a href=\"https://203.0.113.5/\"><div class=\"title\">Caf\xE9</div>",
          "text/html; charset=ISO-8859-1");
    } else if (q == "two words & more") {
      std::string page = "<html>";
      // Ten results, more than the test asks for, so that the limit is what cuts the list.
      for (int i = 1; i <= 10; ++i) page += result_block(i);
      res.set_content(page, "text/html; charset=utf-8");
    } else {
      // Any other query ends here, among them "down", which the tool test uses to make both
      // engines fail.
      res.status = 500;
    }
  });
  s.Get("/w/api.php", [](const httplib::Request& req, httplib::Response& res) {
    const std::string q = req.get_param_value("srsearch");
    // The limit is compared with its own parsed value: this checks that srlimit comes last, not
    // which number it holds. The agent text is matched exactly, so a change to it, its version
    // included, has to be made here too or every search gets 400.
    const bool expected_request =
        req.target.starts_with("/w/api.php?action=query&list=search&format=json&srsearch=") &&
        req.target.ends_with("&srlimit=" + req.get_param_value("srlimit")) &&
        req.get_header_value("User-Agent") == "VOK/0.55.0 (https://product.test/)";
    if (!expected_request) {
      res.status = 400;
    } else if (q == "down") {
      res.status = 503;
    } else if (q == "garbage") {
      // Sent with status 200, so the failure has to come from reading the body and not from the
      // status.
      res.set_content("<html>not json</html>", "text/html");
    } else if (q == "empty") {
      // A valid answer without a "query" member means no hits and is not an error.
      res.set_content(R"j({"batchcomplete":""})j", "application/json");
    } else {
      // Three entries give two hits: the one without a title is dropped, the one without a snippet
      // is kept with an empty one. "busy" lands here too, so Wikipedia answers the query that
      // Brave refuses.
      res.set_content(
          R"j({"query":{"search":[{"title":"What is it?","snippet":"<span class=\"searchmatch\">it</span> &amp; more"},)j"
          R"j({"snippet":"no title"},{"title":"A+B (band)"}]}})j",
          "application/json");
    }
  });
}

class WebPages : public vok_net::nettest::ServerSuite<pages_routes> {
 protected:
  // Returned by value, so a test can redirect one address in its own copy without touching the
  // others.
  static pages::Services services() {
    return pages::Services{.brave_endpoint = "http://203.0.113.5/search",
                           .brave_domain = "brave.com",
                           .wikipedia_api = "http://public.test/w/api.php",
                           .wikipedia_articles = "https://en.wikipedia.test/wiki/",
                           .product_address = "https://product.test/"};
  }
  // Puts hits and errors into one string, so successes and failures are compared in the same way
  // and a mismatch prints in full.
  static std::string outcome(const Result<std::vector<Hit>>& hits) {
    if (!hits) return "error: " + hits.error().message();
    return vok_core::json::dump(*vok_core::json::to_value(*hits));
  }
};

TEST_F(WebPages, BraveAnswersTheFirstHitsOfItsPage) {
  const auto brave = pages::brave(public_client(), services());
  EXPECT_EQ(brave->name(), "brave");
  // The "&" in the query must be sent encoded. Bare, it would end the parameter at "two words "
  // and the handler would answer 500.
  EXPECT_EQ(outcome(brave->search("two words & more", 3, CancelToken::never())),
            R"j([{"title":"Result 1","url":"https://203.0.113.5/r1","snippet":"About 1"},)j"
            R"j({"title":"Result 2","url":"https://203.0.113.5/r2","snippet":"About 2"},)j"
            R"j({"title":"Result 3","url":"https://203.0.113.5/r3","snippet":"About 3"}])j");
  EXPECT_EQ(outcome(brave->search("none", 6, CancelToken::never())), "[]");
  // The page's charset decides how it is read.
  EXPECT_EQ(outcome(brave->search("latin", 6, CancelToken::never())),
            R"j([{"title":"Café","url":"https://203.0.113.5/","snippet":""}])j");
}

TEST_F(WebPages, BraveFailures) {
  const auto brave = pages::brave(public_client(), services());
  EXPECT_EQ(outcome(brave->search("busy", 6, CancelToken::never())),
            "error: tool error: brave answered 429 Too Many Requests");
  // The client's own texts, the address included.
  const std::string huge = outcome(brave->search("huge", 6, CancelToken::never()));
  // Only the start is compared; what follows the address is left open.
  EXPECT_TRUE(
      huge.starts_with("error: tool error: brave: error reading response body for url "
                       "(http://203.0.113.5/search?q=huge&source=web)"))
      << huge;
  auto unreachable = services();
  unreachable.brave_endpoint = "http://loopback.test/search";
  EXPECT_EQ(
      outcome(pages::brave(public_client(), unreachable)->search("q", 6, CancelToken::never())),
      "error: tool error: brave: error sending request for url "
      "(http://loopback.test/search?q=q&source=web): could not connect: refused: "
      "loopback.test is this machine or a private network");
}

TEST_F(WebPages, WikipediaAnswersArticleAddresses) {
  const pages::Wikipedia wikipedia(public_client(), services());
  EXPECT_EQ(wikipedia.name(), "wikipedia");
  // Blanks in a title become underscores and "?" becomes %3F, since a bare one would start a query
  // string; "+" and the brackets stay. The snippet loses its tags and has its references decoded.
  EXPECT_EQ(
      outcome(wikipedia.search("what", 4, CancelToken::never())),
      R"j([{"title":"What is it?","url":"https://en.wikipedia.test/wiki/What_is_it%3F","snippet":"it & more"},)j"
      R"j({"title":"A+B (band)","url":"https://en.wikipedia.test/wiki/A+B_(band)","snippet":""}])j");
  EXPECT_EQ(outcome(wikipedia.search("empty", 4, CancelToken::never())), "[]");
}

TEST_F(WebPages, WikipediaFailures) {
  const pages::Wikipedia wikipedia(public_client(), services());
  EXPECT_EQ(outcome(wikipedia.search("down", 4, CancelToken::never())),
            "error: tool error: wikipedia answered 503 Service Unavailable");
  const std::string garbage = outcome(wikipedia.search("garbage", 4, CancelToken::never()));
  EXPECT_TRUE(garbage.starts_with("error: tool error: wikipedia: ")) << garbage;
  auto unreachable = services();
  unreachable.wikipedia_api = "http://loopback.test/w/api.php";
  EXPECT_EQ(
      outcome(pages::Wikipedia(public_client(), unreachable).search("q", 4, CancelToken::never())),
      "error: tool error: wikipedia: error sending request for url "
      "(http://loopback.test/w/api.php?action=query&list=search&format=json&srsearch=q&"
      "srlimit=4): could not connect: refused: loopback.test is this machine or a private "
      "network");
}

TEST_F(WebPages, TheToolGoesOnPastFailingBackEnds) {
  auto failing = services();
  failing.wikipedia_api = "http://203.0.113.5/w/api.php";
  WebAdapter tool = WebAdapter::create(failing);
  vok_tools::testing::MapBlobs blobs;
  RunCtx ctx(blobs);
  // Brave answers 429 and Wikipedia is asked next. The output names the engine that answered and
  // says nothing of the earlier failure.
  auto out = tool.run("web.search", Value{{"query", "busy"}}, ctx, CancelToken::never());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(
      vok_core::json::dump(out->output),
      R"j({"query":"busy","engine":"wikipedia","results":[{"title":"What is it?","url":"https://en.wikipedia.test/wiki/What_is_it%3F","snippet":"it & more"},{"title":"A+B (band)","url":"https://en.wikipedia.test/wiki/A+B_(band)","snippet":""}]})j");
  // When every engine fails, the run itself still succeeds: the results are empty and the note
  // gives each engine's error in the order they were asked.
  auto none = tool.run("web.search", Value{{"query", "down"}}, ctx, CancelToken::never());
  ASSERT_TRUE(none);
  EXPECT_EQ(
      vok_core::json::dump(none->output),
      R"j({"query":"down","results":[],"note":"no engine returned results (brave: tool error: brave answered 500 Internal Server Error; wikipedia: tool error: wikipedia answered 503 Service Unavailable)"})j");
}

}  // namespace
}  // namespace vok_tools::web
