// "places" on an opened host: this computer alone when no other runtime is followed, and each
// followed runtime by name with the state of its link; nothing can be added here. This computer
// is named plainly off a Mac.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "host_fixture.hpp"
#include "vok_host/computers.hpp"
#include "vok_host/setup.hpp"
#include "vok_interact/links/links.hpp"

namespace vok_host::testing {
namespace {

namespace links = vok_interact::links;

// A followed runtime that only says its name and state.
class PlaceLink final : public links::Link {
 public:
  PlaceLink(std::string id, links::State state) : id_(std::move(id)), state_(state) {}
  std::string id() const override { return id_; }
  links::State state() const override { return state_; }
  vok_interact::Result<std::vector<vok_interact::attention::Item>> items() const override {
    return std::vector<vok_interact::attention::Item>{};
  }
  vok_interact::Result<Json> call(std::string_view, Json) const override { return Json::object(); }

 private:
  std::string id_;
  links::State state_;
};

TEST(HostPlaces, ThisComputerAloneWhenNoRuntimeIsFollowed) {
  HostFixture f({});
  EXPECT_EQ(answer_of(*f.host, "places"),
            R"({"here":"This computer","places":[],"can_add":false})");
}

TEST(HostPlaces, EachFollowedRuntimeWithItsLinkState) {
  HostFixture f({}, {}, {}, true, [](vok_interact::interaction::Interaction& ix) {
    std::vector<std::shared_ptr<const links::Link>> followed;
    for (auto [name, state] :
         {std::pair{"studio", links::State::Down}, std::pair{"desk", links::State::Ok},
          std::pair{"lab", links::State::TooOld}, std::pair{"attic", links::State::Refused},
          std::pair{"barn", links::State::Starting}})
      followed.push_back(std::make_shared<PlaceLink>(name, state));
    ix.window().links = std::make_shared<const links::Links>(std::move(followed));
  });
  EXPECT_EQ(answer_of(*f.host, "places"),
            R"({"here":"This computer","places":[)"
            R"({"name":"attic","state":"refused","project_terminal":false},)"
            R"({"name":"barn","state":"starting","project_terminal":false},)"
            R"({"name":"desk","state":"ok","project_terminal":false},)"
            R"({"name":"lab","state":"too_old","project_terminal":false},)"
            R"({"name":"studio","state":"down","project_terminal":false}],"can_add":false})");
}

// The computers service as "places" reads it: its kept computers, "tower" kept by its address
// with a pairing code's session (a device there), "studio" by its address with a saved token.
class KeptComputers final : public ComputersPort {
 public:
  Value list() const override {
    return Json::array({Json{{"name", "desk"}, {"address", false}, {"device", false}},
                        Json{{"name", "studio"}, {"address", true}, {"device", false}},
                        Json{{"name", "tower"}, {"address", true}, {"device", true}}});
  }
  std::vector<ComputerHost> hosts(const vok_os::sync::CancelToken&) const override { return {}; }
  Status add(std::string_view, std::string, Emit) override { return {}; }
  Result<std::string> add_address(std::string_view, std::string_view,
                                  const vok_os::sync::CancelToken&) override {
    return std::string();
  }
  Status remove(std::string_view, bool, bool, const vok_os::sync::CancelToken&) override {
    return {};
  }
  std::optional<std::vector<std::string>> terminal_for(std::string_view) const override {
    return std::nullopt;
  }
};

// A computer kept by its address and pairing code is paired there as a device: its runtime
// shows what waits there, but refuses a device the calls that hold chats and agents, so it is
// no place to offer. One kept by its address with a saved token made there is.
TEST(HostPlaces, AComputerPairedByItsAddressIsNoPlace) {
  HostSetup setup;
  setup.computers = std::make_shared<KeptComputers>();
  HostFixture f({}, std::move(setup), {}, true, [](vok_interact::interaction::Interaction& ix) {
    std::vector<std::shared_ptr<const links::Link>> followed;
    for (const char* name : {"desk", "studio", "tower"})
      followed.push_back(std::make_shared<PlaceLink>(name, links::State::Ok));
    ix.window().links = std::make_shared<const links::Links>(std::move(followed));
  });
  EXPECT_EQ(answer_of(*f.host, "places"),
            R"({"here":"This computer","places":[)"
            R"({"name":"desk","state":"ok","project_terminal":false},)"
            R"({"name":"studio","state":"ok","project_terminal":false}],"can_add":true})");
}

// A computers service that offers one terminal command, for the computer "box".
class TerminalComputers final : public ComputersPort {
 public:
  Value list() const override { return Value::array(); }
  std::vector<ComputerHost> hosts(const vok_os::sync::CancelToken&) const override { return {}; }
  Status add(std::string_view, std::string, Emit) override { return {}; }
  Result<std::string> add_address(std::string_view, std::string_view,
                                  const vok_os::sync::CancelToken&) override {
    return std::string();
  }
  Status remove(std::string_view, bool, bool, const vok_os::sync::CancelToken&) override {
    return {};
  }
  std::optional<std::vector<std::string>> terminal_for(std::string_view target) const override {
    if (target != "box") return std::nullopt;
    return std::vector<std::string>{"/bin/sh", "-c", "read line; echo \"got $line\"; sleep 30"};
  }
};

// A terminal opened on another computer belongs to the chat that opened it: that chat reads,
// writes to and closes it by its reference.
TEST(HostPlaces, AComputersTerminalIsTheOpeningChats) {
  HostSetup setup;
  setup.computers = std::make_shared<TerminalComputers>();
  HostFixture f({}, std::move(setup));
  Subscriber s(*f.host);
  EXPECT_EQ(answer_of(*f.host, "computer_terminal", Json{{"target", "attic"}}),
            "nothing to answer for attic");
  auto opened = call_host(*f.host, "computer_terminal", Json{{"target", "box"}, {"cols", 1}});
  ASSERT_TRUE(opened) << opened.error().chain();
  const Json ref = (*opened)["ref"];
  EXPECT_EQ(ref["location"]["session"], shown_session(*f.host));
  EXPECT_EQ(ref["kind"], "terminal");
  const auto op = [&](std::string_view kind, Json input) {
    return call_host(*f.host, "resource",
                     Json{{"ref", ref}, {"operation", Json{{"kind", kind}, {"input", input}}}});
  };
  auto wrote = op("terminal_write", Json{{"data", "hello\n"}});
  ASSERT_TRUE(wrote) << wrote.error().chain();
  // Its output reaches the chat's feed, and a read of it answers it.
  s.wait([](const std::vector<Json>& seen) {
    return std::ranges::any_of(seen, [](const Json& e) {
      return e.value("kind", "") == "term" &&
             e.value("data", "").find("got hello") != std::string::npos;
    });
  });
  auto read = op("terminal_read", Json{{"generation", (*opened)["generation"]}, {"after", 0}});
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_NE(read->dump().find("got hello"), std::string::npos) << read->dump();
  auto closed = op("terminal_close", Json::object());
  EXPECT_TRUE(closed) << closed.error().chain();
}

// Forgetting a chat's resources closes the set-up Terminals it opened and leaves the terminals
// it opened on another computer open, still its own.
TEST(HostPlaces, ForgettingAChatsResourcesLeavesItsComputersTerminalOpen) {
  HostSetup setup;
  setup.computers = std::make_shared<TerminalComputers>();
  HostFixture f({}, std::move(setup));
  const std::string chat = shown_session(*f.host);
  std::vector<Json> refs;
  for (int i = 0; i < 2; ++i) {
    auto opened = call_host(*f.host, "computer_terminal", Json{{"target", "box"}});
    ASSERT_TRUE(opened) << opened.error().chain();
    refs.push_back((*opened)["ref"]);
    refs.back()["generation"] = (*opened)["generation"];
  }
  // The second as a chat's set-up Terminal records it ("chat_setup" runs a program of its own).
  auto& table = resources(*f.host).setup_terminals();
  const std::string computer = refs[0]["id"];
  const std::string set_up = refs[1]["id"];
  table.own(set_up, chat);
  ASSERT_EQ(resources(*f.host).terminals().size(), 2U);

  EXPECT_EQ(answer_of(*f.host, "chat_forget_resources", Json{{"session", chat}}),
            R"({"forgotten":true})");
  EXPECT_EQ(resources(*f.host).terminals().size(), 1U);
  EXPECT_TRUE(table.owns(computer, chat));
  EXPECT_FALSE(table.owns(set_up, chat));
  const auto read = [&](const Json& ref) {
    return call_host(
        *f.host, "resource",
        Json{{"ref", ref},
             {"operation", Json{{"kind", "terminal_read"},
                                {"input", {{"generation", ref["generation"]}, {"after", 0}}}}}});
  };
  auto kept = read(refs[0]);
  EXPECT_TRUE(kept) << kept.error().chain();
  auto gone = read(refs[1]);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), fmt::format("no terminal `{}` in this project", set_up));
}

}  // namespace
}  // namespace vok_host::testing
