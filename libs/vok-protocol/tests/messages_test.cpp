// The exact texts of the protocol messages: key order, omitted and null members, and what
// the readers of request bodies accept.
#include <gtest/gtest.h>

#include <string>

#include "vok_core/json/codec.hpp"
#include "vok_protocol/basics.hpp"
#include "vok_protocol/pairing.hpp"
#include "vok_protocol/provider.hpp"

namespace vok_protocol {
namespace {

namespace json = vok_core::json;

// On a write error this fails the test but returns an empty string, so the comparison after it can
// still run and report without touching a missing value.
template <class T>
std::string text(const T& value) {
  auto out = json::to_text(value);
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  return out ? *out : std::string();
}

TEST(Messages, BootstrapNamesProtocolOneElevenAndTheDownloadPage) {
  const auto b = Bootstrap::current("0.55.0");
  // Must be an ASSERT, because the lines below dereference the optional.
  ASSERT_TRUE(b.update_url);
  EXPECT_TRUE(b.update_url->starts_with("https://"));
  // The address is put in from the value itself, so the test fixes the place of updateUrl and its
  // https scheme but not the address.
  EXPECT_EQ(text(b), R"({"protocols":[{"major":1,"latestMinor":11}],"runtimeVersion":"0.55.0",)"
                     R"("updateUrl":")" +
                         *b.update_url + R"("})");
  // A copy with the address cleared shows that the key disappears along with its comma, and is not
  // written as null.
  Bootstrap without = b;
  without.update_url.reset();
  EXPECT_EQ(text(without),
            R"({"protocols":[{"major":1,"latestMinor":11}],"runtimeVersion":"0.55.0"})");
}

TEST(Messages, HelloWithFixedLimitsAndOptionalRoute) {
  // Only the capabilities, epoch and counter are set; the protocol numbers and the limits in the
  // expected text come from the type's own defaults, so changing a default breaks this test.
  Hello hello;
  hello.capabilities = {"home", "chats"};
  hello.mutation_epoch = "ep";
  hello.next_mutation_counter = DecimalString::of(1);
  // Left without its closing brace so that one prefix serves both checks: the first adds "}", the
  // second adds routeId and then the brace.
  const std::string body =
      R"({"protocolMajor":1,"protocolMinor":11,"minimumClientMinor":0,)"
      R"("capabilities":["home","chats"],"limits":{"pageSize":50,"eventBytes":65536,)"
      R"("uploadPartBytes":5242880,"uploadBytes":52428800,"terminalWriteBytes":16384,)"
      R"("terminalReplayBytes":262144},"mutationEpoch":"ep","nextMutationCounter":"1")";
  EXPECT_EQ(text(hello), body + "}");
  hello.route_id = "route-1";
  EXPECT_EQ(text(hello), body + R"(,"routeId":"route-1"})");
  EXPECT_EQ(text(hello), text(hello));  // byte-identical on every write
}

TEST(Messages, ErrorEnvelopeRetryOnlyWhenGiven) {
  EXPECT_EQ(text(ErrorEnvelope{"signed_out", "Pair it again.", std::nullopt}),
            R"({"code":"signed_out","display":"Pair it again."})");
  // Zero is a value, not an absence, so retryAfterSeconds is written as 0. A writer that tested
  // the number instead of the optional would drop it.
  EXPECT_EQ(text(ErrorEnvelope{"busy", "Wait.", 0}),
            R"({"code":"busy","display":"Wait.","retryAfterSeconds":0})");
}

TEST(Messages, EventEnvelopeAndTerminalEvent) {
  EventEnvelope e{
      "resync-5", DecimalString::of(5), "resync", {"home", "chat", "openChat"}, std::nullopt};
  // With no terminal set, its key is left out altogether.
  EXPECT_EQ(
      text(e),
      R"({"id":"resync-5","sequence":"5","type":"resync","affects":["home","chat","openChat"]})");
  // An empty list is still written as [], unlike the empty optional terminal above.
  e.affects.clear();
  // Inside the terminal event, an empty cursor and empty data are written as null and keep their
  // keys. Two ways of showing absence therefore meet in one message, and a reader must handle
  // both.
  e.terminal = TerminalEvent{"t1", "g", std::nullopt, std::nullopt, false, true};
  EXPECT_EQ(text(e), R"({"id":"resync-5","sequence":"5","type":"resync","affects":[],)"
                     R"("terminal":{"handle":"t1","generation":"g","cursor":null,"data":null,)"
                     R"("gap":false,"ended":true}})");
  e.terminal->cursor = DecimalString::of(12);
  // The expected text is a raw literal, so its \n is a backslash and a letter: the line break must
  // come out escaped.
  e.terminal->data = "ls\n";
  EXPECT_EQ(text(*e.terminal), R"({"handle":"t1","generation":"g","cursor":"12","data":"ls\n",)"
                               R"("gap":false,"ended":true})");
}

TEST(Messages, PairResponseCarriesTheCounterAsText) {
  PairResponse r{.device_id = "d",
                 .credential = "c",
                 .expires_at = "2030-01-01T00:00:00Z",
                 .mutation_epoch = "m",
                 .next_mutation_counter = DecimalString::of(1)};
  // The counter is expected in quotes; a plain 1 would be a different message to a reader that
  // takes only strings.
  EXPECT_EQ(text(r), R"({"deviceId":"d","credential":"c","expiresAt":"2030-01-01T00:00:00Z",)"
                     R"("mutationEpoch":"m","nextMutationCounter":"1"})");
}

