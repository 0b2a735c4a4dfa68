// Questions, decisions and steps: their forms and messages, the decision key checked against
// the b3sum program, and the shortening of a step's input.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "vok_orchestrate/record/question.hpp"
#include "vok_orchestrate/record/step.hpp"
#include "vok_orchestrate/text.hpp"

namespace vok_orchestrate::record {
namespace {

using testing::compact;
using testing::from_json;
using testing::text_error;
using testing::value_error;
namespace json = vok_core::json;

// Spliced into larger texts that are compared character by character with the written form, so the
// order of the keys and the lack of spaces matter.
constexpr std::string_view kRequest =
    R"({"action":"files.write","summary":"s","risk":"mutate","input":{"path":"a"},)"
    R"("class":"files.write","preview":"p"})";

TEST(QuestionJson, UnansweredAndAnswered) {
  const std::string unanswered =
      R"({"id":"q-0123abcd","request":)" + std::string(kRequest) + R"(,"asked_ms":7})";
  const Question q = *from_json<Question>(unanswered);
  EXPECT_EQ(q.request.action, "files.write");
  EXPECT_FALSE(q.answer);
  // An open question is written without an answer key, though reading also accepts an explicit
  // null: the next check cuts off the closing brace and appends one.
  EXPECT_EQ(compact(q), unanswered);
  EXPECT_EQ(
      *from_json<Question>(unanswered.substr(0, unanswered.size() - 1) + R"(,"answer":null})"), q);
  Question answered = q;
  answered.answer = ApprovalDecision::AllowSession;
  EXPECT_TRUE(compact(answered).ends_with(R"("asked_ms":7,"answer":"allow_session"})"));
  EXPECT_EQ(*from_json<Question>(compact(answered)), answered);
  EXPECT_EQ(value_error<Question>(R"({"id":"q","asked_ms":1})"), "missing field `request`");
  // The array form is read by position, so a list that is too short is reported by its length and
  // not by a field's name.
  EXPECT_EQ(value_error<Question>(R"(["q"])"),
            "invalid length 1, expected struct Question with 4 elements");
  EXPECT_EQ(value_error<Question>("\"q\""),
            R"(invalid type: string "q", expected struct Question)");
  // The repeated key is reported although request and asked_ms are missing too, and although the
  // first answer was null.
  EXPECT_EQ(text_error<Question>(R"({"id":"q","answer":null,"answer":"deny"})"),
            "duplicate field `answer`");

  // A new id is "q-" and eight lowercase hex digits, ten characters in all; the search starts at
  // index 2 to skip the prefix.
  const Question fresh = Question::ask(q.request, 9);
  EXPECT_EQ(fresh.id.size(), 10u);
  EXPECT_TRUE(fresh.id.starts_with("q-"));
  EXPECT_EQ(fresh.id.find_first_not_of("0123456789abcdef", 2), std::string::npos) << fresh.id;
}

TEST(DecisionJson, FormsAndMessages) {
  const Decision d{"0123456789abcdef0123456789abcdef", ApprovalDecision::Deny, 2, false};
  EXPECT_EQ(compact(d),
            R"({"key":"0123456789abcdef0123456789abcdef","decision":"deny","attempt":2,)"
            R"("carry":false})");
  // Leaving out carry reads as false, in the object and in the three-element array alike, yet it
  // is written out even when false. An explicit null is refused, unlike a question's answer.
  EXPECT_EQ(*from_json<Decision>(R"({"key":"0123456789abcdef0123456789abcdef",)"
                                 R"("decision":"deny","attempt":2})"),
            d);
  EXPECT_EQ(*from_json<Decision>(R"(["0123456789abcdef0123456789abcdef","deny",2])"), d);
  EXPECT_EQ(value_error<Decision>(R"({"key":"k","decision":"deny","attempt":2,"carry":null})"),
            "invalid type: null, expected a boolean");
  // 4294967296 is 2 to the power of 32, one more than a u32 can hold, so it must be refused and
  // not wrap to 0.
  EXPECT_EQ(value_error<Decision>(R"({"key":"k","decision":"deny","attempt":4294967296})"),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(value_error<Decision>(R"({"key":"k","decision":"maybe","attempt":1})"),
            "unknown variant `maybe`, expected one of `allow_once`, `allow_session`, "
            "`allow_always`, `deny`");
  EXPECT_EQ(value_error<Decision>(R"(["k","deny",1,false,1])"),
            "invalid length 5, expected fewer elements in array");
}

// Gets the digest from the outside program, so the expected keys do not depend on the code under
// test.
std::string b3sum(const std::string& bytes) {
  return testing::digest_by("b3sum", bytes);
}

// The key is the first 32 hex digits of the digest. For action "x" and a null input the hashed
// bytes are "x", a line feed and "null".
TEST(DecisionKey, IsTheB3sumOfActionLineFeedAndCompactInput) {
  struct Case {
    std::string action;
    std::string input;
  };
  // The inputs cover escaped quotes and line feeds, a non-ASCII letter, nested values and keys out
  // of alphabetical order, where a different way of writing the JSON would change the key.
  const Case cases[] = {
      {"x", "null"},
      {"files.write", R"({"path":"a/b.txt","text":"line\nnext \"q\" é"})"},
      {"program.change", R"({"b":2,"a":[1,1.5,true,null,{}]})"},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    const json::Value input = VOK_MUST(json::parse(c.input));
    const std::string key = Decision::key_of(c.action, input);
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key, b3sum(c.action + "\n" + json::dump(input)).substr(0, 32)) << c.action;
  }
  EXPECT_EQ(Decision::key_of("x", json::Value()), b3sum("x\nnull").substr(0, 32));
  const json::Value ab = VOK_MUST(json::parse(R"({"a":1,"b":2})"));
  const json::Value ba = VOK_MUST(json::parse(R"({"b":2,"a":1})"));
  // The same members in another order give another key, and so do 1 and 1.0: the key follows the
  // written text of the input, not its meaning.
  EXPECT_NE(Decision::key_of("x", ab), Decision::key_of("x", ba));
  EXPECT_NE(Decision::key_of("x", json::Value(1)), Decision::key_of("x", json::Value(1.0)));
}

TEST(StepJson, InputIsClippedAtEveryDepth) {
  // 201 letters between spaces: trimming comes first, then the cut to 200 and the ellipsis. Had
  // the spaces counted, the result would begin with two of them.
  std::string long_text = "  " + std::string(201, 'a') + "  ";
  json::Value list = json::Value::array();
  for (int i = 0; i < 25; ++i) list.push_back(i);
  json::Value input = {
      {"text", long_text}, {"nested", {{"list", list}, {"n", 1.5}}}, {"f", nullptr}};
  const json::Value short_input = clip_strings(input);
  EXPECT_EQ(short_input["text"], std::string(200, 'a') + "…");
  // Of 25 items 20 remain, in a list one level down, while the number beside it is left as it was.
  EXPECT_EQ(short_input["nested"]["list"].size(), 20u);
  EXPECT_EQ(short_input["nested"]["n"], 1.5);
  // A string short enough to keep is still trimmed.
  EXPECT_EQ(clip_strings(json::Value("  keep  ")), "keep");
  const Step step{"t-1", "files.read", json::Value{{"path", "a"}}, 4};
  EXPECT_EQ(compact(step),
            R"({"task":"t-1","action":"files.read","input":{"path":"a"},"since_ms":4})");
}

}  // namespace
}  // namespace vok_orchestrate::record
