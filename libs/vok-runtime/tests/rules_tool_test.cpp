// The rules tool: its descriptors byte for byte, lookups (limits, order, empty queries),
// reading one rule by id, and its errors.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"
#include "vok_runtime/rules/rules_tool.hpp"

namespace vok_runtime::rules {
namespace {

namespace json = vok_core::json;
using vok_core::rules::Rule;
using vok_core::rules::RuleSet;
using vok_tools::Value;

// A blob resolver that holds nothing: a path lookup gives an empty optional and a read gives
// ArtifactNotFound carrying the asked id. The rules tool is handed it only because a RunCtx is
// built over a resolver.
class NoBlobs final : public vok_tools::BlobResolver {
 public:
  std::optional<std::filesystem::path> path(std::string_view) const override { return {}; }
  vok_tools::Result<std::string> read(std::string_view id) const override {
    return std::unexpected(vok_tools::AdapterError::ArtifactNotFound{std::string(id)});
  }
};

// Drives one RulesTool over two bound sets. The word "docs" occurs in three rule texts, and the
// ids "docs" and "DOCS" differ only in case and sit in different sets, so ties and id lookups
// depend on binding order.
class RulesToolTest : public ::testing::Test {
 protected:
  // The rule `deploy` is the only always rule and the only one without "docs" in its text, so a
  // plain "docs" query that listed it would show that the always flag leaked into lookups.
  RulesTool tool{{RuleSet{"style",
                          2,
                          "",
                          {Rule{"lines", "Keep lines short in docs.", {}, false},
                           Rule{"deploy", "Ask first.", {"deploy"}, true},
                           Rule{"docs", "Docs need examples in docs.", {}, false}}},
                  RuleSet{"ops", 1, "", {Rule{"DOCS", "Other docs rule.", {"ops"}, false}}}}};
  NoBlobs blobs;

  // The output's compact text, or the error's display text.
  std::string run(std::string_view action, std::string_view input) {
    vok_tools::RunCtx ctx(blobs);
    // The value() call throws when a test's own JSON is malformed, so such a slip cannot pass for
    // an answer of the tool.
    auto out =
        tool.run(action, json::parse(input).value(), ctx, vok_os::sync::CancelToken::never());
    return out ? json::dump(out->output) : out.error().message();
  }
};

TEST_F(RulesToolTest, Descriptors) {
  EXPECT_EQ(tool.name(), "rules");
  EXPECT_FALSE(tool.summary());
  const auto actions = tool.actions();
  ASSERT_EQ(actions.size(), 2u);
  // The whole text is compared, so the order of keys counts as well as their values; a reordered
  // schema fails here.
  EXPECT_EQ(json::to_text(actions[0]).value(),
            R"({"name":"rules.lookup","summary":"find the bound rules (standards) that apply to a )"
            R"(topic","risk":"read","input_schema":{"type":"object","required":["query"],)"
            R"("properties":{"query":{"type":"string"},"limit":{"type":"integer"}}},)"
            R"("output_schema":{"type":"object"},"reuse":"stable"})");
  EXPECT_EQ(json::to_text(actions[1]).value(),
            R"({"name":"rules.get","summary":"read one bound rule by its id","risk":"read",)"
            R"("input_schema":{"type":"object","required":["id"],"properties":{"id":)"
            R"({"type":"string"}}},"output_schema":{"type":"object"},"reuse":"stable"})");
}

TEST_F(RulesToolTest, LookupOrdersByScoreThenSetAndRuleOrder) {
  const std::string docs_lines =
      R"({"set":"style","version":2,"id":"lines","text":"Keep lines short in docs.","tags":[]})";
  const std::string docs_docs =
      R"({"set":"style","version":2,"id":"docs","text":"Docs need examples in docs.","tags":[]})";
  const std::string docs_ops =
      R"({"set":"ops","version":1,"id":"DOCS","text":"Other docs rule.","tags":["ops"]})";
  // The query is trimmed before it is echoed. Each of the three texts shares one term with it, and
  // "docs" twice in one text still scores 1, so the tie leaves set order, then rule order.
  EXPECT_EQ(run("rules.lookup", R"({"query":"  docs  "})"),
            R"({"query":"docs","count":3,"rules":[)" + docs_lines + "," + docs_docs + "," +
                docs_ops + "]}");
  // A tag found in the query outranks two shared text terms (3 against 2); `always` plays no
  // part.
  EXPECT_EQ(run("rules.lookup", R"({"query":"deploy docs lines","limit":2})"),
            R"({"query":"deploy docs lines","count":2,"rules":[{"set":"style","version":2,)"
            R"("id":"deploy","text":"Ask first.","tags":["deploy"]},)" +
                docs_lines + "]}");
}

TEST_F(RulesToolTest, LookupLimitsAndEmptyQueries) {
  struct Case {
    std::string input;
    std::uint64_t count;
  };
  // Three rules match "docs", so 3 means the limit cut nothing. A whole number of zero or more is
  // honoured even when written 1.0 or 2e0; a negative, fractional, text or null limit neither
  // fails the call nor shortens the list. A query that is missing, not text, or made of stop words
  // alone finds nothing, and so does input that is not an object.
  const std::vector<Case> cases = {
      {R"({"query":"docs","limit":0})", 0},
      {R"({"query":"docs","limit":1})", 1},
      {R"({"query":"docs","limit":"1"})", 3},
      {R"({"query":"docs","limit":-1})", 3},
      {R"({"query":"docs","limit":1.5})", 3},
      {R"({"query":"docs","limit":1.0})", 1},
      {R"({"query":"docs","limit":2e0})", 2},
      {R"({"query":"docs","limit":0.0})", 0},
      {R"({"query":"docs","limit":-1.0})", 3},
      {R"({"query":"docs","limit":1e30})", 3},
      {R"({"query":"docs","limit":null})", 3},
      {R"({"query":""})", 0},
      {R"({"query":"the of to"})", 0},
      {R"({"query":7})", 0},
      {R"({})", 0},
      {R"([])", 0},
  };
  for (const Case& c : cases) {
    const Value out = json::parse(run("rules.lookup", c.input)).value();
    EXPECT_EQ(out["count"], c.count) << c.input;
    // The reported count must agree with the list actually returned, also where a limit cut it.
    EXPECT_EQ(out["rules"].size(), c.count) << c.input;
  }
}

TEST_F(RulesToolTest, GetReadsTheFirstSetsRule) {
  // Ids are compared ignoring ASCII case: the first set's "docs" answers before "DOCS".
  EXPECT_EQ(run("rules.get", R"({"id":" docs "})"),
            R"({"set":"style","version":2,"id":"docs","text":"Docs need examples in docs.",)"
            R"("tags":[]})");
  EXPECT_EQ(run("rules.get", R"({"id":"missing"})"),
            "invalid input for `rules.get`: no bound rule `missing`");
  // An id that is not text is read as an empty id, hence the empty name between the backquotes,
  // rather than reported as a type error.
  EXPECT_EQ(run("rules.get", R"({"id":5})"), "invalid input for `rules.get`: no bound rule ``");
  // An action the tool does not offer gives an error of its own kind, without the "invalid input"
  // prefix.
  EXPECT_EQ(run("rules.put", "{}"), "unknown action: rules.put");
}

}  // namespace
}  // namespace vok_runtime::rules
