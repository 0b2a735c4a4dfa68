// The message road on a real desktop: the test application's chat window ("--chat"), a draft
// typed into its composer under the hazard file, sent with Return and proven by the new row,
// and a take-back between draft and send that leaves the message unsent. The application's
// own "chat" line is the oracle.
#include <gtest/gtest.h>

#include <regex>

#include "desktop.hpp"
#include "vok_computer/computer.hpp"
#include "vok_computer/desktop/reduzuv.hpp"
#include "vok_computer/messages.hpp"
#include "vok_computer/service.hpp"
#include "vok_core/json/value.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/blob_resolver.hpp"

namespace {

using namespace vok_computer;
using Json = vok_core::json::Value;
using namespace std::chrono_literals;

constexpr const char* kChatApp = "drovik_test_app";

class ChatKey final : public SafetyKey {
 public:
  Text<std::array<std::uint8_t, 32>> load_or_create() override {
    std::array<std::uint8_t, 32> key;
    key.fill(9);
    return key;
  }
};

class ChatBlobs final : public vok_tools::BlobResolver {
 public:
  std::optional<std::filesystem::path> path(std::string_view) const override {
    return std::nullopt;
  }
  vok_tools::Result<std::string> read(std::string_view id) const override {
    return std::unexpected(
        vok_tools::AdapterError(vok_tools::AdapterError::ArtifactNotFound{std::string(id)}));
  }
};

class Messages : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      app_ = drovik_test::TestApp::launch({"--chat"}, 1).release();
    } catch (const std::exception& e) {
      launch_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  void SetUp() override {
    if (!app_) GTEST_FAIL() << "the test application did not start: " << launch_error_;
    app_->command("clear");
    service_ = ComputerService::create(desktop::Reduzuv::start(dir_.path()),
                                       {.holder_idle = 30'000ms,
                                        .quiet_needed = 1500ms,
                                        .hazard_file = dir_ / "computer-hazard.json",
                                        .safety_key = std::make_shared<ChatKey>(),
                                        .evidence = std::make_shared<ElementMessages>()});
    tool_ = std::make_unique<Computer>("ada", service_);
  }

  std::string chat(const std::string& key) {
    const std::string line = app_->answer("chat");
    std::smatch m;
    const std::regex re(" " + key + "=([^=]*?)(?= [a-z]+=|$)");
    return std::regex_search(line, m, re) ? m[1].str() : "<" + line + ">";
  }

  vok_tools::Result<vok_tools::ActionOutput> call(std::string_view action, Json input) {
    static const ChatBlobs blobs;
    const vok_tools::RunCtx ctx(blobs);
    return tool_->run(action, std::move(input), ctx, vok_os::sync::CancelToken::never());
  }

  // The person reviews the message block and acknowledges it.
  void acknowledge() {
    auto review = service_->safety().review_message_block();
    ASSERT_TRUE(review) << review.error();
    ASSERT_TRUE(service_->safety().acknowledge_message_block(review->token));
  }

  // The draft's input with the numbers of the conversation and the composer from a look.
  Json draft(const std::string& text) {
    auto looked = call("computer.look", Json{{"app", kChatApp}});
    EXPECT_TRUE(looked) << (looked ? "" : looked.error().message());
    Json input{{"app", kChatApp}, {"recipient", "Ada"}, {"text", text}};
    if (!looked) return input;
    for (const Json& e : (*looked->output)["elements"]) {
      if (e["name"] == "Ada") {
        input["conversation_ref"] = e["ref"];
        input["conversation_name"] = "Ada";
      }
      if (e["name"] == "Message" && e["role"] == "text field") {
        input["composer_ref"] = e["ref"];
        input["composer_name"] = "Message";
      }
    }
    return input;
  }

  vok_test::TempDir dir_;
  std::shared_ptr<ComputerService> service_;
  std::unique_ptr<Computer> tool_;
  static inline drovik_test::TestApp* app_ = nullptr;
  static inline std::string launch_error_;
};

TEST_F(Messages, ADraftIsTypedUnderTheHazardThenSentAndProven) {
  const std::string sent_before = chat("sent");
  auto drafted = call("computer.draft", draft("hello from ada"));
  ASSERT_TRUE(drafted) << drafted.error().message();
  EXPECT_EQ((*drafted->output)["status"], "drafted");
  EXPECT_EQ(chat("composer"), "hello from ada");
  EXPECT_NE(vok_test::read_file(dir_ / "computer-hazard.json").find("draft_present"),
            std::string::npos);

  auto sent = call("computer.send",
                   Json{{"app", kChatApp}, {"recipient", "Ada"}, {"text", "hello from ada"}});
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ((*sent->output)["status"], "confirmed") << sent->output->dump();
  EXPECT_EQ(chat("last"), "hello from ada");
  EXPECT_EQ(std::stoi(chat("sent")), std::stoi(sent_before) + 1);
  EXPECT_EQ(chat("composer"), "");
  EXPECT_EQ(vok_test::read_file(dir_ / "computer-hazard.json"), R"({"version":1,"hazard":null})");
}

TEST_F(Messages, ATakeBackBetweenDraftAndSendSendsNothingAndCheckAgainWaitsForTheComposer) {
  const std::string sent_before = chat("sent");
  ASSERT_TRUE(call("computer.draft", draft("not this one")));
  service_->hold().take_back();
  auto sent = call("computer.send",
                   Json{{"app", kChatApp}, {"recipient", "Ada"}, {"text", "not this one"}});
  ASSERT_FALSE(sent);
  EXPECT_EQ(chat("sent"), sent_before);
  EXPECT_EQ(chat("composer"), "not this one");
  // "Check again" reads the window itself: the draft is still there.
  const std::string app = service_->safety().hazard().value()->app;
  EXPECT_EQ(service_->safety().check_message_again().error(),
            "the draft is still present in " + app + "; clear it there, then choose Check again");
  // The person reviews and acknowledges; the next agent may draft again.
  acknowledge();
  EXPECT_EQ(service_->safety().hazard().value(), std::nullopt);
  EXPECT_EQ(chat("sent"), sent_before);
}

// A window of the message app that the accessibility bus does not show could hold the draft:
// while one is open, checking the draft again is refused instead of reading only the windows
// it can see; once it is gone the check reads the composer again.
TEST_F(Messages, CheckAgainIsRefusedWhileTheAppHasAWindowItCannotRead) {
  ASSERT_TRUE(call("computer.draft", draft("kept for later")));
  service_->hold().take_back();
  app_->command("stray");
  EXPECT_EQ(service_->safety().check_message_again().error(),
            "VOK cannot verify every message window. Choose Review after checking the app "
            "yourself.");
  EXPECT_TRUE(service_->safety().hazard().value().has_value());
  app_->command("unstray");
  const std::string app = service_->safety().hazard().value()->app;
  EXPECT_EQ(service_->safety().check_message_again().error(),
            "the draft is still present in " + app + "; clear it there, then choose Check again");
  acknowledge();
}

}  // namespace
