// The calendar and mail tools against a fake Google on loopback: the authorised request loop,
// what each action sends and answers, and the input each refuses before any request.
#include <gtest/gtest.h>

#include <regex>

#include "services_fixtures.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_net/base64.hpp"
#include "vok_services/connected.hpp"
#include "vok_services/google/calendar.hpp"
#include "vok_services/google/helpers.hpp"
#include "vok_services/google/mail.hpp"

namespace {

namespace google = vok_services::google;
using services_test::Google;
using services_test::json;
using vok_core::json::Value;
using vok_os::sync::CancelToken;

// The account id must equal the one the fixture writes into its store; the refresh token is filed
// under the same id.
google::Ctx ctx_of(const Google& g, std::string service) {
  return google::Ctx{.service = std::move(service),
                     .account = "google:p@example.com",
                     .connections = *g.connections};
}

// Undoes the form encoding of a recorded path, so that the tests can compare readable text.
std::string decoded_query(std::string path) {
  // Plus signs are turned into spaces before the percent codes are read. The other way round, a
  // `%2B` would first become a plus and then wrongly a space.
  for (auto& c : path)
    if (c == '+') c = ' ';
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // The bound makes sure two characters follow the percent sign; `%3A` is read as hexadecimal
    // 58, a colon. The index moves on by two here and by one more in the loop. The two characters
    // must begin with a hex digit, or `stoi` throws.
    if (path[i] == '%' && i + 2 < path.size()) {
      out.push_back(static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(path[i]);
    }
  }
  return out;
}

// Covers the one retry: the first token is refused, a second is fetched, and the same call goes
// out again with it.
TEST(GoogleCtx, AFirstRefusedTokenIsRefreshedAndTheCallTriedOnce) {
  Google g;
  // The fakes answer in the order the replies were queued, so `at-1` serves the first pass and
  // `at-2` the second.
  g.token("at-1");
  g.token("at-2");
  g.api.reply(json(401, R"({"error":{"message":"expired"}})"));
  g.api.reply(json(200, R"({"ok":1})"));
  auto reply = ctx_of(g, "google.calendar")
                   .send(google::Method::get, g.api.base("/x"), {}, nullptr, CancelToken::never());
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["ok"], 1);
  const auto calls = g.api.requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].headers.at("authorization"), "Bearer at-1");
  EXPECT_EQ(calls[1].headers.at("authorization"), "Bearer at-2");
  // Two calls to the token endpoint show that the refused token was dropped and not used again.
  EXPECT_EQ(g.provider.requests().size(), 2u);
}

TEST(GoogleCtx, FailuresSayTheStatusAndTheServicesMessage) {
  struct Case {
    std::vector<std::string> answers;
    std::string text;
  };
  // In the first case both passes get a 401, and the reason comes from the second body, whose
  // error object is empty; `bad token` is never shown. The HTML body does not parse and leaves no
  // reason either. The last case carries a message, which follows the status.
  const std::vector<Case> cases{
      {{json(401, R"({"error":{"message":"bad token"}})"), json(401, R"({"error":{}})")},
       "tool error: 401 Unauthorized: no reason given"},
      {{vok_test::fake::whole(500, "text/html", "<b>down</b>")},
       "tool error: 500 Internal Server Error: no reason given"},
      {{json(400, R"({"error":{"code":400,"message":"Bad Request"}})")},
       "tool error: 400 Bad Request: Bad Request"},
  };
  for (const auto& k : cases) {
    Google g;
    // One token is queued per answer, because a pass that follows a 401 has to fetch a new one.
    for (std::size_t i = 0; i < k.answers.size(); ++i) g.token("at");
    for (const auto& a : k.answers) g.api.reply(a);
    auto reply = ctx_of(g, "google.mail")
                     .send(google::Method::post, g.api.base("/y"), {}, Value{{"a", 1}},
                           CancelToken::never());
    ASSERT_FALSE(reply) << k.text;
    EXPECT_EQ(reply.error().message(), k.text);
  }
  // Here the refresh itself is refused. The error comes from the token step, before a request is
  // built, which is why the API server must have seen nothing.
  Google revoked;
  revoked.provider.reply(json(400, R"({"error":"invalid_grant"})"));
  auto gone =
      ctx_of(revoked, "google.mail")
          .send(google::Method::get, revoked.api.base("/z"), {}, nullptr, CancelToken::never());
  EXPECT_EQ(gone.error().message(),
            "tool error: p@example.com needs connecting again: Google refused the sign-in (400 Bad "
            "Request): invalid_grant");
  EXPECT_TRUE(revoked.api.requests().empty());
}

