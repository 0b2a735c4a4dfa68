// The native worker's desktop tests' fixture: the test application with its action window
// ("--act", 20 rows) in front, a worker on a store of the test's own, the application's own
// "state" line as the oracle, and the computer tool over the worker.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "desktop.hpp"
#include "tool_calls.hpp"
#include "vok_computer/computer.hpp"
#include "vok_computer/desktop/reduzuv.hpp"
#include "vok_computer/service.hpp"
#include "vok_core/json/value.hpp"
#include "vok_test/temp_dir.hpp"

namespace worker_fixture {

using Json = vok_core::json::Value;

inline constexpr const char* kApp = "drovik_test_app";

class ActWindow : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      app_ = drovik_test::TestApp::launch({"--act", "--rows", "20"}, 4).release();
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
    // The action window in front: a look takes the app's focused window.
    focus("Drovik Act");
  }

  static drovik_core::PlatformObject& platform() { return drovik_test::Desktop::get().platform(); }

  static void focus(const std::string& title) {
    auto focused = platform().focus_window(app_->window(title), drovik_test::deadline_ms(5000));
    ASSERT_TRUE(focused) << focused.error().message();
  }

  // A field of the action window's state line.
  static std::string field(const std::string& key) {
    const std::string line = app_->state();
    std::smatch m;
    const std::regex re(" " + key + "=([^ ]*)");
    return std::regex_search(line, m, re) ? m[1].str() : "<" + line + ">";
  }

  static std::uint64_t ref_of(const vok_computer::Look& look, const std::string& role,
                              const std::string& name) {
    for (const vok_computer::Element& e : look.elements)
      if (e.role == role && e.name == name) return e.ref;
    return 0;
  }

  static const vok_computer::Element* element(const vok_computer::Look& look,
                                              const std::string& name) {
    for (const vok_computer::Element& e : look.elements)
      if (e.name == name) return &e;
    return nullptr;
  }

  static vok_tools::Result<vok_tools::ActionOutput> call(
      vok_computer::Computer& c, std::string_view action, Json input,
      const vok_os::sync::CancelToken& cancel = vok_os::sync::CancelToken::never()) {
    return vok_computer_test::call(c, action, std::move(input), cancel);
  }

  // The computer tool of agent "ada" over this test's worker, switched on.
  std::unique_ptr<vok_computer::Computer> tool() {
    if (!service_) {
      service_ = vok_computer::ComputerService::create(
          screen_, {.switch_file = dir_.path() / "computer.json"});
      EXPECT_TRUE(service_->set_on(true));
    }
    auto ada = std::make_unique<vok_computer::Computer>("ada", service_);
    ada->set_settle_scale(0.25);
    return ada;
  }

  vok_test::TempDir dir_;
  std::shared_ptr<vok_computer::desktop::Reduzuv> screen_ =
      vok_computer::desktop::Reduzuv::start(dir_.path());
  std::shared_ptr<vok_computer::ComputerService> service_;
  static inline drovik_test::TestApp* app_ = nullptr;
  static inline std::string launch_error_;
};

}  // namespace worker_fixture
