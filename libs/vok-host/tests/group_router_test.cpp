// The router's request for a group message: made through the orchestrator of the first
// candidate's project, on its lane "group-router" (the fast model asked once with the router's
// prompt), the lane closed again whatever came of it; no orchestrator, no model, a failure, a
// blank answer or a silence past the limit give no reply.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../src/groups.hpp"
#include "vok_model/provider.hpp"
#include "vok_orchestrate/roles/absent.hpp"
#include "vok_runtime/router/router.hpp"

namespace vok_host {
namespace {

namespace groups = vok_interact::groups;
using vok_os::sync::CancelToken;

// What the router's side saw, in order.
struct RouterLog {
  std::mutex mutex;
  std::vector<std::string> seen;
  std::string system;
  std::vector<vok_model::Message> asked;
  std::size_t tools = 0;

  void add(std::string what) {
    std::lock_guard held(mutex);
    seen.push_back(std::move(what));
  }
  std::vector<std::string> list() {
    std::lock_guard held(mutex);
    return seen;
  }
};

enum class Answer { Names, Blank, Fails, Silent };

// A tier of the router's lane: notes each request ("fast" or "strong") and answers as told.
class RouterModel final : public vok_model::Provider {
 public:
  RouterModel(std::shared_ptr<RouterLog> log, std::string tier, Answer answer)
      : log_(std::move(log)), tier_(std::move(tier)), answer_(answer) {}
  bool host_controls_tools() const override { return true; }
  vok_model::Result<vok_model::Completion> complete(std::string_view system,
                                                    std::span<const vok_model::Message> messages,
                                                    std::span<const vok_model::ToolDef> tools,
                                                    const CancelToken& cancel) const override {
    {
      std::lock_guard held(log_->mutex);
      log_->seen.push_back(tier_);
      log_->system = std::string(system);
      log_->asked.assign(messages.begin(), messages.end());
      log_->tools = tools.size();
    }
    vok_model::Completion out;
    switch (answer_) {
      case Answer::Names:
        out.text = "@Bob knows this";
        return out;
      case Answer::Blank:
        out.text = "  \n";
        return out;
      case Answer::Silent:
        cancel.sleep_for(std::chrono::hours(1));  // answers nothing before it is cancelled
        [[fallthrough]];
      case Answer::Fails:
        break;
    }
    return std::unexpected(vok_model::ProviderError(
        vok_model::ProviderError::Api{.provider = "router", .detail = "the model is away"}));
  }
  std::string describe() const override { return "router " + tier_; }
  std::string model_id() const override { return "router-" + tier_; }

 private:
  std::shared_ptr<RouterLog> log_;
  std::string tier_;
  Answer answer_;
};

// The lanes of the router's orchestrator: "resolve {lane}" and "close {lane}" noted; a lane
// resolves to a fast and a strong tier unless `resolves` is false.
class RouterLanes final : public vok_orchestrate::LanesRole {
 public:
  RouterLanes(std::shared_ptr<RouterLog> log, bool resolves, Answer answer)
      : log_(std::move(log)), resolves_(resolves), answer_(answer) {}
  vok_orchestrate::Result<vok_runtime::router::ModelRouter> resolve(std::string_view lane,
                                                                    const CancelToken&) override {
    log_->add("resolve " + std::string(lane));
    if (!resolves_)
      return std::unexpected(vok_orchestrate::OrchError::not_allowed("no model for the lane"));
    return vok_runtime::router::ModelRouter(std::make_shared<RouterModel>(log_, "fast", answer_),
                                            std::make_shared<RouterModel>(log_, "strong", answer_));
  }
  void close(std::string_view lane, const CancelToken&) override {
    log_->add("close " + std::string(lane));
  }

 private:
  std::shared_ptr<RouterLog> log_;
  bool resolves_;
  Answer answer_;
};

class RouterOrchestrator final : public vok_orchestrate::AbsentOrchestrator {
 public:
  RouterOrchestrator(std::shared_ptr<RouterLog> log, bool resolves, Answer answer)
      : AbsentOrchestrator("p2"), lanes_(std::move(log), resolves, answer) {}
  vok_orchestrate::LanesRole& lanes() override { return lanes_; }

 private:
  RouterLanes lanes_;
};

TEST(GroupRouter, AsksTheFirstCandidatesOrchestratorsLaneAndClosesItWhateverCame) {
  const std::vector<Candidate> roster = {
      {.project = "p2", .agent = "alice", .name = "Alice", .role = "writes"},
      {.project = "p1", .agent = "bob", .name = "Bob", .role = "reviews"}};
  const std::vector<GroupMessage> messages = {
      {.id = "m-1", .group = "g-1", .from = std::nullopt, .text = "who knows this?", .at_ms = 1}};
  const groups::RouterPrompt prompt = groups::router_prompt(roster, messages);

  struct Case {
    std::string name{};
    bool reachable = true;  // the project has an orchestrator
    bool resolves = true;   // its lane has models
    Answer answer = Answer::Names;
    std::optional<std::string> reply{};
    std::vector<std::string> seen{};  // besides the model's own request
    bool asked = true;
  };
  const std::vector<std::string> whole = {"orchestrator p2", "resolve group-router",
                                          "close group-router"};
  const std::vector<Case> cases = {
      {.name = "answers", .reply = "@Bob knows this", .seen = whole},
      {.name = "blank", .answer = Answer::Blank, .seen = whole},
      {.name = "fails", .answer = Answer::Fails, .seen = whole},
      {.name = "silent", .answer = Answer::Silent, .seen = whole},
      {.name = "no model", .resolves = false, .seen = whole, .asked = false},
      {.name = "no orchestrator", .reachable = false, .seen = {"orchestrator p2"}, .asked = false},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<RouterLog>();
    auto orchestrator = std::make_shared<RouterOrchestrator>(log, c.resolves, c.answer);
    GroupDesk desk(GroupDesk::Parts{.engine = nullptr,
                                    .feed = nullptr,
                                    .orchestrator = [&](std::string_view project)
                                        -> Result<vok_orchestrate::SharedOrchestrator> {
                                      log->add("orchestrator " + std::string(project));
                                      if (!c.reachable) return fail("there is no such project");
                                      return orchestrator;
                                    },
                                    .stop = CancelToken()});
    if (c.answer == Answer::Silent) desk.set_limits({.router = std::chrono::milliseconds(50)});

    EXPECT_EQ(desk.ask_router(roster, messages), c.reply) << c.name;
    std::vector<std::string> seen = log->list();
    if (c.answer == Answer::Silent) {
      // The silent request runs on past the wait, so it may be noted after the close.
      std::erase(seen, "fast");
      EXPECT_EQ(seen, c.seen) << c.name;
      continue;
    }
    std::vector<std::string> expected = c.seen;
    if (c.asked) expected.insert(expected.begin() + 2, "fast");
    EXPECT_EQ(seen, expected) << c.name;
    if (!c.asked) continue;
    std::lock_guard held(log->mutex);
    EXPECT_EQ(log->system, prompt.instructions) << c.name;
    ASSERT_EQ(log->asked.size(), 1U) << c.name;
    EXPECT_EQ(log->asked[0].role, vok_model::Role::User) << c.name;
    EXPECT_EQ(log->asked[0].content, prompt.request) << c.name;
    EXPECT_EQ(log->tools, 0U) << c.name;
  }
}

}  // namespace
}  // namespace vok_host
