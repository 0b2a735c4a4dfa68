// The web tool without a network: its descriptors, input checks, the order of its search
// back ends with their notes, the model back end, and the refusals that come before any
// request.
#include <gtest/gtest.h>

#include <mutex>

#include "tool_fakes.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_tools/web/model_search.hpp"
#include "vok_tools/web/web_adapter.hpp"

namespace vok_tools::web {
namespace {

using vok_net::http::public_client;
using vok_os::sync::CancelToken;

// A back end that answers what the test set and records the limits it was asked with.
class FakeBackend final : public SearchBackend {
 public:
  // Each search() gives back this same answer, whatever the query or limit, so a test can choose
  // hits, an empty list or an error.
  FakeBackend(std::string name, Result<std::vector<Hit>> answer)
      : name_(std::move(name)), answer_(std::move(answer)) {}
  std::string name() const override { return name_; }
  Result<std::vector<Hit>> search(std::string_view query, std::size_t limit,
                                  const CancelToken&) const override {
    // search() is const but has to record the call, so the log and its lock are mutable. Queries
    // are stored as they arrive, after the adapter's own trimming and limit handling.
    std::lock_guard lock(mutex_);
    asked_.emplace_back(query, limit);
    return answer_;
  }
  std::vector<std::pair<std::string, std::size_t>> asked() const {
    // The copy is made under the lock, so a test compares a snapshot and not a list that a search
    // could still be extending.
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::string name_;
  Result<std::vector<Hit>> answer_;
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::string, std::size_t>> asked_;
};

// A model provider with or without web search.
class SearchingModel final : public vok_model::Provider {
 public:
  // nullopt stands for a provider that has no web search at all, which is different from an empty
  // list of hits.
  explicit SearchingModel(std::optional<std::vector<vok_model::WebHit>> hits)
      : hits_(std::move(hits)) {}
  bool host_controls_tools() const override { return true; }
  vok_model::Result<vok_model::Completion> complete(std::string_view,
                                                    std::span<const vok_model::Message>,
                                                    std::span<const vok_model::ToolDef>,
                                                    const CancelToken&) const override {
    return vok_model::Completion{};
  }
  vok_model::Result<std::optional<std::vector<vok_model::WebHit>>> web_search(
      std::string_view, std::size_t, const CancelToken&) const override {
    // The limit is ignored and the full list returned, so a caller that trims hits would be
    // noticed.
    return hits_;
  }
  // This text becomes the back end's name, and so appears as "engine" in answers and as the label
  // in notes.
  std::string describe() const override { return "mock scripted"; }
  std::string model_id() const override { return "scripted"; }

 private:
  std::optional<std::vector<vok_model::WebHit>> hits_;
};

// The second hit has an empty snippet, to pin that the member is still written as "" in the output
// and not left out.
const std::vector<Hit> kHits{{"A", "https://203.0.113.5/a", "first"},
                             {"B", "https://203.0.113.5/b", ""}};

Result<std::vector<Hit>> tool_error(std::string text) {
  return std::unexpected(AdapterError(AdapterError::Tool{std::move(text)}));
}

class WebTool : public ::testing::Test {
 protected:
  Result<ActionOutput> run(WebAdapter& tool, std::string_view action, Value input) {
    return tool.run(action, std::move(input), ctx_, CancelToken::never());
  }
  // Success and failure both become one string, so a single comparison covers either outcome.
  // Comparing the dumped text also fixes the order of the members, not only their values.
  std::string dump(const Result<ActionOutput>& out) {
    return out ? vok_core::json::dump(out->output) : "error: " + out.error().message();
  }