// Checks the defaults of a listing without a window, and how events with missing or odd members
// are mapped.
TEST(GoogleCalendar, ListingDefaultsToTheNextWeekAndMapsEachEvent) {
  Google g;
  g.token("at");
  // The first event is a whole day without a title, the second has a numeric id and an attendee
  // without an email, and the third is not an object at all.
  g.api.reply(json(200, R"({"items":[
      {"id":"e1","start":{"date":"2026-10-05"},"end":{"date":"2026-10-06"}},
      {"id":7,"summary":"Lunch","location":"Cafe","start":{"dateTime":"2026-10-05T12:00:00Z"},
       "end":{"dateTime":"2026-10-05T13:00:00Z"},"attendees":[{"email":"a@x"},{"name":"n"}]},
      "odd"]})"));
  google::Calendar calendar(ctx_of(g, "google.calendar"));
  // A query of nothing but spaces counts as absent: the pattern below ends right after
  // `maxResults=50`, so no `q` may follow.
  auto out = calendar.events(Value{{"query", "   "}}, CancelToken::never());
  ASSERT_TRUE(out) << out.error().message();
  const std::string path = g.api.requests().at(0).path;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(path, m,
                        std::regex("timeMin=([^&]+)&timeMax=([^&]+)&singleEvents=true&orderBy="
                                   "startTime&maxResults=50$")))
      << path;
  const auto from = vok_core::time::parse_rfc3339(decoded_query(m[1])).value();
  const auto to = vok_core::time::parse_rfc3339(decoded_query(m[2])).value();
  // The default window is compared as a difference of 604800 seconds, which holds whatever the
  // clock says when the test runs.
  EXPECT_EQ(to.unix_seconds - from.unix_seconds, 7 * 24 * 3600);
  EXPECT_TRUE(decoded_query(m[1]).ends_with("Z"));
  EXPECT_TRUE(path.starts_with("/calendar/v3/calendars/primary/events?"));
  // The answer repeats the start that was really sent, so the agent learns which window was used.
  EXPECT_EQ((*out)["from"], decoded_query(m[1]));
  // Nothing is dropped from the list: the odd entry becomes a row with a null id and empty texts.
  // The id 7 stays a number, and the attendee without an email is left out.
  EXPECT_EQ(
      (*out)["events"].dump(),
      R"J([{"id":"e1","title":"(no title)","start":"2026-10-05","end":"2026-10-06","location":"","attendees":[]},)J"
      R"J({"id":7,"title":"Lunch","start":"2026-10-05T12:00:00Z","end":"2026-10-05T13:00:00Z","location":"Cafe","attendees":["a@x"]},)J"
      R"J({"id":null,"title":"(no title)","start":"","end":"","location":"","attendees":[]}])J");
}

