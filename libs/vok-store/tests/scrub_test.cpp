// Credential scrubbing: passwords in URLs, secret-named settings and token shapes.
#include "vok_store/scrub.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

namespace {

using vok_store::scrub::scrub;
using Json = nlohmann::ordered_json;

struct ScrubCase {
  const char* name;
  std::string in;
  std::string out;
};

std::string letters(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}
std::string digits(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + i % 10));
  return s;
}

void PrintTo(const ScrubCase& c, std::ostream* out) {
  *out << c.name;
}

class ScrubCases : public ::testing::TestWithParam<ScrubCase> {};

TEST_P(ScrubCases, GivesTheExactText) {
  const ScrubCase& c = GetParam();
  EXPECT_EQ(scrub(c.in), c.out) << c.name;
  // Scrubbing scrubbed text changes nothing further.
  EXPECT_EQ(scrub(c.out), c.out) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ScrubCases,
    ::testing::Values(
        ScrubCase{"password", "see https://alice:s3cret@example.com/repo.git now",
                  "see https://alice:[redacted]@example.com/repo.git now"},
        ScrubCase{"user only", "https://alice@example.com/x", "https://alice@example.com/x"},
        ScrubCase{"port then @ in path", "http://host:8080/path/@user",
                  "http://host:8080/path/@user"},
        ScrubCase{"port then query", "http://host:80?to=a@b", "http://host:80?to=a@b"},
        ScrubCase{"digits only password", "ftp://bob:123456@host", "ftp://bob:[redacted]@host"},
        ScrubCase{"empty password", "ftp://bob:@host", "ftp://bob:[redacted]@host"},
        ScrubCase{"nested url to the last @",
                  "https://u:p@first.com/?next=https://v:q@second.com/x",
                  "https://u:[redacted]@second.com/x"},
        ScrubCase{"token ends at quote", "url='https://a:b@h' x", "url='https://a:[redacted]@h' x"},
        ScrubCase{"token ends at unicode space", "https://a:b@h\u00a0c:d@e",
                  "https://a:[redacted]@h\u00a0c:d@e"},
        ScrubCase{"two urls", "http://a:b@c d http://e:f@g",
                  "http://a:[redacted]@c d http://e:[redacted]@g"},
        ScrubCase{"scheme at end", "text ://", "text ://"},
        ScrubCase{"digits then @ is a password", "http://h:99@x", "http://h:[redacted]@x"}),
    [](const auto& info) { return std::to_string(info.index); });

INSTANTIATE_TEST_SUITE_P(
    Settings, ScrubCases,
    ::testing::Values(
        ScrubCase{"key line", "API_KEY=abc123 and more words", "API_KEY=[redacted] and more words"},
        ScrubCase{"blank before =", "API_KEY = abc123", "API_KEY = abc123"},
        ScrubCase{"= at end", "API_KEY=", "API_KEY="},
        ScrubCase{"json password", R"({"password": "hunter2", "user": "bob"})",
                  R"({"password": [redacted], "user": "bob"})"},
        ScrubCase{"json colon no blank", R"({"token":"abc"})", R"({"token":[redacted]})"},
        // JSON text kept inside a JSON string (a digest, a printed request): its quotes are
        // escaped.
        ScrubCase{"escaped json password", R"({"password": "hunter2", "user": "bob"})",
                  R"({"password": [redacted], "user": "bob"})"},
        ScrubCase{"escaped json token, no blank", R"("token":"abc")", R"("token":[redacted])"},
        ScrubCase{"escaped value left open", R"("token": "abc)", R"("token": [redacted])"},
        ScrubCase{"backslash without a quote", R"(token\:abc)", R"(token\:abc)"},
        ScrubCase{"single-quoted key and value", "'secret'='x y'", "'secret'=[redacted]"},
        ScrubCase{"unquoted name with colon", "password: hunter2", "password: hunter2"},
        ScrubCase{"keyboard", "keyboard=qwerty", "keyboard=qwerty"},
        ScrubCase{"monkey", "monkey=banana", "monkey=[redacted]"},
        ScrubCase{"tokens", "tokens=5", "tokens=5"},
        ScrubCase{"secretary", "secretary=jane", "secretary=jane"},
        ScrubCase{"client_secret_id", "client_secret_id=9", "client_secret_id=[redacted]"},
        ScrubCase{"KEY_ID", "KEY_ID=9", "KEY_ID=[redacted]"},
        ScrubCase{"db-password", "db-password=pw", "db-password=[redacted]"},
        ScrubCase{"later occurrence ends the word", "keyboard_key=x", "keyboard_key=[redacted]"},
        ScrubCase{"value with two slashes", "API_KEY=//not-a-secret", "API_KEY=//not-a-secret"},
        ScrubCase{"value starting with blank", "API_KEY= x", "API_KEY= x"},
        ScrubCase{"unclosed quote to end", "TOKEN=\"abc def", "TOKEN=[redacted]"},
        ScrubCase{"value ends at quote", "TOKEN=abc'def", "TOKEN=[redacted]'def"},
        ScrubCase{"already marked", "TOKEN=[redacted]x", "TOKEN=[redacted]x"},
        ScrubCase{"bare name", "the KEY is here", "the KEY is here"}),
    [](const auto& info) { return std::to_string(info.index); });

