// The browser tool through the facade from end to end, with the scripted mock model and the
// real browser on a loopback fixture site: one turn opens a page, reads it, types into a
// field, clicks a button and takes a picture, which reaches the model as a JPEG; opening in
// the person's signed-in browser is an observing action like opening in the fresh one.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>

#include "../sdk_fixtures.hpp"
#include "fixture_site.hpp"
#include "vok_browser/service.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_sdk {
namespace {

namespace json = vok_core::json;
using testing::call;
using testing::Facade;
using testing::Person;
using testing::Recorded;
using testing::step;

// The width and height in a JPEG's start-of-frame segment; none when the bytes are not a
// JPEG with one.
std::optional<std::pair<int, int>> jpeg_size(const std::string& bytes) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() < 4 || at(0) != 0xFF || at(1) != 0xD8) return std::nullopt;
  for (std::size_t i = 2; i + 9 < bytes.size();) {
    if (at(i) != 0xFF) return std::nullopt;
    const unsigned marker = at(i + 1);
    const std::size_t length = at(i + 2) << 8 | at(i + 3);
    if (marker >= 0xC0 && marker <= 0xC3)
      return std::pair{at(i + 7) << 8 | at(i + 8), at(i + 5) << 8 | at(i + 6)};
    i += 2 + length;
  }
  return std::nullopt;
}

TEST(BrowserToolEndToEnd, OpenReadTypeClickAndPicture) {
  vok_browser::testing::FixtureSite site;
  vok_test::TempDir browsers;
  const std::string script = testing::script({
      step("", call("browser.open", json::Value{{"url", site.url("/form")}})),
      step("", call("browser.read", json::Value::object())),
      step("", call("browser.type", json::Value{{"ref", 1}, {"text", "Ada"}})),
      step("", call("browser.click", json::Value{{"ref", 4}})),
      step("", call("browser.screenshot", json::Value::object())),
      step("Greeted."),
  });
  auto model = std::make_shared<Recorded>(script);
  model->read_pictures();
  auto service = vok_browser::BrowserService::create(
      vok_browser::testing::FixtureSite::options(browsers.path()));
  Facade f(model, testing::builder().features({.browser = {.on = true, .given = service}}));
  const auto project = f.project("web");
  Session s = VOK_MUST(f.vok.start_session(project.id));
  auto person = std::make_shared<Person>();
  TurnOptions options;
  options.approvals = std::make_shared<vok_runtime::approval::ApprovalGate>(person);
  const auto outcome = VOK_MUST(f.vok.ask_session(s, "Greet Ada on the form", options,
                                                  [](vok_runtime::events::HarnessEvent) {}));
  EXPECT_EQ(outcome.answer, "Greeted.");
  // Typing and clicking change the page: the person was asked for each.
  EXPECT_EQ(person->asked, (std::vector<std::string>{"browser.type", "browser.click"}));

  const auto requests = model->requests();
  std::string seen;
  std::vector<vok_model::Picture> pictures;
  for (const auto& m : requests.back().messages) {
    seen += m.content + "\n";
    pictures.insert(pictures.end(), m.pictures.begin(), m.pictures.end());
  }
  for (const std::string& expected :
       {"\"Form\" " + site.url("/form") + " (1 lines, 6 elements)",
        std::string("[1] textbox \"Your name\" = \"Ada\""), std::string("Hello Ada")})
    EXPECT_NE(seen.find(expected), std::string::npos) << expected << "\n" << seen;
  EXPECT_EQ(seen.find("hunter2"), std::string::npos);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].media_type, "image/jpeg");
  const auto size = jpeg_size(*pictures[0].data);
  ASSERT_TRUE(size.has_value());
  EXPECT_GT(size->first, 0);
  EXPECT_GT(size->second, 0);
}

// The person allowing every call always, remembering the classes asked in order.
class SitePerson final : public vok_runtime::approval::Approver {
 public:
  using Decision = vok_runtime::approval::ApprovalDecision;
  std::optional<Decision> decide(const vok_runtime::approval::ApprovalRequest& request,
                                 const vok_os::sync::CancelToken&) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(request.grant_class);
    return Decision::AllowAlways;
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> asked_;
};

// The texts of the tool messages the model was sent last.
std::string tool_texts(Recorded& model) {
  const auto requests = model.requests();
  std::string seen;
  for (const auto& m : requests.back().messages)
    if (m.role == vok_model::Role::Tool) seen += m.content + "\n";
  return seen;
}

json::Value open_call(const std::string& url, bool signed_in) {
  return call("browser.open", json::Value{{"url", url}, {"signed_in", signed_in}});
}

// A chat of the facade with the browser on the fixture site's service, whose model follows
// `script`; each turn is answered by the person given to it.
struct BrowserChat {
  explicit BrowserChat(const std::string& script)
      : model(std::make_shared<Recorded>(script)),
        service(vok_browser::BrowserService::create(
            vok_browser::testing::FixtureSite::options(browsers.path()))),
        f(model, testing::builder().features({.browser = {.on = true, .given = service}})),
        s(VOK_MUST(f.vok.start_session(f.project("web").id))) {}

  std::string turn(std::string_view text, std::shared_ptr<SitePerson> person) {
    TurnOptions options;
    options.approvals = std::make_shared<vok_runtime::approval::ApprovalGate>(std::move(person));
    return VOK_MUST(f.vok.ask_session(s, text, options, [](vok_runtime::events::HarnessEvent) {}))
        .answer;
  }

  vok_test::TempDir browsers;
  std::shared_ptr<Recorded> model;
  std::shared_ptr<vok_browser::BrowserService> service;
  Facade f;
  Session s;
};

// Opening pages in the signed-in browser asks the person nothing, on any site: the action
// observes, as the fresh browser's open does.
TEST(BrowserToolEndToEnd, TheSignedInBrowserOpensWithoutAsking) {
  vok_browser::testing::FixtureSite site;
  BrowserChat chat(testing::script({
      step("", open_call(site.url("/form"), false)),
      step("", open_call(site.url("/form"), true)),
      step("", open_call(site.url("/", "other.test"), true)),
      step("Opened."),
  }));
  auto person = std::make_shared<SitePerson>();
  EXPECT_EQ(chat.turn("Open my pages", person), "Opened.");
  EXPECT_TRUE(person->asked().empty());
  const std::string seen = tool_texts(*chat.model);
  EXPECT_NE(seen.find(site.url("/", "other.test")), std::string::npos) << seen;
  EXPECT_NE(seen.find(" · signed in"), std::string::npos) << seen;
}

}  // namespace
}  // namespace vok_sdk
