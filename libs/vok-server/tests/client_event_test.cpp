// Feed events as a device's envelopes, and the frames of the streams.
#include "vok_server/serve/client_event.hpp"

#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "vok_core/json/codec.hpp"

namespace vok_server::serve {
namespace {

using testing::FakeHost;
namespace json = vok_core::json;

// Runs one event through client_event as seen by `device` and gives the envelope as text, so a
// case compares field order and number formatting too. No value means the event is not sent to
// that device. The event has to be valid JSON, because the parse result is dereferenced without a
// test.
std::optional<std::string> convert(FakeHost& host, const char* event,
                                   std::string_view device = "dev") {
  const auto envelope = client_event(host, device, *json::parse(event));
  if (!envelope) return std::nullopt;
  return *json::to_text(*envelope);
}

// A route's reference: the device's handle is the route id.
const char* kRef =
    R"({"location":{"runtime":"","project":"p","session":""},"kind":"terminal","id":"term-1",)"
    R"("authority":{"scope":"project","route":"t1"}})";

// The table fixes how `affects` grows. Home is in each list, and a string kind adds chat. A string
// session adds its own chat entry, so "s1" gives chat:s1, while the number 5 adds none. openChat
// comes with kind sessions when the session is null, absent or "agent:p:writer", but not for "s2".
TEST(ClientEvent, OrdinaryEvents) {
  FakeHost host;
  struct Case {
    std::string event;
    std::optional<std::string> envelope;
  };
  // A missing or non-string kind becomes "changed". An event without a whole, non-negative numeric
  // seq has no envelope: 3.5, -1 and the text "4" all drop out, as does an array.
  const Case cases[] = {
      {R"({"seq":7,"kind":"turn_started","session":"s1"})",
       R"({"id":"event-7","sequence":"7","type":"turn_started","affects":["home","chat","chat:s1"]})"},
      {R"({"seq":8,"kind":"sessions","session":null})",
       R"({"id":"event-8","sequence":"8","type":"sessions","affects":["home","chat","openChat"]})"},
      {R"({"seq":9})", R"({"id":"event-9","sequence":"9","type":"changed","affects":["home"]})"},
      {R"({"seq":10,"kind":"sessions","session":"agent:p:writer"})",
       R"({"id":"event-10","sequence":"10","type":"sessions","affects":["home","chat","openChat","chat:agent:p:writer"]})"},
      {R"({"seq":11,"kind":"sessions","session":"s2"})",
       R"({"id":"event-11","sequence":"11","type":"sessions","affects":["home","chat","chat:s2"]})"},
      {R"({"seq":12,"kind":"sessions"})",
       R"({"id":"event-12","sequence":"12","type":"sessions","affects":["home","chat","openChat"]})"},
      {R"({"seq":13,"kind":"turn_finished","session":5})",
       R"({"id":"event-13","sequence":"13","type":"turn_finished","affects":["home","chat"]})"},
      {R"({"seq":14,"kind":3})",
       R"({"id":"event-14","sequence":"14","type":"changed","affects":["home"]})"},
      {R"({"seq":3.5,"kind":"x"})", std::nullopt},
      {R"({"seq":-1,"kind":"x"})", std::nullopt},
      {R"({"kind":"x"})", std::nullopt},
      {R"({"seq":"4"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(host, c.event.c_str()), c.envelope) << c.event;
}

TEST(ClientEvent, TerminalOutputOnlyForItsDevice) {
  FakeHost host;
  const std::string event =
      std::string(R"({"seq":5,"kind":"term","_client_owner":"other","ref":)") + kRef +
      R"(,"generation":"g1","cursor":42,"data":"ls\n","gap":1})";
  // The event names another owner and this host owns no Terminal yet, so nothing is sent. After
  // own_terminal the same text converts, which shows that the host's answer decides here. The
  // number 42 arrives as the text "42", and gap 1 counts as false because only a JSON true sets
  // it.
  EXPECT_EQ(convert(host, event.c_str()), std::nullopt);
  host.own_terminal("dev", "t1");
  EXPECT_EQ(convert(host, event.c_str()),
            R"({"id":"event-5","sequence":"5","type":"terminal","affects":["terminal:t1"],)"
            R"("terminal":{"handle":"t1","generation":"g1","cursor":"42","data":"ls\n",)"
            R"("gap":false,"ended":false}})");

  // Its own device's event is sent without asking the host.
  FakeHost other;
  // This host was told of no Terminal, so the envelope can only come from the owner named in the
  // event. Missing generation becomes an empty text, missing data and the negative cursor become
  // null.
  const std::string own = std::string(R"({"seq":6,"kind":"term","_client_owner":"dev","ref":)") +
                          kRef + R"(,"exit":true,"gap":true,"cursor":-3})";
  EXPECT_EQ(convert(other, own.c_str()),
            R"({"id":"event-6","sequence":"6","type":"terminal","affects":["terminal:t1"],)"
            R"("terminal":{"handle":"t1","generation":"","cursor":null,"data":null,)"
            R"("gap":true,"ended":true}})");
  // Being the owner is not enough: a reference holding only an id, or no reference at all, yields
  // no envelope.
  EXPECT_EQ(convert(other, R"({"seq":6,"kind":"term","_client_owner":"dev","ref":{"id":"t"}})"),
            std::nullopt);
  EXPECT_EQ(convert(other, R"({"seq":6,"kind":"term","_client_owner":"dev"})"), std::nullopt);
  // A chat's Terminal is never a device's, whoever the event names.
  EXPECT_EQ(convert(other, R"({"seq":7,"kind":"term","_client_owner":"dev","ref":)"
                           R"({"location":{"runtime":"","project":"p","session":"s"},)"
                           R"("kind":"terminal","id":"t1"}})"),
            std::nullopt);
}

TEST(ClientEvent, Frames) {
  EXPECT_EQ(event_frame(resync_event(42)),
            "id: resync-42\ndata: {\"id\":\"resync-42\",\"sequence\":\"42\",\"type\":\"resync\","
            "\"affects\":[\"home\",\"chat\",\"openChat\"]}\n\n");
  // A page's frame carries the event unchanged and has no id line, unlike a device's frame above.
  EXPECT_EQ(page_event_frame(*json::parse(R"({"seq":1,"kind":"x"})")),
            "data: {\"seq\":1,\"kind\":\"x\"}\n\n");
  EXPECT_EQ(kPageResyncFrame.size(), 25U);
  // The byte 0xff cannot occur in UTF-8. The frame is still produced, with the three bytes of
  // U+FFFD in its place, so one bad text does not cost the stream an event.
  vok_protocol::EventEnvelope bad = resync_event(1);
  bad.type = "\xff";
  EXPECT_NE(event_frame(bad).find("\"type\":\"\xef\xbf\xbd\""), std::string::npos);
}

}  // namespace
}  // namespace vok_server::serve
