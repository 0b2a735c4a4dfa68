// A device's Terminal routes against a live server over a fake host: what each route checks
// before it calls, the one host call it makes for the device, how the host's answer becomes
// the protocol's record, and the fixed answers of its failures.
#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_server/serve/route_helpers.hpp"

namespace vok_server::testing {
namespace {

namespace json = vok_core::json;

// One token_file server with one signed-in device. The members initialise in declaration order,
// and each needs the one before it: the server issues `device`, and `device_id` is computed from
// that token. Reordering them would read a member that is not built yet.
struct TerminalServer {
  std::unique_ptr<TestServer> t = start_server(
      {.mode = Mode::token_file, .client_listener = false, .assets = false, .options = {}});
  std::string device = t->session_token();
  std::string device_id = serve::client_device_id(device);

  // Sends the JSON body as given, so a test can post malformed input. The token is read from
  // `device` at the time of the call, which lets a test assign another token and go on posting.
  // With `signed_in` false the Authorization header is left out entirely.
  CurlResponse post(std::string_view route, std::string body, bool signed_in = true) const {
    std::vector<std::string> headers{"Content-Type: application/json"};
    if (signed_in) headers.push_back("Authorization: Bearer " + device);
    return curl_request({"POST",
                         t->url("/client/v1/terminals/" + std::string(route)),
                         std::move(headers),
                         std::move(body),
                         {}});
  }
  // The host's calls (method and params) since the last look.
  std::vector<std::pair<std::string, json::Value>> calls() {
    // The host returns its list from the start, so the part already handed out is skipped by
    // count. After four calls have been looked at, `seen_` is 4 and the next look starts at the
    // fifth. This relies on the host's list only growing.
    auto all = t->host->calls();
    std::vector<std::pair<std::string, json::Value>> fresh(all.begin() + seen_, all.end());
    seen_ = all.size();
    return fresh;
  }

 private:
  std::size_t seen_ = 0;
};

// The placeholders stand outside quotes so that the sizes arrive as JSON numbers.
constexpr std::string_view kOpen =
    R"({"projectId":"p1","cols":%C,"rows":%R,"copyLargeProject":false})";

// Each placeholder is two characters and is replaced once. The first replacement inserts only a
// number, so it cannot disturb the search for the second: `open_body(2, 1000)` gives
// `"cols":2,"rows":1000`.
std::string open_body(int cols, int rows) {
  std::string body(kOpen);
  body.replace(body.find("%C"), 2, std::to_string(cols));
  body.replace(body.find("%R"), 2, std::to_string(rows));
  return body;
}

TEST(TerminalRoutes, AnOpenCallsTheHostForTheDeviceAndShapesItsAnswer) {
  TerminalServer s;
  // The answer is deliberately uneven: it has no place and no history, `ended` is a string instead
  // of a boolean, and `cursor` is a number that the route must turn into the string "12".
  s.t->host->answer([](std::string_view, const json::Value&, const auto&) {
    return vok_core::Expected<json::Value, HostError>(json::Value{
        {"session", "term-1"},
        {"generation", "g1"},
        {"cwd", "/home/p1"},
        {"cursor", 12},
        {"ended", "yes"},
        {"reattached", true},
        {"ref", {{"kind", "terminal"}, {"authority", {{"scope", "project"}, {"route", "h1"}}}}},
        {"project", {{"id", "p1"}, {"name", "Garden"}}}});
  });
  // 2 and 1000 are the outermost sizes that pass; the next test has 1 and 1001 refused.
  const auto opened = s.post("open", open_body(2, 1000));
  ASSERT_EQ(opened.status, 200) << opened.body;
  // No place in the answer: this computer; no history: empty; "ended" only when true.
  EXPECT_EQ(opened.body,
            R"({"handle":"h1","generation":"g1","cwd":"/home/p1","history":"","cursor":"12",)"
            R"("ended":false,"reattached":true,"project":{"id":"p1","name":"Garden",)"
            R"("computer":"This computer","hasFolder":true},"computer":"This computer"})");
  const auto calls = s.calls();
  // Stops the test here if the count is wrong, since indexing an empty list below would be
  // undefined.
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].first, "project_terminal_open");
  // The request's names are translated on the way: `projectId` becomes `project` and
  // `copyLargeProject` becomes `big`. The request names no place, so an empty one is passed.
  EXPECT_EQ(json::to_text(calls[0].second).value_or(""),
            R"({"project":"p1","place":"","cols":2,"rows":1000,"big":false})");
  const HostCaller caller = s.t->host->callers().back();
  EXPECT_EQ(caller.owner, "device:" + s.device_id);
  EXPECT_EQ(caller.scope, CallerScope::owner);
  EXPECT_EQ(caller.device, "Desk \u203a Phone");
}

