// The exact texts of the snapshot, chat and mutation messages, and what their readers take.
#include <gtest/gtest.h>

#include <string>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_protocol/mutations.hpp"
#include "vok_protocol/snapshots.hpp"

namespace vok_protocol {
namespace {

namespace json = vok_core::json;

template <class T>
std::string snapshot_text(const T& value) {
  auto out = json::to_text(value);
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  return out ? *out : std::string();
}

TEST(Snapshots, AbsentMembersAreLeftOutOrNullAsEachRecordSays) {
  EXPECT_EQ(snapshot_text(ModelDefault{std::nullopt, "Current model"}),
            R"({"display":"Current model"})");
  EXPECT_EQ(
      snapshot_text(ModelsSnapshot{
          "r",
          {ModelSelection{"openai:gpt", "high"}, "GPT"},
          {ModelProvider{
              "openai", "OpenAI", std::nullopt, {ModelSummary{"openai:gpt", "GPT", {}, {}}}}}}),
      R"({"routeId":"r","defaultModel":{"selection":{"spec":"openai:gpt","effortId":"high"},)"
      R"("display":"GPT"},"providers":[{"id":"openai","title":"OpenAI","models":[)"
      R"({"spec":"openai:gpt","title":"GPT","efforts":[]}]}]})");
  EXPECT_EQ(snapshot_text(ComputerSummary{"Here", "ok", true, std::nullopt}),
            R"({"name":"Here","state":"ok","projectTerminal":true,"unavailableReason":null})");
  EXPECT_EQ(snapshot_text(ResultSummary{"a", "t", "p", "c", "text", std::nullopt, std::nullopt,
                                        std::nullopt}),
            R"({"id":"a","title":"t","project":"p","createdAt":"c","kind":"text",)"
            R"("byteCount":null,"previewText":null,"downloadPath":null})");
  EXPECT_EQ(snapshot_text(ConversationModel{std::nullopt, "Selected model unavailable", true}),
            R"({"display":"Selected model unavailable","canSelect":true})");
  EXPECT_EQ(
      snapshot_text(AgentScheduleSummary{"s", "Report", "every day at 9", std::nullopt, "active"}),
      R"({"id":"s","title":"Report","when":"every day at 9","next":null,"state":"active"})");
  EXPECT_EQ(snapshot_text(
                ProjectsSnapshot{DecimalString::of(7), {ProjectSummary{"p", "", "Here", false}}}),
            R"({"sequence":"7","projects":[{"id":"p","name":"","computer":"Here",)"
            R"("hasFolder":false}]})");
}

TEST(Snapshots, AComputerEntryBecomesASummary) {
  struct Case {
    const char* place;
    const char* summary;
  };
  const Case cases[] = {
      {R"({"name":"Lab","state":"ok","project_terminal":true})",
       R"({"name":"Lab","state":"ok","projectTerminal":true,"unavailableReason":null})"},
      {R"({"name":"Lab","state":"ok"})", R"({"name":"Lab","state":"ok","projectTerminal":false,)"
                                         R"("unavailableReason":"Update VOK on this computer"})"},
      {R"({"name":"Lab","state":"ok","project_terminal":"yes"})",
       R"({"name":"Lab","state":"ok","projectTerminal":false,)"
       R"("unavailableReason":"Update VOK on this computer"})"},
      {R"({"name":"Lab","state":3,"project_terminal":true})",
       R"({"name":"Lab","state":"unavailable","projectTerminal":true,)"
       R"("unavailableReason":"This computer is not answering"})"},
      {R"({"name":"Lab","state":"OK","project_terminal":true})",
       R"({"name":"Lab","state":"OK","projectTerminal":true,)"
       R"("unavailableReason":"This computer is not answering"})"},
      {R"("Lab")", R"({"name":"Computer","state":"unavailable","projectTerminal":false,)"
                   R"("unavailableReason":"This computer is not answering"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(snapshot_text(computer_summary(json::Value::parse(c.place))), c.summary) << c.place;
}

TEST(Snapshots, ASelectionReadsTheSameFromTextAndFromAValue) {
  const auto from_text = json::from_text<ModelSelection>(R"({"spec":"a:b","note":1})");
  ASSERT_TRUE(from_text);
  EXPECT_EQ(*from_text, (ModelSelection{"a:b", std::nullopt}));
  const auto from_value =
      json::from_value<ModelSelection>(json::Value::parse(R"({"spec":"a:b","note":1})"));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, *from_text);
  EXPECT_FALSE(json::from_text<ModelSelection>(R"({"effortId":"high"})"));
  EXPECT_FALSE(json::from_value<ModelSelection>(json::Value::parse(R"({"effortId":"high"})")));
}

TEST(Mutations, RequestBodiesReadAsAWholeOrNotAtAll) {
  struct Case {
    const char* body;
    bool reads;
  };
  const Case cases[] = {
      {R"({"epoch":"e","counter":"1","operation":"chat.send","target":"c",)"
       R"("inputDigest":"d","input":{"body":"hi"}})",
       true},
      {R"({"epoch":"e","counter":"1","operation":"o","target":"","inputDigest":"d",)"
       R"("input":null})",
       true},
      {R"({"epoch":"e","counter":"1","operation":"o","target":"","inputDigest":"d",)"
       R"("input":1,"extra":true})",
       true},
      {R"({"epoch":"e","counter":"1","operation":"o","target":"","input":{}})", false},
      {R"({"epoch":"e","counter":1,"operation":"o","target":"","inputDigest":"d","input":{}})",
       false},
      {R"({"epoch":"e","counter":"1","operation":"o","target":"","inputDigest":"d"})", false},
      {R"({"epoch":"e","epoch":"e","counter":"1","operation":"o","target":"",)"
       R"("inputDigest":"d","input":{}})",
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bool(json::from_text<MutationRequest>(c.body)), c.reads) << c.body;

  const auto read = json::from_text<MutationRequest>(cases[0].body);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->counter, "1");
  EXPECT_EQ(json::dump(*read->input), R"({"body":"hi"})");
}

TEST(Mutations, ANewChatNeedsOnlyItsProject) {
  const auto only = json::from_text<NewChatRequest>(R"({"project":"p"})");
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, (NewChatRequest{"p", std::nullopt, std::nullopt}));
  const auto null_model = json::from_text<NewChatRequest>(R"({"project":"p","model":null})");
  ASSERT_TRUE(null_model);
  EXPECT_FALSE(null_model->model);
  const auto full = json::from_text<NewChatRequest>(
      R"({"model":{"spec":"a:b","effortId":"low"},"requestId":"r","project":"p","x":[]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (NewChatRequest{"p", "r", ModelSelection{"a:b", "low"}}));
  EXPECT_FALSE(json::from_text<NewChatRequest>(R"({"requestId":"r"})"));
}

// The array form holds every member of the record, optional ones too: a shorter array (or a
// longer one) is refused, where the object may leave the optional members out.
TEST(Mutations, TheArrayFormOfARequestHoldsEveryMember) {
  struct Case {
    const char* body;
    bool chat;       // read as a NewChatRequest
    bool selection;  // read as a ModelSelection
  };
  const Case cases[] = {
      {R"(["p"])", false, false},
      {R"(["p",null])", false, true},
      {R"(["p",null,null])", true, false},
      {R"(["p","r",{"spec":"a:b"}])", true, false},
      {R"(["p",null,null,1])", false, false},
      {R"({"project":"p"})", true, false},
      {R"({"spec":"s"})", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bool(json::from_text<NewChatRequest>(c.body)), c.chat) << c.body;
    EXPECT_EQ(bool(json::from_text<ModelSelection>(c.body)), c.selection) << c.body;
  }
  const auto short_chat = json::from_text<NewChatRequest>(R"(["p"])");
  ASSERT_FALSE(short_chat);
  EXPECT_EQ(short_chat.error().message(),
            "invalid length 1, expected struct NewChatRequest with 3 elements");
}

TEST(Mutations, TheChatModelInputIsAnObjectOrTheArrayOfItsSelection) {
  const auto object =
      json::from_value<ChatModelInput>(json::Value::parse(R"({"model":{"spec":"a:b"},"x":1})"));
  ASSERT_TRUE(object);
  EXPECT_EQ(object->model, (ModelSelection{"a:b", std::nullopt}));
  const auto array = json::from_value<ChatModelInput>(json::Value::parse(R"([{"spec":"a:b"}])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, *object);
  EXPECT_FALSE(json::from_value<ChatModelInput>(json::Value::parse(R"("a:b")")));
  EXPECT_FALSE(json::from_value<ChatModelInput>(json::Value::parse(R"({})")));
}

TEST(Mutations, TheReceiptPutsItsResourceFirstAndNeedsItsDisplay) {
  MutationReceipt r{std::nullopt, "id-1", "completed", "2030-01-01T00:00:00Z", "Sent"};
  EXPECT_EQ(snapshot_text(r),
            R"({"id":"id-1","status":"completed","acceptedAt":"2030-01-01T00:00:00Z",)"
            R"("display":"Sent"})");
  r.resource_id = "p1";
  EXPECT_EQ(snapshot_text(r), R"({"resourceId":"p1","id":"id-1","status":"completed",)"
                              R"("acceptedAt":"2030-01-01T00:00:00Z","display":"Sent"})");
  const auto back = json::from_value<MutationReceipt>(json::Value::parse(snapshot_text(r)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  EXPECT_FALSE(json::from_value<MutationReceipt>(
      json::Value::parse(R"({"id":"i","status":"accepted","acceptedAt":"2030-01-01T00:00:00Z"})")));
}

}  // namespace
}  // namespace vok_protocol
