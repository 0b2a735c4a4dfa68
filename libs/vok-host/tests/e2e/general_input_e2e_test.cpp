// A chat's orchestrator is asked whether a message may start General work before the host
// looks whether the chat is busy: its refusal is what the person reads, idle or busy, and a
// refused message starts nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host_fixture.hpp"
#include "vok_interact/interaction/orchestrator.hpp"
#include "vok_orchestrate/roles/absent.hpp"

namespace vok_host::testing {
namespace {

constexpr std::string_view kGeneralInputRefusal =
    "wait for this automation to finish before adding a message";

// Refuses every message that begins with "refused"; notes what it was asked.
class GeneralInputOrchestrator final : public vok_orchestrate::AbsentOrchestrator {
 public:
  GeneralInputOrchestrator() : AbsentOrchestrator("checking") {}
  vok_orchestrate::GeneralWorkRole& general() override { return general_; }
  std::vector<std::pair<std::string, std::string>> asked() {
    std::lock_guard held(mutex_);
    return asked_;
  }

 private:
  struct General final : vok_orchestrate::AbsentGeneralWork {
    explicit General(GeneralInputOrchestrator& o) : o(o) {}
    vok_orchestrate::Status validate_general_input(std::string_view session,
                                                   std::string_view text) override {
      std::lock_guard held(o.mutex_);
      o.asked_.emplace_back(session, text);
      if (text.starts_with("refused"))
        return std::unexpected(
            vok_orchestrate::OrchError::not_allowed(std::string(kGeneralInputRefusal)));
      return {};
    }
    GeneralInputOrchestrator& o;
  };
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> asked_;
  General general_{*this};
};

TEST(HostGeneralInput, TheOrchestratorsRefusalComesBeforeTheBusyAnswer) {
  auto orchestrator = std::make_shared<GeneralInputOrchestrator>();
  HostFixture f({step("never seen")}, {},
                [orchestrator](vok_interact::interaction::App& app, const std::filesystem::path&) {
                  app.orchestrator = orchestrator;
                  // The model takes a minute unless its turn is told to stop.
                  ::setenv("VOK_MOCK_DELAY_MS", "60000", 1);
                });
  Subscriber s(*f.host);
  const std::string session = f.conv().session_id();

  // Idle: refused, and nothing started.
  EXPECT_EQ(answer_of(*f.host, "send", Json{{"text", "refused while idle"}}),
            std::string(kGeneralInputRefusal));
  EXPECT_FALSE(f.conv().cur()->is_running());

  ASSERT_EQ(answer_of(*f.host, "send", Json{{"text", "think long"}}), R"({"started":true})");
  s.wait_for_kind("turn_started");
  struct Case {
    std::string text;
    std::string answer;
  };
  const std::vector<Case> busy = {
      {"refused while busy", std::string(kGeneralInputRefusal)},
      {"another message", "the agent is already working"},
  };
  for (const auto& c : busy)
    EXPECT_EQ(f.conv().turns().start(c.text, true).error().message(), c.answer);

  EXPECT_TRUE(f.conv().turns().cancel(f.conv().cur()));
  s.wait_for_kind("turn_finished");
  const std::vector<std::pair<std::string, std::string>> want = {
      {session, "refused while idle"},
      {session, "think long"},
      {session, "refused while busy"},
      {session, "another message"},
  };
  EXPECT_EQ(orchestrator->asked(), want);
}

}  // namespace
}  // namespace vok_host::testing
