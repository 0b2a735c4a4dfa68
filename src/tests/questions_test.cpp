// Question notifications: the body worded from the question, and the watcher over the feed
// that posts only for questions while the person is not looking.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "fake_host.hpp"
#include "vok_desktop/notify/questions.hpp"

namespace vok_desktop::notify {
namespace {

using Json = vok_core::json::Value;

TEST(QuestionNotices, TheBodyIsTheTrimmedTitleAndLine) {
  struct Case {
    const char* event;
    const char* body;
  };
  const Case cases[] = {
      {R"({"title":"  Write notes.md ","line":"\tnotes.md: 3 lines  "})",
       "Write notes.md notes.md: 3 lines"},
      {R"({"title":"Write notes.md"})", "Write notes.md"},
      {R"({"title":"  ","line":7})", ""},
      {R"({})", ""},
      {R"({"line":"only the line"})", "only the line"},
      {"{\"title\":\"\u00a0Build\u3000\",\"line\":\"\u2003\"}", "Build"},
  };
  for (const auto& c : cases) EXPECT_EQ(question_body(Json::parse(c.event)), c.body) << c.event;
  EXPECT_EQ(question_title("VOK"), "VOK is waiting for your answer");
}

TEST(QuestionNotices, OnlyQuestionsWhileThePersonLooksAwayArePosted) {
  vok_desktop_test::FakeHost host;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::string>> posted;
  // The person looks away, then at the window, then away again: one answer per question asked.
  const std::vector<bool> looking = {false, true, false};
  std::atomic<int> asked{0};
  QuestionNotifier notifier(
      host, "VOK",
      QuestionHooks{
          .looking = [&](const vok_os::sync::CancelToken&) { return looking.at(asked++); },
          .post =
              [&](const std::string& t, const std::string& b) {
                std::lock_guard lock(mutex);
                posted.emplace_back(t, b);
                changed.notify_all();
              }});
  host.send({{"seq", 1}, {"kind", "text"}, {"text", "hi"}});
  host.send({{"seq", 2}, {"kind", "approval"}, {"title", "Run ls"}, {"line", "ls -la"}});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return posted.size() == 1; }));
  }
  EXPECT_EQ(posted[0], (std::pair<std::string, std::string>{"VOK is waiting for your answer",
                                                            "Run ls ls -la"}));
  host.send({{"seq", 3}, {"kind", "approval"}, {"title", "Seen"}});
  // The next question after the one seen: only that one is posted.
  host.send({{"seq", 4}, {"kind", "approval"}, {"title", "Away again"}});
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return posted.size() == 2; }));
  EXPECT_EQ(posted[1].second, "Away again");
  EXPECT_EQ(asked.load(), 3);  // the text event never asks
}

}  // namespace
}  // namespace vok_desktop::notify
