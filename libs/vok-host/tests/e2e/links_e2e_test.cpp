// The followed runtimes in the host: "attention_go" (the linked runtime's page in this window,
// through the program's window) and one notice of the links forwarder (the held chats' and
// the project Terminal routes' connections, the routes of places gone or refused forgotten).
#include <gtest/gtest.h>

#include <mutex>

#include "host_fixture.hpp"
#include "vok_host/window.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_interact/links/links.hpp"

namespace vok_host::testing {
namespace {

namespace links = vok_interact::links;
using links::State;

// A followed runtime at an address, in a state the test chooses.
class AddressLink final : public links::Link {
 public:
  AddressLink(std::string id, State state, std::string address = "https://desk.example:8421")
      : id_(std::move(id)), state_(state), address_(std::move(address)) {}
  std::string id() const override { return id_; }
  State state() const override { return state_; }
  vok_interact::Result<std::vector<vok_interact::attention::Item>> items() const override {
    return std::vector<vok_interact::attention::Item>{};
  }
  vok_interact::Result<Json> call(std::string_view, Json) const override { return Json(); }
  std::optional<links::Endpoint> endpoint() const override {
    return links::Endpoint{.id = id_, .address = address_, .token = "vok_desk_token"};
  }

 private:
  std::string id_;
  State state_;
  std::string address_;
};

// The program's window as a test sees it: what it was asked to show, and its refusal.
class RecordingWindow final : public WindowPort {
 public:
  Status visit(std::string_view address, std::string_view token, std::string_view item,
               const vok_os::sync::CancelToken&) override {
    std::lock_guard lock(mutex_);
    visits.push_back(fmt::format("{} {} {}", address, token, item));
    if (refusal) return fail(*refusal);
    return {};
  }
  std::mutex mutex_;
  std::vector<std::string> visits;
  std::optional<std::string> refusal;
};

std::shared_ptr<const links::Links> followed(std::vector<std::shared_ptr<const links::Link>> set) {
  return std::make_shared<const links::Links>(std::move(set));
}

TEST(HostLinks, AttentionGoShowsTheLinkedRuntimesPageInTheWindow) {
  auto window = std::make_shared<RecordingWindow>();
  HostSetup setup;
  setup.window = window;
  HostFixture f({}, std::move(setup), {}, true, [](vok_interact::interaction::Interaction& ix) {
    ix.window().links = followed({std::make_shared<AddressLink>("desk", State::Ok)});
  });
  EXPECT_EQ(answer_of(*f.host, "attention_go", Json{{"runtime", "desk"}, {"id", "q 1#2"}}, kWindow),
            "{}");
  // A missing or non-text item is the empty item.
  EXPECT_EQ(answer_of(*f.host, "attention_go", Json{{"runtime", "desk"}, {"id", 7}}, kWindow),
            "{}");
  EXPECT_EQ(window->visits, (std::vector<std::string>{
                                "https://desk.example:8421 vok_desk_token q 1#2",
                                "https://desk.example:8421 vok_desk_token ",
                            }));
  // A runtime no link knows is refused before the window is asked; so is every caller but
  // the window's own page.
  EXPECT_EQ(answer_of(*f.host, "attention_go", Json{{"runtime", "lab"}, {"id", "x"}}, kWindow),
            "lab is not linked here");
  EXPECT_EQ(answer_of(*f.host, "attention_go", Json{{"id", "x"}}, kWindow), " is not linked here");
  EXPECT_EQ(answer_of(*f.host, "attention_go", Json{{"runtime", "desk"}, {"id", "x"}}),
            "only this computer's window opens another runtime's page");
  EXPECT_EQ(window->visits.size(), 2U);
  // The window's refusal reaches the person in the link's words.
  window->refusal = "cannot reach the VOK runtime at https://desk.example:8421: Connection refused";
  EXPECT_EQ(answer_of(*f.host, "attention_go", Json{{"runtime", "desk"}, {"id", "x"}}, kWindow),
            "desk is not answering");
  window->refusal = "the VOK runtime at https://desk.example:8421 refused the access token";
  EXPECT_EQ(answer_of(*f.host, "attention_go", Json{{"runtime", "desk"}, {"id", "x"}}, kWindow),
            "desk signed this computer out: pair again");
}

// The headless server has no window; the refusal comes in the link's words, which name the
// computer instead of its address.
TEST(HostLinks, WithoutAWindowThereIsNoWindowToOpenThePageIn) {
  HostFixture f({}, {}, {}, true, [](vok_interact::interaction::Interaction& ix) {
    ix.window().links = followed({std::make_shared<AddressLink>("desk", State::Ok)});
  });
  EXPECT_EQ(answer_of(*f.host, "attention_go", Json{{"runtime", "desk"}, {"id", "x"}}, kWindow),
            "there is no window to open desk in");
}

vok_interact::held::HeldChat held_chat(std::string session, std::string place,
                                       std::string project) {
  vok_interact::held::HeldChat chat;
  chat.session = std::move(session);
  chat.place = std::move(place);
  chat.runtime = "r-" + chat.place;
  chat.project = std::move(project);
  chat.remote_project = "rp-" + chat.session;
  chat.title = "held";
  return chat;
}

resource::ProjectRoute route_to(std::optional<std::string> place, std::string project) {
  resource::ProjectRoute route;
  route.source_project = project;
  route.project = std::move(project);
  route.runtime = place ? "r-" + *place : "here";
  route.place = std::move(place);
  route.opener = "page";
  return route;
}

TEST(HostLinks, ANoticeTellsEveryHeldChatAndRouteAndForgetsRoutesOfPlacesGone) {
  HostFixture f{{}};
  const std::string project = f.x().picture().project()->id.str();
  const auto& engine = *f.x().engine;
  ASSERT_TRUE(vok_interact::held::keep(engine, held_chat("s-desk", "desk", project)));
  ASSERT_TRUE(vok_interact::held::keep(engine, held_chat("s-lab", "lab", project)));
  auto& routes = f.resources().routes();
  (void)routes.insert("to-desk", route_to("desk", "p1"));
  (void)routes.insert("to-lab", route_to("lab", "p2"));    // lab is down: kept
  (void)routes.insert("to-shed", route_to("shed", "p3"));  // not followed: forgotten
  (void)routes.insert("to-barn", route_to("barn", "p4"));  // refused: forgotten
  (void)routes.insert("placeless", route_to(std::nullopt, "p5"));
  const auto set = followed({std::make_shared<AddressLink>("desk", State::Ok),
                             std::make_shared<AddressLink>("lab", State::Down),
                             std::make_shared<AddressLink>("barn", State::Refused)});

  Subscriber seen(*f.host);
  links_notice(*f.x().feed, *set, engine, f.resources());
  const auto events = seen.wait(
      [](const std::vector<Json>& e) { return Subscriber::count(e, "resource_connection") >= 5; });
  std::vector<std::string> told;
  for (Json e : events) {
    if (e.value("kind", "") != "attention" && e.value("kind", "") != "resource_connection")
      continue;
    e.erase("seq");
    told.push_back(e.dump());
  }
  const std::string attention = R"({"kind":"attention","linked":true})";
  // The held chats in the held list's order (newest first: both have no time, so by id), then
  // the routes kept in the order they were opened.
  ASSERT_EQ(told.size(), 6U);
  EXPECT_EQ(told[0], attention);
  std::vector<std::string> chats{told[1], told[2]};
  std::ranges::sort(chats);
  EXPECT_EQ(
      chats,
      (std::vector<std::string>{
          R"({"kind":"resource_connection","location":{"runtime":"r-desk","project":"rp-s-desk","session":"s-desk"},"online":true,"place":"desk"})",
          R"({"kind":"resource_connection","location":{"runtime":"r-lab","project":"rp-s-lab","session":"s-lab"},"online":false,"place":"lab"})",
      }));
  EXPECT_EQ(
      told[3],
      R"({"kind":"resource_connection","location":{"runtime":"r-desk","project":"p1","session":""},"online":true,"place":"desk"})");
  EXPECT_EQ(
      told[4],
      R"({"kind":"resource_connection","location":{"runtime":"r-lab","project":"p2","session":""},"online":false,"place":"lab"})");
  EXPECT_EQ(
      told[5],
      R"({"kind":"resource_connection","location":{"runtime":"here","project":"p5","session":""},"online":false,"place":""})");
  EXPECT_EQ(routes.size(), 3U);
  // A held chat whose place is gone is told offline and kept.
  EXPECT_TRUE(vok_interact::held::get(engine, "s-lab"));
}

}  // namespace
}  // namespace vok_host::testing