  // Must stay above ctx_, which is built from it: members are initialised in the order they are
  // declared.
  testing::MapBlobs blobs_;
  RunCtx ctx_{blobs_};
};

// The adapter has no back ends here, yet both actions are offered. Comparing the full text means
// that a change to a name, summary, risk, schema or reuse value has to be repeated here.
TEST_F(WebTool, Descriptors) {
  WebAdapter tool({}, public_client());
  EXPECT_EQ(tool.name(), "web");
  std::string text;
  for (const auto& d : tool.actions())
    text += vok_core::json::dump(*vok_core::json::to_value(d)) + "\n";
  EXPECT_EQ(
      text,
      R"j({"name":"web.search","summary":"search the web: titles, links and a sentence from each page","risk":"observe","input_schema":{"type":"object","required":["query"],"properties":{"query":{"type":"string","description":"what to look for, as typed in a search box"},"limit":{"type":"integer","description":"results to return, 1 to 10 (default 6)"}}},"output_schema":{"type":"object"},"reuse":"volatile"})j"
      "\n"
      R"j({"name":"web.fetch","summary":"read a web page as text, with its title and links","risk":"observe","input_schema":{"type":"object","required":["url"],"properties":{"url":{"type":"string","description":"an http or https address"}}},"output_schema":{"type":"object"},"reuse":"auto"})j"
      "\n");
  EXPECT_EQ(tool.health(CancelToken::never()), AdapterHealth{});
  EXPECT_TRUE(tool.continued({}).empty());
  EXPECT_EQ(tool.summary(), std::nullopt);
}

TEST_F(WebTool, UnknownAction) {
  WebAdapter tool({}, public_client());
  EXPECT_EQ(dump(run(tool, "web.crawl", Value::object())), "error: unknown action: web.crawl");
}

// Non-negative integers are clamped to 1..10: 0 becomes 1, 25 becomes 10, and the largest unsigned
// 64-bit value also becomes 10. Everything else falls back to 6, including -3, which is not raised
// to 1, and 5.0 and 1e1, which are whole in value but written as floating-point numbers.
TEST_F(WebTool, SearchLimitFromATable) {
  const std::pair<const char*, std::size_t> cases[] = {
      {"0", 1},     {"25", 10}, {"-3", 6},   {"2.5", 6}, {"5.0", 6},
      {"\"7\"", 6}, {"1e1", 6}, {"null", 6}, {"3", 3},   {"18446744073709551615", 10},
  };
  for (const auto& [limit, expected] : cases) {
    // A new back end for each row keeps its log to one call, so the comparison also proves that it
    // was asked exactly once, with " q " trimmed to "q".
    auto backend = std::make_shared<FakeBackend>("fake", kHits);
    WebAdapter tool({backend}, public_client());
    // The limit is spliced in as JSON text so that the parser decides its type; a C++ literal
    // would lose the difference between forms such as 5.0 and 1e1.
    Value input = *vok_core::json::parse(std::string(R"({"query":" q ","limit":)") + limit + "}");
    ASSERT_TRUE(run(tool, "web.search", input)) << limit;
    EXPECT_EQ(backend->asked(), (std::vector<std::pair<std::string, std::size_t>>{{"q", expected}}))
        << limit;
  }
  // With no limit member at all the default of 6 applies, as it does for null.
  auto backend = std::make_shared<FakeBackend>("fake", kHits);
  WebAdapter tool({backend}, public_client());
  ASSERT_TRUE(run(tool, "web.search", Value{{"query", "q"}}));
  EXPECT_EQ(backend->asked().at(0).second, 6u);
}

// The back end would answer if asked, so the error can only come from the input check. The JSON
// parser decodes the escapes in the first input, so trimming has to cover the no-break space as
// well as ASCII white space. An array in place of an object gives the same message.
TEST_F(WebTool, SearchNeedsAQuery) {
  WebAdapter tool({std::make_shared<FakeBackend>("fake", kHits)}, public_client());
  for (const char* input : {R"j({"query":" \n\u00a0 "})j", R"j({"query":5})j", "{}", "[]"}) {
    EXPECT_EQ(dump(run(tool, "web.search", *vok_core::json::parse(input))),
              "error: invalid input for `web.search`: missing string field `query`")
        << input;
  }
  // Having no back ends is an error, unlike having some that all find nothing, which is a success
  // with a note.
  WebAdapter none({}, public_client());
  EXPECT_EQ(dump(run(none, "web.search", Value{{"query", "q"}})),
            "error: tool error: web search has no engine");
}

// An error and an empty list both pass the query on to the next back end. Once one has hits, the
// earlier failures leave no trace in the output and later back ends are not asked.
TEST_F(WebTool, TheFirstNonEmptyAnswerWins) {
  auto failing =
      std::make_shared<FakeBackend>("first", tool_error("first answered 503 Service Unavailable"));
  auto empty = std::make_shared<FakeBackend>("second", std::vector<Hit>{});
  auto answering = std::make_shared<FakeBackend>("third", kHits);
  auto never_asked = std::make_shared<FakeBackend>("fourth", kHits);
  WebAdapter tool({failing, empty, answering, never_asked}, public_client());
  EXPECT_EQ(
      dump(run(tool, "web.search", Value{{"query", "  cats  "}})),
      R"j({"query":"cats","engine":"third","results":[{"title":"A","url":"https://203.0.113.5/a","snippet":"first"},{"title":"B","url":"https://203.0.113.5/b","snippet":""}]})j");
  EXPECT_TRUE(never_asked->asked().empty());
}

// The "engine" member is absent because nobody answered; the note names each back end with its
// reason, in the order they were asked.
TEST_F(WebTool, NoResultsIsASuccessWithNotes) {
  WebAdapter tool({std::make_shared<FakeBackend>("brave", std::vector<Hit>{}),
                   std::make_shared<FakeBackend>("wikipedia", std::vector<Hit>{})},
                  public_client());
  EXPECT_EQ(
      dump(run(tool, "web.search", Value{{"query", "q"}})),
      R"j({"query":"q","results":[],"note":"no engine returned results (brave: no results; wikipedia: no results)"})j");
}

TEST_F(WebTool, TheAgentsModelIsAskedFirst) {
  WebAdapter shared({std::make_shared<FakeBackend>("brave", std::vector<Hit>{}),
                     std::make_shared<FakeBackend>("wikipedia", std::vector<Hit>{})},
                    public_client());
  // on_model returns a new adapter with the model in front and leaves `shared` at two back ends,
  // so one agent's model does not leak into the adapter the others use.
  WebAdapter mine = on_model(shared, std::make_shared<SearchingModel>(std::nullopt));
  ASSERT_EQ(mine.backends().size(), 3u);
  EXPECT_EQ(shared.backends().size(), 2u);
  EXPECT_EQ(mine.backends()[1], shared.backends()[0]);  // copies share their back ends
  // A model without web search does not end the search: its error becomes the first note and the
  // remaining back ends are still asked.
  EXPECT_EQ(
      dump(run(mine, "web.search", Value{{"query", "q"}})),
      R"j({"query":"q","results":[],"note":"no engine returned results (mock scripted: tool error: this model has no web search; brave: no results; wikipedia: no results)"})j");

  // Both shared back ends are empty, so this hit can only have come from the model.
  WebAdapter searching = on_model(
      shared,
      std::make_shared<SearchingModel>(std::vector<vok_model::WebHit>{{"T", "https://x/", "s"}}));
  EXPECT_EQ(
      dump(run(searching, "web.search", Value{{"query", "q"}})),
      R"j({"query":"q","engine":"mock scripted","results":[{"title":"T","url":"https://x/","snippet":"s"}]})j");
}

// Two kinds of refusal: an address that cannot be read as http or https is invalid input, while a
// well-formed one that points at this machine or a private network is a tool error. A url that is
// not a string is read as empty, so 5 fails as a bad URL and not as a missing field.
TEST_F(WebTool, FetchRefusalsBeforeAnyRequest) {
  WebAdapter tool({}, public_client());
  const std::pair<Value, const char*> cases[] = {
      {Value{{"url", "ftp://203.0.113.5/"}},
       "error: invalid input for `web.fetch`: only http and https addresses can be read"},
      {Value{{"url", "mailto:someone"}},
       "error: invalid input for `web.fetch`: only http and https addresses can be read"},
      {Value{{"url", "docs/page"}},
       "error: invalid input for `web.fetch`: `docs/page` is not a URL: Bad scheme"},
      {Value{{"url", 5}}, "error: invalid input for `web.fetch`: `` is not a URL: Bad scheme"},
      {Value{{"url", " http:// "}},
       "error: invalid input for `web.fetch`: `http://` is not a URL: No host part in the URL"},
      {Value{{"url", "http://localhost:3000/"}},
       "error: tool error: refused: localhost is this machine or a private network"},
      {Value{{"url", "http://[::1]/"}},
       "error: tool error: refused: [::1] is this machine or a private network"},
      {Value{{"url", "http://192.168.0.1/"}},
       "error: tool error: refused: 192.168.0.1 is this machine or a private network"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(dump(run(tool, "web.fetch", input)), expected) << input;
}

// The limit is 1 but both hits come back: ModelSearch passes on what the provider returns without
// cutting it.
TEST_F(WebTool, ModelSearchCarriesTheProvidersHits) {
  ModelSearch search(std::make_shared<SearchingModel>(
      std::vector<vok_model::WebHit>{{"T1", "https://a/", ""}, {"T2", "https://b/", "s2"}}));
  EXPECT_EQ(search.name(), "mock scripted");
  EXPECT_EQ(search.search("q", 1, CancelToken::never()),
            (std::vector<Hit>{{"T1", "https://a/", ""}, {"T2", "https://b/", "s2"}}));
}

}  // namespace
}  // namespace vok_tools::web
