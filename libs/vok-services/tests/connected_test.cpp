// Connected accounts as the agents see them: the distilled results of the tools, the tools a
// connected account supplies, and the texts of finding, proposing and acquiring capabilities.
#include "vok_services/connected.hpp"

#include <gtest/gtest.h>

#include "services_fixtures.hpp"
#include "vok_core/json/value.hpp"
#include "vok_services/distill.hpp"
#include "vok_tools/adapter.hpp"

namespace {

using services_test::Google;
using vok_core::json::Value;
using vok_os::sync::CancelToken;
using vok_services::ConnectedTools;

// An account with this scope alone has mail but lacks calendar, which leaves exactly one
// capability to offer.
const std::vector<std::string> kMailOnly{"https://www.googleapis.com/auth/gmail.send"};

TEST(ConnectedDistill, EventsShowTwentyFiveLinesAndSayWhereTheRestIs) {
  auto events = [](int n) {
    Value list = Value::array();
    for (int i = 0; i < n; ++i)
      list.push_back(Value{{"start", fmt::format("s{}", i)},
                           {"end", "e"},
                           {"title", "t"},
                           {"location", i == 0 ? "Room" : ""}});
    return Value{{"from", "F"}, {"to", "T"}, {"events", list}};
  };
  // With 26 events the heading counts them all, but the lines stop at s24, the twenty-fifth. The
  // closing note then names the path under which the full list can be read.
  auto many = vok_services::distill("calendar.events", events(26)).value();
  EXPECT_TRUE(
      many.first.starts_with("26 event(s) from F to T\n- s0 to e: t (Room)\n- s1 to e: t\n"));
  EXPECT_TRUE(many.first.ends_with(
      "\n- s24 to e: t\n(more: get_evidence on this result, path \"events\")"));
  EXPECT_EQ(many.first.find("s25"), std::string::npos);
  // Exactly 25 events is the edge: all are shown and the closing note is absent.
  auto exactly = vok_services::distill("calendar.events", events(25)).value();
  EXPECT_TRUE(exactly.first.ends_with("- s24 to e: t"));
  // Events that are not a list, and an action without a distilled form, both give no result
  // instead of an empty text.
  EXPECT_EQ(vok_services::distill("calendar.events", Value{{"events", 1}}), std::nullopt);
  EXPECT_EQ(vok_services::distill("other.thing", events(1)), std::nullopt);

  auto created =
      vok_services::distill("calendar.create", Value{{"title", "Review"},
                                                     {"start", "A"},
                                                     {"end", "B"},
                                                     {"link", "https://cal/1"},
                                                     {"attendees", Value::array({"a@x", "b@y"})}})
          .value();
  EXPECT_EQ(created.first, "added \"Review\", A to B, invited a@x, b@y");
  EXPECT_EQ(created.second, std::vector<std::string>{"https://cal/1"});
  // Absent members read as empty text, which explains the two spaces before `to`. The list of
  // links still holds one entry, an empty one.
  auto alone = vok_services::distill("calendar.create", Value{{"title", "R"}}).value();
  EXPECT_EQ(alone.first, "added \"R\",  to ");
  EXPECT_EQ(alone.second, std::vector<std::string>{""});
  auto sent = vok_services::distill("mail.send",
                                    Value{{"subject", "Hi"}, {"to", Value::array({"a@x", "b@y"})}})
                  .value();
  EXPECT_EQ(sent.first, "sent \"Hi\" to a@x, b@y");
  // A sent mail has no link, so unlike a created event it gives an empty list.
  EXPECT_TRUE(sent.second.empty());
}

// The fixture's default account holds both scopes. Nothing is left to offer, and acquiring answers
// at once with the tools that are already there.
TEST(ConnectedTools, AnAccountWithBothScopesSuppliesMailThenCalendar) {
  Google g;
  ConnectedTools tools(*g.connections);
  std::vector<std::string> names;
  for (const auto& a : tools.adapters_for("any project")) names.push_back(a->name());
  EXPECT_EQ(names, (std::vector<std::string>{"mail", "calendar"}));
  EXPECT_TRUE(tools.reserved_names().empty());
  EXPECT_FALSE(tools.active()) << "nothing left to connect";
  EXPECT_EQ(tools.offer(), std::nullopt);
  EXPECT_EQ(tools.find("calendar", CancelToken::never()),
            "Calendar is ready: its tools are calendar.*");
  // The need is a phrase, not a capability name, and it still leads to Mail.
  auto acquired = tools.acquire("send an email", false, CancelToken::never());
  EXPECT_TRUE(acquired.acquired);
  EXPECT_EQ(acquired.message,
            "Mail is connected (p@example.com). Its tools are ready to call: mail.send.");
  ASSERT_EQ(acquired.tools.size(), 1u);
  EXPECT_EQ(acquired.tools[0]->name(), "mail");
  // An id without an adapter gives a null pointer, so callers test the result before use.
  EXPECT_EQ(vok_services::adapter("google.drive", *g.connections, "google:p@example.com"), nullptr);
}

// One scope of two splits the account: mail supplies its adapter, while calendar shows up only in
// the offer and in the texts that lead to a sign-in.
TEST(ConnectedTools, WithTheMailScopeOnlyTheCalendarIsOffered) {
  Google g(kMailOnly);
  ConnectedTools tools(*g.connections);
  ASSERT_EQ(tools.adapters().size(), 1u);
  EXPECT_EQ(tools.adapters()[0]->name(), "mail");
  EXPECT_TRUE(tools.active());
  EXPECT_EQ(
      tools.offer(),
      "Not connected yet. When the task needs one, call acquire_capability with its name; the "
      "person connects it in a click:\n- calendar: see your events and add new ones");
  EXPECT_EQ(tools.find("calendar", CancelToken::never()),
            "Calendar (see your events and add new ones) is not connected. acquire_capability "
            "with need \"calendar\" asks the person to connect it.");
  EXPECT_EQ(tools.find("weather", CancelToken::never()), "no capability matches `weather`.");
  // Proposing only describes what would happen, and does so even for mail, which this account
  // already has.
  EXPECT_EQ(tools.propose("mail", CancelToken::never()),
            "Connecting Mail opens the sign-in page of google for the person. Nothing changes "
            "until they allow it.");
  // No sign-in is completed in the test, so the call ends with the unfinished text. With `false`
  // and no client, the last test gets a different one.
  EXPECT_EQ(tools.acquire("calendar", true, CancelToken::never()).message,
            "Calendar is not connected: the sign-in was not finished. Do what you can without it "
            "and say what is missing.");
  // Phrases are matched here too: `my calendar` is known and needs a person, while `the computer`
  // matches nothing.
  EXPECT_TRUE(tools.knows("my calendar"));
  EXPECT_TRUE(tools.asks_a_person("my calendar"));
  EXPECT_FALSE(tools.knows("the computer"));
}

// There is neither an account nor a client id, so no sign-in could be started. The tools stay
// inactive and make no offer, yet acquiring `mail` still recognises the name and answers with a
// text the agent can act on.
TEST(ConnectedTools, WithoutAClientNothingIsOffered) {
  Google g(std::nullopt, false);
  ConnectedTools tools(*g.connections);
  EXPECT_TRUE(tools.adapters().empty());
  EXPECT_FALSE(tools.active());
  EXPECT_EQ(tools.offer(), std::nullopt);
  auto declined = tools.acquire("mail", false, CancelToken::never());
  EXPECT_FALSE(declined.acquired);
  // A declined request brings no tools along, so a caller may go through the list without checking
  // the flag first.
  EXPECT_TRUE(declined.tools.empty());
  EXPECT_EQ(declined.message,
            "The person did not connect Mail. Do what you can without it and say what is missing.");
}

}  // namespace
