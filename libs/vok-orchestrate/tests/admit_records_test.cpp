// The admission records: the submission key and its bounds, the request digest, the check
// of a stored submission, and the JSON forms of targets, receipts and submissions.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "read_helpers.hpp"
#include "vok_orchestrate/admit/records.hpp"

namespace vok_orchestrate {
namespace {

using admission::Submission;
using admission::WorkReceipt;
using admission::WorkTarget;

// The expected digests are worked out here and not by the admission functions, so a change in what
// those hash shows up as a mismatch.
std::string admit_records_b3(const std::string& bytes) {
  return testing::digest_by("b3sum", bytes);
}

// The sample that the JSON tests and the check of a stored submission share. Turn and parent are
// left unset so that their null forms are covered. Changing a value here means changing the JSON
// texts below as well.
WorkReceipt admit_records_receipt() {
  WorkReceipt r;
  r.id = "wr-1";
  r.project = "p";
  r.origin = "manual";
  r.request = "r1";
  r.digest = "v1:d";
  r.conversation = "c";
  r.work = "w-1";
  r.task = "t-1";
  r.model = "m";
  r.created_ms = 5;
  r.sequence = 2;
  return r;
}

TEST(AdmitIdentity, BoundsOfTheOriginAndTheRequestKey) {
  const std::string three_bytes = "\xe2\x82\xac";  // one character of three bytes
  std::string twenty_two;
  // 22 characters of three bytes make 66 bytes, over the limit of 64 although there are far fewer
  // than 64 characters. The case built from it shows that the origin is measured in bytes.
  for (int i = 0; i < 22; ++i) twenty_two += three_bytes;
  struct Case {
    std::string origin;
    std::string request;
    bool ok;
  };
  // The first case sits exactly on both limits and passes. Each of the others breaks one rule: a
  // byte too many, an empty part, or bytes that are not UTF-8.
  const std::vector<Case> cases = {
      {std::string(64, 'o'), std::string(256, 'r'), true},
      {std::string(65, 'o'), "r", false},
      {"", "r", false},
      {"o", "", false},
      {"o", std::string(257, 'r'), false},
      {twenty_two, "r", false},
      {"o", "\xff\xfe", false},  // not UTF-8
  };
  for (const Case& c : cases) {
    const auto key = admission::identity("p", c.origin, c.request);
    // The sizes are printed instead of the texts, which can be long or hold bytes that are not
    // valid text.
    EXPECT_EQ(key.has_value(), c.ok) << c.origin.size() << "/" << c.request.size();
    if (!key) {
      EXPECT_EQ(key.error().message(), "a submission needs an origin and a bounded request key");
    }
  }
  EXPECT_TRUE(admission::identity("", "o", "r")) << "the project is not bounded";
}

TEST(AdmitIdentity, HashesTheCompactArrayWithItsEscapes) {
  const auto key = admission::identity("p/1", "o\xc3\xa9", "a\"b\\c\nd\x1f");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, "wr-" + admit_records_b3("[\"p/1\",\"o\xc3\xa9\",\"a\\\"b\\\\c\\nd\\u001f\"]"));
  // "wr-" and 64 hexadecimal digits make 67 characters. The search for other characters starts at
  // 3 to step over the prefix.
  ASSERT_EQ(key->size(), 67U);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef", 3), std::string::npos);
  EXPECT_NE(*admission::identity("p", "o", "r"), *admission::identity("q", "o", "r"));
  EXPECT_NE(*admission::identity("p", "o", "r"), *admission::identity("p", "o2", "r"));
  EXPECT_EQ(*admission::identity("p", "o", "r"), *admission::identity("p", "o", "r"));
}

TEST(AdmitDigest, TargetAndSpecWithTheSelectedExecution) {
  const spec::TaskSpec task("a");
  // The digest is taken over the compact JSON of an array, so the expected text is put together
  // here from the target's and the task's own forms.
  const std::string spec_text = testing::compact(task);
  const auto plain = admission::request_digest(WorkTarget::agent("w"), task, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain,
            "v1:" + admit_records_b3("[{\"kind\":\"agent\",\"name\":\"w\"}," + spec_text + "]"));
  // A selected execution becomes a third element of the array and changes the prefix from "v1:" to
  // "v2:". Without one the array keeps two elements and no trailing null.
  const auto followed = admission::request_digest(WorkTarget::agent("w"), task, "wr-x");
  ASSERT_TRUE(followed);
  EXPECT_EQ(*followed, "v2:" + admit_records_b3("[{\"kind\":\"agent\",\"name\":\"w\"}," +
                                                spec_text + ",\"wr-x\"]"));
  const auto general = admission::request_digest(WorkTarget::general(), task, std::nullopt);
  EXPECT_EQ(*general,
            "v1:" + admit_records_b3("[{\"kind\":\"general\",\"model\":null}," + spec_text + "]"));
}

TEST(AdmitCheck, ProjectAndDigestMustBothMatch) {
  Submission stored;
  stored.receipt = admit_records_receipt();
  EXPECT_TRUE(admission::check(stored, "p", "v1:d"));
  // The stored receipt has project "p" and digest "v1:d". The last pair differs only in the
  // version prefix, so the digest is compared as a whole.
  for (const auto& [project, digest] : std::vector<std::pair<std::string, std::string>>{
           {"p", "v1:e"}, {"q", "v1:d"}, {"p", "v2:d"}}) {
    const auto checked = admission::check(stored, project, digest);
    ASSERT_FALSE(checked) << project << " " << digest;
    EXPECT_EQ(checked.error().message(), "the submission key already names another request");
  }
}

TEST(AdmitTargetJson, FormsEqualityAndReaderMessages) {
  EXPECT_EQ(testing::compact(WorkTarget::general()), R"({"kind":"general","model":null})");
  EXPECT_EQ(testing::compact(WorkTarget::general("x")), R"({"kind":"general","model":"x"})");
  EXPECT_EQ(testing::compact(WorkTarget::agent("a")), R"({"kind":"agent","name":"a"})");
  // A general target without a model and one with a null model read as equal, though writing
  // always gives the key.
  const auto bare = testing::from_json<WorkTarget>(R"({"kind":"general"})");
  const auto null = testing::from_json<WorkTarget>(R"({"model":null,"kind":"general"})");
  const auto named = testing::from_json<WorkTarget>(R"({"kind":"general","model":"x"})");
  ASSERT_TRUE(bare && null && named);
  EXPECT_EQ(*bare, *null);
  EXPECT_NE(*bare, *named);
  // The array form has the kind first and then the name. In the object form an unknown key such as
  // "x" is ignored.
  EXPECT_EQ(*testing::from_json<WorkTarget>(R"(["agent","a"])"), WorkTarget::agent("a"));
  EXPECT_EQ(*testing::from_json<WorkTarget>(R"({"kind":"agent","name":"a","x":1})"),
            WorkTarget::agent("a"));
  struct Case {
    std::string text;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"kind":"agent"})", "missing field `name`"},
           {R"({"name":"a"})", "missing field `kind`"},
           {R"({"kind":"robot","name":"a"})",
            "unknown variant `robot`, expected `general` or `agent`"},
           {R"({"kind":1,"name":"a"})", "invalid type: integer `1`, expected variant identifier"},
           {R"("general")",
            "invalid type: string \"general\", expected internally tagged enum WorkTarget"},
       })
    EXPECT_EQ(testing::value_error<WorkTarget>(c.text), c.error) << c.text;
  // The repeated key is there in the text itself, so this case goes through text_error and not
  // value_error like those above.
  EXPECT_EQ(testing::text_error<WorkTarget>(R"({"kind":"agent","kind":"agent","name":"a"})"),
            "duplicate field `kind`");
}