TEST(GoogleCalendar, AWindowGivenIsSentAsGivenForGoogleToJudge) {
  Google g;
  g.token("at");
  // The replies are not JSON, so the context returns null and the calendar answers with an empty
  // list. Three are queued, one for each call below.
  for (int i = 0; i < 3; ++i) g.api.reply(json(200, "not json"));
  google::Calendar calendar(ctx_of(g, "google.calendar"));
  auto out = calendar.events(Value{{"from", "2026-10-05T00:00:00-03:00"}, {"query", " lunch "}},
                             CancelToken::never());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ((*out)["events"], Value::array());
  const std::string path = decoded_query(g.api.requests().at(0).path);
  EXPECT_NE(path.find("timeMin=2026-10-05T00:00:00-03:00&"), std::string::npos) << path;
  // The spaces around the query survive: a blank query is left out, but one with words is sent as
  // written.
  EXPECT_TRUE(path.ends_with("&q= lunch ")) << path;
  // Neither checked nor trimmed: the texts go out as the model wrote them, each as the one
  // value of its parameter, and Google answers for them.
  auto loose =
      calendar.events(Value{{"from", " tomorrow"}, {"to", "2026-10-05"}}, CancelToken::never());
  ASSERT_TRUE(loose) << loose.error().message();
  EXPECT_EQ((*loose)["from"], " tomorrow");
  EXPECT_EQ((*loose)["to"], "2026-10-05");
  const std::string sent = g.api.requests().at(1).path;
  EXPECT_NE(sent.find("timeMin=+tomorrow&timeMax=2026-10-05&"), std::string::npos) << sent;
  // The `&` and `=` inside the value are encoded as `%26` and `%3D`. They stay part of `timeMin`
  // and cannot add a parameter of their own.
  auto joined = calendar.events(Value{{"from", "2026-10-05T00:00:00Z&x=1"}}, CancelToken::never());
  ASSERT_TRUE(joined) << joined.error().message();
  const std::string third = g.api.requests().at(2).path;
  EXPECT_NE(third.find("timeMin=2026-10-05T00%3A00%3A00Z%26x%3D1&timeMax="), std::string::npos)
      << third;
  EXPECT_EQ(third.find("&x="), std::string::npos) << third;
}

// Goes through the branches of `time_field` in order: a date, a time with an offset, a time that
// needs the zone, and the refusals.
TEST(GoogleCalendar, TimesAreDatesTimesWithOffsetsOrTimesInAZone) {
  const std::optional<std::string> zone = "America/Sao_Paulo";
  struct Case {
    std::string text;
    std::optional<std::string> zone;
    std::string result;  // the object, or the refusal
  };
  // The zone is given in the first two cases as well, yet must not appear in the result, since
  // neither a date nor a time with an offset needs it. An empty text is refused even with a zone.
  const std::vector<Case> cases{
      {"2026-10-05", zone, R"({"date":"2026-10-05"})"},
      {" 2026-10-05T15:00:00-03:00 ", zone, R"({"dateTime":"2026-10-05T15:00:00-03:00"})"},
      {"2026-10-05T15:00:00", zone,
       R"({"dateTime":"2026-10-05T15:00:00","timeZone":"America/Sao_Paulo"})"},
      {"2026-10-05T15:00:00", std::nullopt,
       "invalid input for `calendar.create`: `2026-10-05T15:00:00` needs an offset "
       "(2026-10-05T15:00:00-03:00) or a `time_zone`"},
      {"", zone,
       "invalid input for `calendar.create`: `` needs an offset (2026-10-05T15:00:00-03:00) or a "
       "`time_zone`"},
  };
  for (const auto& k : cases) {
    auto t = google::time_field(k.text, k.zone);
    // The expected column holds either the object as text or the error message, so one comparison
    // serves both outcomes.
    EXPECT_EQ(t ? t->dump() : t.error().message(), k.result) << k.text;
  }
}