TEST(TerminalRoutes, WhatTheRequestAloneShowsIsAnsweredBeforeAnyCall) {
  TerminalServer s;
  // The device must own h1, because a handle it does not own also gets the stale answer. Without
  // this the resize and read cases could pass for the wrong reason.
  s.t->host->own_terminal(s.device_id, "h1");
  const std::string stale =
      R"({"code":"terminal_stale","display":"This Terminal changed. Reopen it."})";
  const std::string refused = R"({"code":"terminal_write_refused","display":"This Terminal did )"
                              R"(not accept that input. Reopen it before typing again."})";
  const std::string unavailable = R"({"code":"terminal_unavailable","display":"This Terminal )"
                                  R"(is not available. Check the project and computer."})";
  // Ends right after `"sequence":` so that a case supplies the raw value: `"1a"` is a string that
  // is no number, while `1` is a number where a string is required.
  const std::string write_head = R"({"handle":"h1","generation":"g1","sequence":)";
  struct Case {
    std::string route;
    std::string body;
    long status;
    std::string answer;
  };
  // A missing field or a wrong JSON type gets 400, and a well-formed value that cannot be used
  // gets 409. The values sit just past their limits: 1 and 1001 for sizes, 16385 bytes of input,
  // and 18446744073709551616, which is 2^64 and so one more than 64 unsigned bits hold. 70000
  // rows, beyond 16 bits, counts as malformed, unlike 1001.
  const std::vector<Case> cases = {
      {"open", open_body(1, 24), 409, unavailable},
      {"open", open_body(1001, 24), 409, unavailable},
      {"open", open_body(80, 1), 409, unavailable},
      {"open", open_body(80, 70000), 400,
       R"({"code":"invalid_request","display":"Check the Terminal details and try again."})"},
      {"open", "{}", 400,
       R"({"code":"invalid_request","display":"Check the Terminal details and try again."})"},
      {"resize", R"({"handle":"h1","generation":"g1","cols":80,"rows":1001})", 409, stale},
      {"resize", R"({"handle":"h1"})", 400,
       R"({"code":"invalid_request","display":"Check the Terminal size and try again."})"},
      // Too much input is refused before its malformed sequence is looked at.
      {"write", write_head + R"("x","data":")" + std::string(16385, 'a') + R"("})", 409, refused},
      {"write", write_head + R"("","data":"a"})", 409, refused},
      {"write", write_head + R"("1a","data":"a"})", 409, refused},
      {"write", write_head + R"("18446744073709551616","data":"a"})", 409, refused},
      {"write", write_head + R"(1,"data":"a"})", 400,
       R"({"code":"invalid_request","display":"Check the Terminal input and try again."})"},
      {"read", R"({"handle":"h1","generation":"g1","after":"-1"})", 409, stale},
      // A position given as a number is not read.
      {"read", R"({"handle":"h1","generation":"g1","after":0})", 400,
       R"({"code":"invalid_request","display":"Check the Terminal details and try again."})"},
      {"end", R"({"handle":"h1"})", 400,
       R"({"code":"invalid_request","display":"Check the Terminal details and try again."})"},
  };
  for (const Case& c : cases) {
    const auto r = s.post(c.route, c.body);
    // The body is cut to 80 characters in the message, or a failure of the oversized write would
    // print its 16385 characters.
    EXPECT_EQ(r.status, c.status) << c.route << " " << c.body.substr(0, 80);
    EXPECT_EQ(r.body, c.answer) << c.route << " " << c.body.substr(0, 80);
  }
  // Nothing has looked at the calls before this, so one check covers the whole table.
  EXPECT_TRUE(s.calls().empty());
  // The body is a valid open, which leaves the missing token as the only reason for the 401.
  const auto signed_out = s.post("open", open_body(80, 24), false);
  EXPECT_EQ(signed_out.status, 401);
  EXPECT_EQ(signed_out.body, R"({"code":"signed_out","display":"This device is no longer )"
                             R"(connected. Pair it again."})");

  // A browser paired with a code holds a session that passes the device check, but the
  // Terminal is not for it here either: no route of it reaches the host.
  const std::string browser = s.t->session_token(access::CredentialScope::owner, "Browser");
  // The same open body goes to all five routes. It has no handle, which would earn a 400 from the
  // others, so a 403 shows that the session is judged before the body.
  for (const std::string_view route : {"open", "read", "write", "resize", "end"}) {
    const auto refused =
        curl_request({"POST",
                      s.t->url("/client/v1/terminals/" + std::string(route)),
                      {"Content-Type: application/json", "Authorization: Bearer " + browser},
                      open_body(80, 24),
                      {}});
    EXPECT_EQ(refused.status, 403) << route;
    EXPECT_EQ(refused.body, R"({"code":"terminal_not_allowed","display":"A browser paired with )"
                            R"(a code cannot open this computer's Terminal."})");
  }
  EXPECT_TRUE(s.calls().empty());
  // The owner's own saved token still may.
  s.device = s.t->saved_token();
  // Only the absence of the 403 is checked, as no host answer was set for this open.
  EXPECT_NE(s.post("open", open_body(80, 24)).status, 403);
}

