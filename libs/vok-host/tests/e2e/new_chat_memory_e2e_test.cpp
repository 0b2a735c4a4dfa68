// Remembering in a chat New chat starts, on an opened host whose project has the real
// orchestrator: the first message is admitted as General work and started, as the page's new
// chat does, and a later message goes into the same chat. The work records its calls in a place
// of its own below the chat's project; each turn's memory.suggest still finds its call there and
// records a pending memory of the chat's project.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host_fixture.hpp"
#include "vok_orchestrate/project/project_orchestrator.hpp"
#include "vok_store/store.hpp"

namespace vok_host::testing {
namespace {

void with_orchestrator(vok_interact::interaction::App& app, const std::filesystem::path&) {
  app = std::move(app).with_orchestrate(
      std::make_shared<vok_orchestrate::core::ProjectOrchestratorFactory>());
}

// Each turn makes a suggestion, then answers. A turn plays the script from its start when it
// resolves its model afresh, and goes on where the last one stopped when the chat's later
// message finds the model the work's turn left resolved (which of the two depends on when the
// message comes): the script is the pair twice, so both read the same.
struct NewChat {
  HostFixture f{
      {step("", call("memory.suggest", Json{{"topic", "units"}, {"correction", "metres"}})),
       step("Noted."),
       step("", call("memory.suggest", Json{{"topic", "units"}, {"correction", "metres"}})),
       step("Noted.")},
      {},
      with_orchestrator};
  Subscriber feed{*f.host};
  std::set<std::string> answered;  // the ids answered, as JSON text

  Host& host() { return *f.host; }
  std::string project() { return f.x().picture().project()->id.str(); }
  Json op(std::string_view kind, Json input) {
    const Json location = (*call_host(host(), "summary"))["location"];
    auto r = call_host(host(), "resource",
                       Json{{"ref", Json{{"location", location}, {"kind", "project"}, {"id", ""}}},
                            {"operation", Json{{"kind", kind}, {"input", std::move(input)}}}});
    EXPECT_TRUE(r) << kind << ": " << r.error().chain();
    return r ? *r : Json();
  }
  // Lets the chat's turns run until `turns` of them have finished, allowing on its card each
  // call that asks (whether a new chat asks first or not).
  void finish(const std::string& chat, std::size_t turns) {
    while (true) {
      std::vector<Json> asking;
      std::size_t finished = 0;
      feed.wait([&](const std::vector<Json>& seen) {
        asking.clear();
        finished = 0;
        for (const Json& e : seen) {
          if (e.value("session", "") != chat) continue;
          if (e.value("kind", "") == "turn_finished") ++finished;
          if (e.value("kind", "") != "approval") continue;
          const auto id = e.find("id");
          if (id != e.end() && !answered.contains(id->dump())) asking.push_back(*id);
        }
        return finished >= turns || !asking.empty();
      });
      for (const Json& id : asking) {
        answered.insert(id.dump());
        EXPECT_EQ(answer_of(host(), "chat_approve",
                            Json{{"session", chat}, {"decision", "allow_once"}, {"id", id}}),
                  "{}");
      }
      if (asking.empty()) {
        ASSERT_GE(finished, turns) << "the chat's turns did not finish";
        return;
      }
    }
  }
  // What each turn of the chat was answered for its memory.suggest call: the answer's first
  // three characters and the line's tone.
  std::vector<std::string> suggested(const std::string& chat) {
    std::vector<std::string> out;
    auto read = call_host(host(), "chat_read", Json{{"session", chat}});
    EXPECT_TRUE(read) << read.error().chain();
    if (!read) return out;
    for (const Json& turn : (*read)["transcript"])
      for (const Json& line : turn["activity"])
        if (line.value("kind", "") == "result" && line.value("action", "") == "memory.suggest")
          out.push_back(line.value("label", "").substr(0, 3) + " " + line.value("tone", ""));
    return out;
  }
  std::vector<vok_core::memory::ProjectMemory> memories() {
    auto listed = f.x().engine->store()->memories().list(project());
    EXPECT_TRUE(listed) << listed.error().message();
    return listed ? *listed : std::vector<vok_core::memory::ProjectMemory>{};
  }
};

TEST(HostNewChatMemory, ASuggestionFindsItsCallInTheWorksTurnAndALaterOne) {
  NewChat c;
  const Json receipt =
      c.op("work_admit", Json{{"request_id", "new-chat-1"},
                              {"target", Json{{"kind", "general"}, {"model", nullptr}}},
                              {"task", Json{{"objective", "Remember that I use metres"}}}});
  const std::string chat = receipt.value("conversation", "");
  ASSERT_FALSE(chat.empty()) << receipt.dump();
  c.op("work_execute", Json{{"receipt", receipt["id"]}});
  c.finish(chat, 1);

  // The work's calls are kept below the chat's project, not in it.
  const auto stored = c.f.x().engine->store()->sessions().get(chat);
  ASSERT_TRUE(stored && *stored);
  const std::string place = (**stored).value("execution_scope", "");
  ASSERT_FALSE(place.empty());
  EXPECT_NE(place, c.project());

  auto kept = c.memories();
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_EQ(kept[0].topic, "units");
  EXPECT_TRUE(kept[0].state.is_pending());
  const auto* source = std::get_if<vok_core::memory::AgentSource>(&kept[0].source);
  ASSERT_TRUE(source);
  const auto call = c.f.x().engine->store()->invocations().get(place, source->invocation.str());
  ASSERT_TRUE(call && *call);
  EXPECT_EQ((*call)->action, "memory.suggest");

  EXPECT_EQ(c.suggested(chat), std::vector<std::string>{"id= muted"});

  // A later message of the same chat makes the same suggestion, which finds its call again
  // and answers the pending memory already kept.
  EXPECT_EQ(answer_of(c.host(), "chat_send",
                      Json{{"session", chat}, {"text", "Remember that I still use metres"}}),
            R"({"started":true})");
  c.finish(chat, 2);
  EXPECT_EQ(c.suggested(chat), (std::vector<std::string>{"id= muted", "id= muted"}));
  const auto again = c.memories();
  ASSERT_EQ(again.size(), 1U);
  EXPECT_EQ(again[0].id, kept[0].id);
}

}  // namespace
}  // namespace vok_host::testing