TEST(AdmitReceiptJson, AllKeysInOrderAndTheDefaultsOfReading) {
  // The order of the keys is part of what is checked, and unset fields are written as null and not
  // left out.
  EXPECT_EQ(testing::compact(admit_records_receipt()),
            R"({"id":"wr-1","project":"p","origin":"manual","request":"r1","digest":"v1:d",)"
            R"("conversation":"c","work":"w-1","task":"t-1","turn":null,"model":"m",)"
            R"("created_ms":5,"sequence":2,"parent":null})");
  const auto round = testing::from_json<WorkReceipt>(testing::compact(admit_records_receipt()));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, admit_records_receipt());
  // The shortest text that can be read: sequence falls back to 0, and task, turn and parent stay
  // unset. The two checks after it each leave out one more key, model or created_ms, and fail.
  const std::string least =
      R"({"id":"i","project":"p","origin":"o","request":"r","digest":"d","conversation":"c",)"
      R"("work":"w","model":"m","created_ms":1})";
  const auto read = testing::from_json<WorkReceipt>(least);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->sequence, 0U);
  EXPECT_FALSE(read->task || read->turn || read->parent);
  EXPECT_EQ(testing::value_error<WorkReceipt>(
                R"({"id":"i","project":"p","origin":"o","request":"r","digest":"d",)"
                R"("conversation":"c","work":"w","created_ms":1})"),
            "missing field `model`");
  EXPECT_EQ(testing::value_error<WorkReceipt>(
                R"({"id":"i","project":"p","origin":"o","request":"r","digest":"d",)"
                R"("conversation":"c","work":"w","model":"m"})"),
            "missing field `created_ms`");
  // The array form goes by position, in the order in which the keys are written, so the unset turn
  // and parent must be there as null in the ninth and thirteenth places.
  const auto array = testing::from_json<WorkReceipt>(
      R"(["wr-1","p","manual","r1","v1:d","c","w-1","t-1",null,"m",5,2,null])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(*array, admit_records_receipt());
}

TEST(AdmitSubmissionJson, ImagesLeftOutWhenEmptyAndAgentNullForGeneral) {
  Submission s;
  s.receipt = admit_records_receipt();
  s.target = WorkTarget::general();
  s.spec = spec::TaskSpec("a");
  const std::string text = testing::compact(s);
  // An empty list of images leaves no key at all, while empty rules and a missing agent are still
  // written. The closing brace in the next search also fixes agent as the last key.
  EXPECT_EQ(text.find("\"images\""), std::string::npos);
  EXPECT_NE(text.find("\"rules\":[],\"agent\":null}"), std::string::npos) << text;
  const auto read = testing::from_json<Submission>(text);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, s);
  s.target = WorkTarget::agent("w");
  s.agent = spec::AgentSpec("w");
  // With an image and an agent set, the keys that were left out or null above now hold values, and
  // the submission must still read back equal.
  s.images = {record::TaskImage{"a.png", "ab", 3}};
  const auto again = testing::from_json<Submission>(testing::compact(s));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, s);
  EXPECT_EQ(testing::value_error<Submission>(R"({"target":{"kind":"general"}})"),
            "missing field `receipt`");
}

}  // namespace
}  // namespace vok_orchestrate