INSTANTIATE_TEST_SUITE_P(
    Shapes, ScrubCases,
    ::testing::Values(
        ScrubCase{"openai 19", "sk-" + letters(19), "sk-" + letters(19)},
        ScrubCase{"openai 20", "key: sk-" + letters(20) + " end", "key: [redacted] end"},
        ScrubCase{"no boundary", "x" + std::string("sk-") + letters(20), "xsk-" + letters(20)},
        ScrubCase{"boundary after =", "k=sk-" + letters(25), "k=[redacted]"},
        ScrubCase{"anthropic", "sk-ant-api03-" + letters(8), "[redacted]"},
        ScrubCase{"anthropic short run", "sk-ant-" + letters(7), "sk-ant-" + letters(7)},
        ScrubCase{"aws keeps the tail", "AKIA" + digits(20), "[redacted]" + digits(20).substr(16)},
        ScrubCase{"aws lower case run", "AKIA" + letters(16), "AKIA" + letters(16)},
        ScrubCase{"github classic stops at _", "ghp_" + letters(20) + "_z", "[redacted]_z"},
        ScrubCase{"github fine-grained", "(github_pat_11" + letters(20) + "_" + letters(30) + ")",
                  "([redacted])"},
        ScrubCase{"case-sensitive prefix", "SK-" + letters(30), "SK-" + letters(30)},
        ScrubCase{"untouched", "plain text with ünïcode ✓", "plain text with ünïcode ✓"}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(Scrub, PassesRunInOrderOverEachOthersOutput) {
  // The URL pass replaces the password; the setting pass then replaces the whole value,
  // and a value that begins with the marker is left as it is.
  EXPECT_EQ(scrub("DB_PASSWORD=postgres://u:sk-" + letters(24) + "@db"), "DB_PASSWORD=[redacted]");
  EXPECT_EQ(scrub("X=postgres://u:sk-" + letters(24) + "@db"), "X=postgres://u:[redacted]@db");
  EXPECT_EQ(scrub("TOKEN=ghp_" + letters(24)), "TOKEN=[redacted]");
}

TEST(ScrubAll, ScrubsStringsAtAnyDepthAndLeavesNamesAndScalars) {
  Json v = Json::parse(R"({"note":"API_KEY=abc x","n":7,"API_KEY=abc":true,
                           "list":["TOKEN=1",null,{"deep":"https://a:b@c"}]})");
  vok_store::scrub::scrub_all(v);
  EXPECT_EQ(v.dump(), R"({"note":"API_KEY=[redacted] x","n":7,"API_KEY=abc":true,)"
                      R"("list":["TOKEN=[redacted]",null,{"deep":"https://a:[redacted]@c"}]})");
}

TEST(Turn, ScrubsOnlyInputAndAnswerStrings) {
  const Json t = Json::parse(R"({"input":"SECRET=x","answer":"sk-abcdefghijklmnopqrstu",
                                 "other":"SECRET=y"})");
  const Json out = vok_store::scrub::turn(t);
  EXPECT_EQ(out.dump(),
            R"({"input":"SECRET=[redacted]","answer":"[redacted]","other":"SECRET=y"})");
  EXPECT_EQ(t["input"], "SECRET=x");  // the original is untouched

  for (const char* text : {R"({"input":"SECRET=x","answer":null})", R"({"answer":5})",
                           R"(["SECRET=x"])", R"("SECRET=x")"}) {
    const Json in = Json::parse(text);
    const Json copy = vok_store::scrub::turn(in);
    if (in.is_object() && in.contains("input")) {
      EXPECT_EQ(copy["input"], "SECRET=[redacted]");
    } else {
      EXPECT_EQ(copy, in) << text;
    }
    if (in.is_object() && in.contains("answer")) {
      EXPECT_EQ(copy["answer"], in["answer"]);
    }
  }
}

}  // namespace