TEST(Messages, ProviderMessagesLeaveOutAbsentMembers) {
  EXPECT_EQ(text(ProviderConnectionSummary{"claude", "Claude subscription", "ready", "ok"}),
            R"({"id":"claude","title":"Claude subscription","state":"ready","display":"ok"})");
  // Both optionals start empty, so the first text goes straight from state to expiresAt.
  ProviderAuthorizationAttempt a{
      "a", "claude", "verifying", std::nullopt, std::nullopt, "2030-01-01T00:00:00Z", "x"};
  EXPECT_EQ(text(a), R"({"id":"a","connectionId":"claude","state":"verifying",)"
                     R"("expiresAt":"2030-01-01T00:00:00Z","display":"x"})");
  // Setting one optional brings back only its own key, at its place in the table, while
  // authorizationUrl stays out.
  a.user_code = "ABCD";
  EXPECT_EQ(text(a), R"({"id":"a","connectionId":"claude","state":"verifying","userCode":"ABCD",)"
                     R"("expiresAt":"2030-01-01T00:00:00Z","display":"x"})");
}

TEST(Messages, SignInBodiesSkipUnknownKeysAndNeedTheirOwn) {
  struct Case {
    const char* body;
    bool reads;
  };
  // The rows cover a complete body, an unknown key that is skipped, a missing key and a value of
  // the wrong type.
  const Case begin_cases[] = {
      {R"({"routeId":"r","requestId":"q"})", true},
      {R"({"routeId":"r","requestId":"q","platform":"ios"})", true},
      {R"({"routeId":"r"})", false},
      {R"({"routeId":"r","requestId":7})", false},
  };
  // The result converts to bool only explicitly, hence the cast before the comparison.
  for (const auto& c : begin_cases)
    EXPECT_EQ(bool(json::from_text<ProviderAuthorizationBeginRequest>(c.body)), c.reads) << c.body;
  EXPECT_FALSE(json::from_text<ProviderAuthorizationCodeRequest>("{}"));
  EXPECT_EQ(json::from_text<ProviderAuthorizationCodeRequest>(R"({"code":"c","x":1})")->code, "c");
  // Checks that a record nested in a list is written with the same keys as when it stands alone.
  const ProviderConnectionsSnapshot snapshot{
      "route-1", {ProviderConnectionSummary{"claude", "Claude subscription", "ready", "ok"}}};
  EXPECT_EQ(text(snapshot),
            R"({"routeId":"route-1","connections":[{"id":"claude","title":"Claude subscription",)"
            R"("state":"ready","display":"ok"}]})");
}

TEST(Messages, RequestBodiesReadAsAWholeOrNotAtAll) {
  struct Case {
    const char* body;
    bool reads;
  };
  // The accepted rows show that key order is free, that an unknown key is skipped and that an
  // array in field order will do. Among the refused ones, "x" given twice shows that the rule on
  // repeated keys also covers unknown keys, null does not count as a string, and text after the
  // closing brace spoils a body that is otherwise good.
  const Case pair_cases[] = {
      {R"({"code":"ABCD-EFGH","deviceName":"Phone","installationNonce":"n"})", true},
      {R"({"installationNonce":"n","code":"ABCD-EFGH","deviceName":"Phone"})", true},
      {R"({"code":"A","deviceName":"P","installationNonce":"n","clientVersion":"2"})", true},
      {R"(["A","P","n"])", true},
      {R"({"code":"ABCD-EFGH","deviceName":"Phone"})", false},  // nonce missing
      {R"({"code":"A","code":"B","deviceName":"P","installationNonce":"n"})", false},
      {R"({"code":"A","deviceName":"P","installationNonce":"n","x":1,"x":2})", false},
      {R"({"code":1,"deviceName":"P","installationNonce":"n"})", false},
      {R"({"code":null,"deviceName":"P","installationNonce":"n"})", false},
      {R"(["A","P"])", false},
      {R"(["A","P","n","extra"])", false},
      {R"({"code":"A","deviceName":"P","installationNonce":"n"} x)", false},
      {"", false},
  };
  for (const auto& c : pair_cases)
    EXPECT_EQ(bool(json::from_text<PairRequest>(c.body)), c.reads) << c.body;

  // Takes the first row by index, so a new row must not be put ahead of it.
  const auto read = json::from_text<PairRequest>(pair_cases[0].body);
  ASSERT_TRUE(read);
  // The loop above shows only that a body reads; this compares each member, which would catch two
  // fields swapped in the table.
  EXPECT_EQ(*read, (PairRequest{"ABCD-EFGH", "Phone", "n"}));

  // The three strings differ, so a changed field order in the table would show up here. The object
  // below lists its keys in reverse and must still give the same value, as keys are matched by
  // name and array elements by position.
  const auto account = json::from_text<AccountPairRequest>(R"(["route","Laptop","inst-1"])");
  ASSERT_TRUE(account);
  EXPECT_EQ(*account, (AccountPairRequest{"route", "Laptop", "inst-1"}));
  EXPECT_EQ(*json::from_text<AccountPairRequest>(
                R"({"installationId":"inst-1","deviceName":"Laptop","routeId":"route"})"),
            *account);
}

}  // namespace
}  // namespace vok_protocol
