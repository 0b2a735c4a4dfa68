// "places" on an opened host: this computer alone when no other runtime is followed, and each
// followed runtime by name with the state of its link; nothing can be added here. This computer
// is named plainly off a Mac.
#include <gtest/gtest.h>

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

// The computers service as "places" reads it: its kept computers, "tower" kept by its address.
class KeptComputers final : public ComputersPort {
 public:
  Value list() const override {
    return Json::array(
        {Json{{"name", "desk"}, {"address", false}}, Json{{"name", "tower"}, {"address", true}}});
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
// no place to offer.
TEST(HostPlaces, AComputerPairedByItsAddressIsNoPlace) {
  HostSetup setup;
  setup.computers = std::make_shared<KeptComputers>();
  HostFixture f({}, std::move(setup), {}, true, [](vok_interact::interaction::Interaction& ix) {
    std::vector<std::shared_ptr<const links::Link>> followed;
    for (const char* name : {"desk", "tower"})
      followed.push_back(std::make_shared<PlaceLink>(name, links::State::Ok));
    ix.window().links = std::make_shared<const links::Links>(std::move(followed));
  });
  EXPECT_EQ(answer_of(*f.host, "places"),
            R"({"here":"This computer","places":[)"
            R"({"name":"desk","state":"ok","project_terminal":false}],"can_add":true})");
}

}  // namespace
}  // namespace vok_host::testing
