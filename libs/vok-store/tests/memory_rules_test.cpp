#include "store_fixture.hpp"

namespace {

using namespace vok_store;
using namespace vok_store::testing;
using vok_core::memory::AgentSource;
using vok_core::memory::PersonSource;

class MemoryRules : public ::testing::Test {
 protected:
  void SetUp() override {
    project = vok_core::Project::create("P", "t");
    ASSERT_TRUE(s.put_project(project));
    pid = project.id.str();
    ASSERT_TRUE(s.put_session("chat", pid, Value::object()));
    auto inv = vok_core::Invocation::create("memory.propose", vok_core::RiskTier::Read, Value::object());
    inv.id = vok_core::InvocationId(std::string("call"));
    ASSERT_TRUE(s.create_invocation(pid, inv));
  }
  TempDir dir;
  Store s = open_primary(dir.path());
  vok_core::Project project;
  std::string pid;
  vok_core::memory::MemorySource person{PersonSource{vok_core::SessionId(std::string("chat"))}};
  vok_core::memory::MemorySource agent{AgentSource{vok_core::InvocationId(std::string("call"))}};
};

TEST_F(MemoryRules, TopicAndCorrectionLimits) {
  struct Case {
    std::string topic, body, error;
  };
  const std::vector<Case> cases = {
      {std::string(129, 't'), "b", "memory: topic must be one line of 1 to 128 bytes without |"},
      {"   ", "b", "memory: topic must be one line of 1 to 128 bytes without |"},
      {"a|b", "b", "memory: topic must be one line of 1 to 128 bytes without |"},
      {"a\nb", "b", "memory: topic must be one line of 1 to 128 bytes without |"},
      {"t", std::string(2001, 'b'), "memory: correction must contain 1 to 2000 bytes"},
      {"t", "", "memory: correction must contain 1 to 2000 bytes"},
  };
  for (const auto& c : cases) {
    auto r = s.record_memory(pid, c.topic, c.body, agent, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto ok = s.record_memory(pid, "  " + std::string(128, 't') + " ", std::string(2000, 'b'), agent, std::nullopt);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->topic, std::string(128, 't'));
  EXPECT_EQ(s.record_memory("nope", "t", "b", agent, std::nullopt).error().message(), "memory: project not found");
  vok_core::memory::MemorySource stranger{PersonSource{vok_core::SessionId(std::string("x"))}};
  EXPECT_EQ(s.record_memory(pid, "t", "b", stranger, std::nullopt).error().message(),
            "memory: source chat not found in this project");
}

TEST_F(MemoryRules, ProposalsReviewAndReplacement) {
  auto first = *s.record_memory(pid, "Units", "A", agent, std::nullopt);
  EXPECT_TRUE(first.state.is_pending());
  EXPECT_EQ(s.record_memory(pid, "Units", "A", agent, std::nullopt)->id, first.id);
  auto confirmed = *s.record_memory(pid, "units", "A", person, std::nullopt);
  EXPECT_EQ(confirmed.id, first.id);
  EXPECT_TRUE(confirmed.state.is_active());
  EXPECT_EQ(confirmed.reviewed_by->str(), "chat");

  EXPECT_EQ(s.record_memory(pid, "UNITS", "B", agent, std::nullopt).error().message(),
            "memory: this topic already has a memory; replace it explicitly");
  auto r1 = *s.record_memory(pid, "UNITS", "B", agent, first.id);
  auto r2 = *s.record_memory(pid, "UNITS", "C", agent, first.id);
  auto accepted = *s.review_memory(pid, r1.id, MemoryReview::Accept, "chat");
  EXPECT_TRUE(accepted.state.is_active());
  auto old = *s.project_memory(pid, first.id);
  ASSERT_TRUE(std::holds_alternative<vok_core::memory::Superseded>(old.state));
  EXPECT_EQ(std::get<vok_core::memory::Superseded>(old.state).by, r1.id);
  EXPECT_EQ(s.review_memory(pid, r2.id, MemoryReview::Accept, "chat").error().message(),
            "memory: this topic changed; propose an explicit replacement");
  auto listed = *s.project_memories(pid);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed.back().id, r1.id);  // written last

  EXPECT_EQ(s.review_memory(pid, r1.id, MemoryReview::Reject, "chat").error().message(),
            "memory: only a pending memory can be reviewed");
  auto rejected = *s.review_memory(pid, r2.id, MemoryReview::Reject, "chat");
  EXPECT_TRUE(rejected.state.is_rejected());
  EXPECT_TRUE(s.review_memory(pid, r2.id, MemoryReview::Reject, "chat"));
  auto forgotten = *s.review_memory(pid, r1.id, MemoryReview::Forget, "chat");
  EXPECT_TRUE(forgotten.topic.empty());
  EXPECT_TRUE(s.record_memory(pid, "units", "D", person, std::nullopt));
  EXPECT_EQ(s.review_memory(pid, "missing", MemoryReview::Accept, "chat").error().message(),
            "memory: memory not found in this project");
}

TEST_F(MemoryRules, AtMost512MemoriesInForceOrWaitingPerProject) {
  auto kept = *s.record_memory(pid, "topic 0", "kept", person, std::nullopt);
  for (int i = 1; i < 512; ++i)
    ASSERT_TRUE(s.record_memory(pid, "topic " + std::to_string(i), "b", agent, std::nullopt));
  const std::string limit = "memory: project has 512 active or pending memories; review or forget one first";
  EXPECT_EQ(s.record_memory(pid, "new", "b", agent, std::nullopt).error().message(), limit);
  EXPECT_EQ(s.record_memory(pid, "new", "b", person, std::nullopt).error().message(), limit);
  EXPECT_EQ(s.record_memory(pid, "topic 0", "b", agent, kept.id).error().message(), limit);
  // A person's replacement takes the place of the memory it names: the count stays 512.
  auto replaced = s.record_memory(pid, "topic 0", "newer", person, kept.id);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_TRUE(replaced->state.is_active());
  EXPECT_EQ(s.project_memories(pid)->size(), 512u);
  // Forgetting one makes room again.
  ASSERT_TRUE(s.review_memory(pid, replaced->id, MemoryReview::Forget, "chat"));
  EXPECT_TRUE(s.record_memory(pid, "new", "b", agent, std::nullopt));
}

TEST_F(MemoryRules, PlainTimeFormOfTheUpdatedColumn) {
  auto m = *s.record_memory(pid, "t", "b", agent, std::nullopt);
  auto rows = query(dir.path() / "meta.db", "SELECT updated_at FROM records WHERE kind='project_memory'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].find(" +00:00:00"), std::string::npos) << rows[0];
  EXPECT_EQ(rows[0].find('T'), std::string::npos);
}

}  // namespace