TEST(TerminalRoutes, CallsOnAHandleRunTheTerminalKindsOnItsReference) {
  TerminalServer s;
  s.t->host->own_terminal(s.device_id, "h1");
  // Only the read gets data back. The other kinds get a null value, which their routes still
  // report as accepted.
  s.t->host->answer([](std::string_view, const json::Value& params, const auto&) {
    if (params["operation"]["kind"] == "terminal_read")
      return vok_core::Expected<json::Value, HostError>(json::Value{
          {"generation", "g1"}, {"data", "$ ls\n"}, {"base", -4}, {"cursor", 9}, {"gap", true}});
    return vok_core::Expected<json::Value, HostError>(json::Value());
  });
  const auto read = s.post("read", R"({"handle":"h1","generation":"g1","after":"+5"})");
  ASSERT_EQ(read.status, 200) << read.body;
  // The negative base is raised to "0", positions become strings, and the missing `ended` reads as
  // false.
  EXPECT_EQ(read.body, R"({"generation":"g1","data":"$ ls\n","base":"0","cursor":"9",)"
                       R"("gap":true,"ended":false})");
  // Exactly the most one write takes is passed on.
  const std::string input(16384, 'a');
  const auto wrote = s.post("write", R"({"handle":"h1","generation":"g1","sequence":"1",)"
                                     R"("data":")" +
                                         input + R"("})");
  EXPECT_EQ(wrote.status, 200);
  EXPECT_EQ(wrote.body, R"({"accepted":true})");
  EXPECT_EQ(s.post("resize", R"({"handle":"h1","generation":"g1","cols":1000,"rows":2})").body,
            R"({"accepted":true})");
  EXPECT_EQ(s.post("end", R"({"handle":"h1","generation":"g1"})").body, R"({"accepted":true})");
  const auto calls = s.calls();
  ASSERT_EQ(calls.size(), 4U);
  // The first call's reference is the yardstick: the calls that follow must carry an equal one.
  const json::Value ref = calls[0].second["ref"];
  EXPECT_EQ(ref["authority"]["route"], "h1");
  // In the order of the posts above; the route named "end" runs `terminal_close`.
  const std::vector<std::string> kinds = {"terminal_read", "terminal_write", "terminal_resize",
                                          "terminal_close"};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].first, "resource");
    EXPECT_EQ(calls[i].second["ref"], ref);
    EXPECT_EQ(calls[i].second["operation"]["kind"], kinds[i]);
  }
  // Whole objects are compared, so an extra field would fail. "+5" was read as the number 5, and
  // the handle is absent because the reference carries it.
  EXPECT_EQ(calls[0].second["operation"]["input"],
            (json::Value{{"generation", "g1"}, {"after", 5}}));
  EXPECT_EQ(calls[1].second["operation"]["input"]["sequence"], 1);
  EXPECT_EQ(calls[1].second["operation"]["input"]["data"], input);
  // Resize and end do not pass the generation on in their input, though their requests must name
  // it.
  EXPECT_EQ(calls[2].second["operation"]["input"], (json::Value{{"cols", 1000}, {"rows", 2}}));
  EXPECT_EQ(calls[3].second["operation"]["input"], json::Value::object());
}

TEST(TerminalRoutes, AnotherDevicesHandleOrAFailedCallGetsTheRoutesFixedAnswer) {
  TerminalServer s;
  s.t->host->own_terminal("someone-else", "h2");
  s.t->host->own_terminal(s.device_id, "h1");
  const std::string stale =
      R"({"code":"terminal_stale","display":"This Terminal changed. Reopen it."})";
  // Another device's handle and an outdated generation get the same answer, so the reply does not
  // reveal that h2 exists.
  EXPECT_EQ(s.post("read", R"({"handle":"h2","generation":"g1","after":"0"})").body, stale);
  EXPECT_EQ(s.post("read", R"({"handle":"h1","generation":"g0","after":"0"})").body, stale);
  EXPECT_TRUE(s.calls().empty());
  s.t->host->answer([](std::string_view, const json::Value&, const auto&) {
    return vok_core::Expected<json::Value, HostError>(
        std::unexpected(HostError("that project Terminal route ended")));
  });
  const auto ended = s.post("end", R"({"handle":"h1","generation":"g1"})");
  EXPECT_EQ(ended.status, 409);
  // The code matches the other stale answers but the text is the end route's own, and the host's
  // error message does not appear in it.
  EXPECT_EQ(ended.body, R"({"code":"terminal_stale","display":"This Terminal already ended."})");
  // An open whose answer has no route waits for the desktop's confirmation: unavailable.
  s.t->host->answer([](std::string_view, const json::Value&, const auto&) {
    return vok_core::Expected<json::Value, HostError>(json::Value{{"confirm", true}});
  });
  EXPECT_EQ(s.post("open", open_body(80, 24)).status, 409);
}

}  // namespace
}  // namespace vok_server::testing