TEST(GoogleCalendar, CreatingSendsTheEventAndAnswersWhatWasAdded) {
  Google g;
  g.token("at");
  g.api.reply(json(200, R"({"id":"ev1","htmlLink":"https://cal/ev1",
                            "start":{"dateTime":"2026-10-05T15:00:00-03:00"},"end":{"date":"2026-10-06"}})"));
  google::Calendar calendar(ctx_of(g, "google.calendar"));
  // The title has spaces to trim and the attendee text has a blank entry between two commas, so
  // two attendees must remain. The empty description is still sent.
  auto out = calendar.create(Value{{"title", "  Review  "},
                                   {"start", "2026-10-05T15:00:00-03:00"},
                                   {"end", "2026-10-06"},
                                   {"description", ""},
                                   {"attendees", " a@x.org, ,b@y.org"}},
                             CancelToken::never());
  ASSERT_TRUE(out) << out.error().message();
  const auto sent = g.api.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  // Attendees are present, so updates go to all of them; the call without attendees at the end of
  // this test must ask for `none`.
  EXPECT_EQ(sent.path, "/calendar/v3/calendars/primary/events?sendUpdates=all");
  EXPECT_EQ(
      sent.body,
      R"({"summary":"Review","start":{"dateTime":"2026-10-05T15:00:00-03:00"},"end":{"date":"2026-10-06"},)"
      R"("description":"","attendees":[{"email":"a@x.org"},{"email":"b@y.org"}]})");
  // The fake reply has no title, so `Review` in the answer comes from the input, while the id and
  // the link come from the reply.
  EXPECT_EQ(
      out->dump(),
      R"({"created":true,"id":"ev1","link":"https://cal/ev1","title":"Review","start":"2026-10-05T15:00:00-03:00",)"
      R"("end":"2026-10-06","attendees":["a@x.org","b@y.org"]})");
  struct Refusal {
    Value input;
    std::string text;
  };
  // The first two inputs have a bad `start` too, and the refusal names the title, so the title is
  // checked first. The last two carry valid dates in order to reach the attendee checks.
  for (const auto& r : std::vector<Refusal>{
           {Value{{"title", "  "}, {"start", "x"}}, "an event needs a `title`"},
           {Value{{"title", "a\nb"}, {"start", "x"}}, "`title` must be one line"},
           {Value{{"title", "t"}, {"start", "2026-10-05"}, {"end", "2026-10-05"}, {"attendees", 5}},
            "addresses are text"},
           {Value{{"title", "t"},
                  {"start", "2026-10-05"},
                  {"end", "2026-10-05"},
                  {"attendees", Value::array({"nobody"})}},
            "`nobody` is not an email address"}}) {
    auto refused = calendar.create(r.input, CancelToken::never());
    ASSERT_FALSE(refused) << r.text;
    EXPECT_EQ(refused.error().message(), "invalid input for `calendar.create`: " + r.text);
  }
  // The count is still the one from the successful call: none of the refusals sent anything.
  EXPECT_EQ(g.api.requests().size(), 1u);
  g.token("at");
  g.api.reply(json(200, "{}"));
  ASSERT_TRUE(calendar.create(Value{{"title", "t"}, {"start", "2026-10-05"}, {"end", "2026-10-05"}},
                              CancelToken::never()));
  EXPECT_TRUE(g.api.requests().at(1).path.ends_with("?sendUpdates=none"));
  // Without attendees the member is left out of the body altogether, not sent as an empty list.
  EXPECT_EQ(g.api.requests().at(1).body.find("attendees"), std::string::npos);
}

