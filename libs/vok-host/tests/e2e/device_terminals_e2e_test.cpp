// A paired phone's Terminal through the client server over the real host: it opens the
// project's shell (the one the page has), types into it with its own sequence, sees the
// output on its event stream under its handle, and ends it; another device's handle and a
// handle after the end are refused.
#include <gtest/gtest.h>

#include "client.hpp"
#include "host_fixture.hpp"
#include "vok_server/access/tokens.hpp"
#include "vok_server/serve/listener.hpp"
#include "vok_server/serve/route_helpers.hpp"
#include "vok_server/serve/server.hpp"

namespace vok_host::testing {
namespace {

using vok_server::access::CredentialScope;
using vok_server::testing::RawSocket;

struct PhoneTerminal {
  vok_test::TempDir dir;
  vok_test::TempDir folder;
  vok_server::access::Tokens tokens = vok_server::access::Tokens::in_store(dir.path());
  std::optional<HostFixture> fx;
  std::optional<vok_server::serve::ClientServer> server;

  PhoneTerminal() {
    EXPECT_TRUE(tokens.create("Desk"));
    HostSetup setup;
    setup.token_file = tokens.path();
    fx.emplace(std::initializer_list<std::string>{}, std::move(setup));
    fx->choose_folder(folder.path());
    auto listener = vok_server::serve::Listener::bind("127.0.0.1:0", true, true);
    EXPECT_TRUE(listener);
    vok_server::serve::ServeOptions options;
    options.host = fx->served;
    options.check = tokens;
    auto started = vok_server::serve::ClientServer::start(std::move(*listener), std::move(options));
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    server.emplace(std::move(*started));
  }
  std::string phone(std::string label) {
    auto code =
        tokens.pair_code_with_scope("Desk", std::chrono::minutes(10), std::chrono::hours(24),
                                    std::nullopt, CredentialScope::external_client);
    EXPECT_TRUE(code);
    auto session = tokens.redeem_as_scope(*code, label, CredentialScope::external_client);
    EXPECT_TRUE(session && *session);
    return (*session)->token;
  }
  std::string project() {
    return (*call_host(*fx->host, "summary"))["location"]["project"].get<std::string>();
  }
  vok_server::testing::CurlResponse post(const std::string& token, std::string_view route,
                                         const Json& body) const {
    return vok_server::testing::curl_request(
        {"POST",
         "http://127.0.0.1:" + std::to_string(server->port()) + "/client/v1/terminals/" +
             std::string(route),
         {"Content-Type: application/json", "Authorization: Bearer " + token},
         body.dump(),
         {}});
  }
};

TEST(PhoneTerminals, APairedPhoneTypesIntoTheProjectsShellAndEndsIt) {
  PhoneTerminal t;
  const std::string phone = t.phone("Phone");
  const std::string other = t.phone("Tablet");
  RawSocket events = RawSocket::tcp(t.server->port());
  events.send("GET /client/v1/events HTTP/1.1\r\nHost: 127.0.0.1:" +
              std::to_string(t.server->port()) + "\r\nAuthorization: Bearer " + phone + "\r\n\r\n");
  ASSERT_TRUE(events.read_until(": ready\n\n"));

  const auto opened =
      t.post(phone, "open",
             {{"projectId", t.project()}, {"cols", 80}, {"rows", 24}, {"copyLargeProject", false}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  const Json open = Json::parse(opened.body);
  EXPECT_EQ(open["reattached"], false);
  EXPECT_EQ(open["computer"], "This computer");
  EXPECT_EQ(open["project"]["id"], t.project());
  const std::string handle = open["handle"];
  const Json names{{"handle", handle}, {"generation", open["generation"]}};

  Json write = names;
  write["sequence"] = "1";
  write["data"] = "echo phone-$((3*4))\n";
  ASSERT_EQ(t.post(phone, "write", write).body, R"({"accepted":true})");
  // The output comes on the phone's stream under its handle.
  ASSERT_TRUE(events.read_until("phone-12"));
  // The same sequence again is refused.
  EXPECT_EQ(t.post(phone, "write", write).status, 409);

  Json read = names;
  read["after"] = "0";
  const auto back = t.post(phone, "read", read);
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_NE(Json::parse(back.body)["data"].get<std::string>().find("phone-12"), std::string::npos);
  // Another device holds no handle of this phone's.
  EXPECT_EQ(t.post(other, "read", read).status, 409);

  // The page opens the same shell, with the phone's history.
  const auto page = call_host(*t.fx->host, "project_terminal_open", {{"project", t.project()}});
  ASSERT_TRUE(page) << page.error().chain();
  EXPECT_EQ((*page)["reattached"], true);
  EXPECT_NE((*page)["history"].get<std::string>().find("phone-12"), std::string::npos);

  ASSERT_EQ(t.post(phone, "end", names).body, R"({"accepted":true})");
  const auto after_end = t.post(phone, "read", read);
  EXPECT_EQ(after_end.status, 409);
  EXPECT_EQ(after_end.body,
            R"({"code":"terminal_stale","display":"This Terminal changed. Reopen it."})");
}

// The desktop lists the project's Terminals with the devices that opened them: a Terminal a
// phone opened names that phone until the page opens it too, and a device route a phone lets go
// of (by ending the Terminal) leaves no entry behind.
TEST(PhoneTerminals, TheDesktopListsATerminalWithTheDeviceThatOpenedIt) {
  PhoneTerminal t;
  const std::string phone = t.phone("Phone");
  const auto listed = [&] {
    auto answer = call_host(*t.fx->host, "project_terminals", {{"project", t.project()}});
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().chain());
    return answer ? (*answer)["terminals"] : Json();
  };
  EXPECT_EQ(listed(), Json::array());

  const auto opened =
      t.post(phone, "open",
             {{"projectId", t.project()}, {"cols", 80}, {"rows", 24}, {"copyLargeProject", false}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  const Json open = Json::parse(opened.body);
  const std::string device = vok_server::serve::client_device_id(phone);
  // The device is named as its credential is: the pairing credential's name, then the label.
  Json terminals = listed();
  ASSERT_EQ(terminals.size(), 1U) << terminals.dump();
  EXPECT_EQ(terminals[0]["generation"], open["generation"]);
  EXPECT_EQ(terminals[0]["here"], false);
  EXPECT_EQ(terminals[0]["devices"], Json::array({{{"id", device}, {"name", "Desk › Phone"}}}));

  // The phone opening it again adds no second device; the page opening it marks it here.
  ASSERT_EQ(
      t.post(phone, "open",
             {{"projectId", t.project()}, {"cols", 80}, {"rows", 24}, {"copyLargeProject", false}})
          .status,
      200);
  ASSERT_TRUE(call_host(*t.fx->host, "project_terminal_open", {{"project", t.project()}}));
  terminals = listed();
  ASSERT_EQ(terminals.size(), 1U) << terminals.dump();
  EXPECT_EQ(terminals[0]["here"], true);
  EXPECT_EQ(terminals[0]["devices"].size(), 1U);

  // A paired device's "/rpc" cannot read the desktop's list, and a call naming no project fails.
  vok_server::HostCaller device_rpc = kOwner;
  device_rpc.scope = vok_server::CallerScope::device;
  EXPECT_FALSE(call_host(*t.fx->host, "project_terminals", {{"project", t.project()}}, device_rpc));
  EXPECT_FALSE(call_host(*t.fx->host, "project_terminals", {}));

  const Json names{{"handle", open["handle"]}, {"generation", open["generation"]}};
  ASSERT_EQ(t.post(phone, "end", names).body, R"({"accepted":true})");
  EXPECT_EQ(listed(), Json::array());
}

}  // namespace
}  // namespace vok_host::testing