// Turns the URL alphabet back into the standard one and restores the padding before decoding. A
// text of 6 characters gets two `=` to reach a multiple of 4.
std::string plain(const std::string& raw) {
  std::string standard = raw;
  for (auto& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (standard.size() % 4) standard.push_back('=');
  return vok_net::base64_decode(standard).value();
}

TEST(GoogleMail, TheMessageIsBuiltHereAndSentWhole) {
  // An empty copy list leaves no `Cc` line, and an empty body ends the message right after the
  // blank line that closes the headers.
  const std::string ascii = plain(google::message({"a@x"}, {}, "Hello", ""));
  EXPECT_EQ(ascii,
            "To: a@x\r\nSubject: Hello\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
            "charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n");
  // A hundred bytes make 34 groups of three, the last one padded, and so 136 characters. That is
  // more than one line of 76, so the wrapping is exercised.
  const std::string body(100, 'b');
  const std::string raw = google::message({"a@x", "Ana <b@y>"}, {"c@z", "d@w"}, "Olá", body);
  // The raw text must be free of padding and of the two characters in which the standard alphabet
  // differs.
  EXPECT_EQ(raw.find_first_of("=+/"), std::string::npos);
  const std::string text = plain(raw);
  EXPECT_NE(text.find("To: a@x, Ana <b@y>\r\nCc: c@z, d@w\r\n"), std::string::npos);
  // One letter outside ASCII is enough to put the subject in its encoded form.
  EXPECT_NE(text.find("Subject: =?UTF-8?B?" + vok_net::base64("Olá") + "?=\r\n"),
            std::string::npos);
  const std::string encoded = vok_net::base64(body);
  ASSERT_EQ(encoded.size(), 136u);
  EXPECT_TRUE(
      text.ends_with("\r\n\r\n" + encoded.substr(0, 76) + "\r\n" + encoded.substr(76) + "\r\n"));

  Google g;
  g.token("at");
  g.api.reply(json(200, R"({"id":"m1"})"));
  google::Mail mail(ctx_of(g, "google.mail"));
  auto out =
      mail.send(Value{{"to", "a@x"}, {"subject", " Hi "}, {"body", "x"}}, CancelToken::never());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->dump(), R"({"sent":true,"id":"m1","to":["a@x"],"subject":"Hi"})");
  EXPECT_EQ(g.api.requests().at(0).path, "/gmail/v1/users/me/messages/send");
  const auto sent = vok_core::json::parse(g.api.requests().at(0).body).value();
  // The request must carry just what `message` builds from the trimmed subject, so building and
  // sending are tied together here.
  EXPECT_EQ(sent["raw"], google::message({"a@x"}, {}, "Hi", "x"));
  // A missing, a null and an empty `to` get the same refusal. In the last two cases the text tries
  // to add a `Bcc` header; the final one does contain an `@`, so it is the line break that gets it
  // refused.
  for (const auto& [input, text] : std::vector<std::pair<Value, std::string>>{
           {Value::object(), "`to` needs an address"},
           {Value{{"to", nullptr}}, "`to` needs an address"},
           {Value{{"to", Value::array()}}, "`to` needs an address"},
           {Value{{"to", 3}}, "addresses are text"},
           {Value{{"to", "a@x"}, {"subject", "a\r\nBcc: e@vil"}}, "`subject` must be one line"},
           {Value{{"to", "a@x\nBcc: e@vil"}}, "`a@x\nBcc: e@vil` is not an email address"}}) {
    auto refused = mail.send(input, CancelToken::never());
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().message(), "invalid input for `mail.send`: " + text);
  }
  // Only the successful mail reached the server; the refusals all came before a request.
  EXPECT_EQ(g.api.requests().size(), 1u);
}

TEST(GoogleHelpers, AddressListsAreTrimmedAndKeepTheirOrder) {
  EXPECT_EQ(google::addresses("a", Value(" a@x , ,b@y ")).value(),
            (std::vector<std::string>{"a@x", "b@y"}));
  // The number is skipped without an error, and the repeated address stays twice.
  EXPECT_EQ(google::addresses("a", Value::array({"a@x", 5, "a@x"})).value(),
            (std::vector<std::string>{"a@x", "a@x"}));
  EXPECT_TRUE(google::addresses("a", nullptr).value().empty());
  EXPECT_EQ(google::one_line("a", "title", "  Lunch ").value(), "Lunch");
  // `list` also passes over what is not text, and gives empty text for a value that is not an
  // array, even a plain string.
  EXPECT_EQ(google::list(Value::array({"a", 1, "b"})), "a, b");
  EXPECT_EQ(google::list(Value("a")), "");
}

}  // namespace
