// The full-text index on its own: fields, analysis, queries, ranking and its folder.
#include "vok_store/index/search_index.hpp"

#include <gtest/gtest.h>
#include <xapian.h>

#include <string>
#include <thread>
#include <vector>

#include "search_fixtures.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using vok_store::index::Hit;
using vok_store::index::SearchIndex;
using vok_test::TempDir;

using vok_store::fixtures::hit_ids;

// Each test gets its own temporary folder with a freshly opened index inside it, so documents
// added by one test are not seen by another. Members are destroyed in reverse order, so the index
// closes before the folder object goes; keep `dir` declared above `index`.
class IndexTest : public ::testing::Test {
 protected:
  // A failed assertion here makes GoogleTest skip the test body, so tests may use `index` without
  // checking that it holds a value.
  void SetUp() override {
    auto opened = SearchIndex::open(dir / "store" / "index");
    ASSERT_TRUE(opened) << opened.error().message;
    index.emplace(std::move(*opened));
  }
  // A failed ASSERT returns from this helper only. The test is marked as failed but carries on
  // with the document absent.
  void add(std::string_view project, std::string_view artifact, std::string_view name,
           std::string_view kind, std::string_view body) {
    auto r = index->add(project, artifact, name, kind, body);
    ASSERT_TRUE(r) << r.error().message;
  }
  // An error is recorded as a failure and then turned into an empty list, so a test that expects
  // no hits cannot pass because the search broke.
  std::vector<std::string> find(std::string_view project, std::string_view query,
                                std::size_t limit = 10) {
    auto r = index->search(project, query, limit);
    EXPECT_TRUE(r) << r.error().message;
    return r ? hit_ids(*r) : std::vector<std::string>{};
  }

  TempDir dir;
  // Optional because the index comes out of a fallible open, and because a test can reset it to
  // close the index while the folder remains.
  std::optional<SearchIndex> index;
};

TEST_F(IndexTest, WordsMatchInAnyCaseAndOrderAndAllAreRequired) {
  add("p1", "a1", "notes.txt", "text", "The Quarterly Revenue grew");
  EXPECT_EQ(find("p1", "revenue quarterly"), std::vector<std::string>{"a1"});
  EXPECT_EQ(find("p1", "QUARTERLY"), std::vector<std::string>{"a1"});
  EXPECT_TRUE(find("p1", "revenue quarterly missing").empty());
  EXPECT_EQ(find("p1", "revenue OR missing"), std::vector<std::string>{"a1"});
}

// Both documents contain alpha, gamma and beta, but a2 has beta only in its name. That is what
// separates name, body and default-field queries.
TEST_F(IndexTest, QuerySyntaxTable) {
  add("p1", "a1", "report.md", "text", "alpha beta gamma");
  add("p1", "a2", "beta notes", "json", "gamma alpha delta");
  struct Case {
    const char* query;
    std::vector<std::string> expected;
  };
  // An unprefixed word is looked up in name and body. A project_id clause inside the query can
  // only narrow the search: p2 finds nothing when the search itself is for p1.
  const Case cases[] = {
      {"alpha", {"a1", "a2"}},
      {"\"alpha beta\"", {"a1"}},  // phrase in order
      {"\"beta alpha\"", {}},      // not in that order anywhere
      {"alpha -delta", {"a1"}},    // excluded term
      {"alpha NOT beta", {}},      // beta is in a1's body and a2's name
      {"report", {"a1"}},          // a term of the name alone
      {"name:beta", {"a2"}},
      {"body:beta", {"a1"}},
      {"json", {}},  // the kind is not a default field
      {"kind:json", {"a2"}},
      {"gamma kind:text", {"a1"}},
      {"artifact_id:a2", {"a2"}},
      {"project_id:p1 delta", {"a2"}},
      {"project_id:p2 alpha", {}},
      {"(alpha OR zeta) AND delta", {"a2"}},
  };
  for (const Case& c : cases) {
    auto hits = index->search("p1", c.query, 10);
    ASSERT_TRUE(hits) << c.query;
    auto got = hit_ids(*hits);
    // Hits arrive by score, while the expected lists are in id order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expected) << c.query;
  }
}

TEST_F(IndexTest, WordsAreRunsOfLettersAndDigitsOnBothSides) {
  add("p1", "id-1", "parse_config.rs", "source", "Use C++ or don't; pi is 3.14 — ÜBER straße");
  struct Case {
    const char* query;
    bool found;
  };
  // Punctuation separates words and takes up no position of its own. So 3.14 is the phrase "3 14"
  // and matches, 14.3 is the phrase "14 3" and does not, and "c or don" matches the text "C++ or
  // don't".
  const Case cases[] = {
      {"parse", true},
      {"config", true},
      {"parse_config", true},  // read as the phrase "parse config"
      {"config_parse", false},
      {"name:parse_config", true},
      {"body:parse_config", false},
      {"c", true},
      {"C++", true},
      {"don", true},
      {"t", true},
      {"don't", true},
      {"3", true},
      {"14", true},
      {"3.14", true},
      {"14.3", false},
      {"über", true},
      {"ÜBER STRASSE", false},  // lower-casing does not fold ß to ss
      {"STRAßE", true},
      {"\"or don't\"", true},
      {"\"c or don\"", true},
      {"-c++ pi", false},
      {"artifact_id:id-1", true},  // exact-token values are not analysed
      {"artifact_id:\"id-1\"", true},
      {"kind:source config", true},
      {"...", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(find("p1", c.query) == std::vector<std::string>{"id-1"}, c.found) << c.query;
}

TEST_F(IndexTest, QueriesThatDoNotParseGiveNoHitsNotErrors) {
  // The body holds alpha, so a lenient parser that dropped the bad part of a query such as (alpha
  // would find a1 and fail the test.
  add("p1", "a1", "n", "text", "alpha (beta) \"gamma\"");
  for (const char* q :
       {"\"alpha", "(alpha", "alpha)", "alpha) (", "colour:alpha", "http://alpha", "", "   "}) {
    auto hits = index->search("p1", q, 10);
    ASSERT_TRUE(hits) << q;
    EXPECT_TRUE(hits->empty()) << q;
  }
  // Within quotes a bracket is plain punctuation, which leaves the single word alpha.
  EXPECT_EQ(find("p1", "\"(alpha\""), std::vector<std::string>{"a1"});  // inside quotes
  EXPECT_EQ(find("p1", "(alpha)"), std::vector<std::string>{"a1"});
}

TEST_F(IndexTest, ASearchSeesOnlyItsProject) {
  add("p1", "a1", "n", "text", "shared words");
  add("P2", "a2", "n", "text", "shared words");
  EXPECT_EQ(find("p1", "shared words"), std::vector<std::string>{"a1"});
  EXPECT_EQ(find("P2", "shared words"), std::vector<std::string>{"a2"});
  EXPECT_TRUE(find("p", "shared").empty());   // exact project id, not a prefix
  EXPECT_TRUE(find("p2", "shared").empty());  // nor case-folded
}

// A search takes the best 4 x limit documents of the whole index and keeps the project's
// among them: documents of other projects that score better take their places.
TEST_F(IndexTest, AProjectsHitsComeFromTheTopOfTheWholeIndex) {
  // These 50 short documents repeat the word in name and body and outrank the five long ones
  // below, which therefore take places 51 to 55 of the whole index.
  for (int i = 0; i < 50; ++i)
    add("other", "o" + std::to_string(i), "needle", "text", "needle needle needle");
  for (int i = 0; i < 5; ++i)
    add("mine", "m" + std::to_string(i), "doc", "text",
        "needle and many other words that dilute the match " + std::string(200, 'x'));
  struct Case {
    std::size_t limit;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {3, {}},                                // the top 12 are all the other project's
      {13, {"m0", "m1"}},                     // the top 52 hold two of the project's
      {100, {"m0", "m1", "m2", "m3", "m4"}},  // the whole index
  };
  for (const auto& c : cases) EXPECT_EQ(find("mine", "needle", c.limit), c.ids) << c.limit;
  // Equal scores keep the order of adding, so the cut at two leaves the first two added.
  EXPECT_EQ(find("other", "needle", 2), (std::vector<std::string>{"o0", "o1"}));
}

TEST_F(IndexTest, HitsCarryStoredFieldsBestFirstAndTiesInAddOrder) {
  add("p1", "weak", "weak.txt", "source", "term " + std::string(30, 'z') + " other words here");
  add("p1", "strong", "strong.txt", "json", "term term term");
  // The two ties have the same name, kind and body, so nothing but the order of adding can
  // separate them.
  add("p1", "tie-a", "t", "text", "term filler");
  add("p1", "tie-b", "t", "text", "term filler");
  auto hits = index->search("p1", "term", 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 4u);
  EXPECT_EQ((*hits)[0].artifact_id, "strong");
  EXPECT_EQ((*hits)[0].name, "strong.txt");
  EXPECT_EQ((*hits)[0].kind, "json");
  EXPECT_GT((*hits)[0].score, 0.0f);
  for (std::size_t i = 1; i < hits->size(); ++i) EXPECT_GE((*hits)[i - 1].score, (*hits)[i].score);
  // Gives the place of an artifact in the ranking, 0 being the best hit.
  auto pos = [&](const char* id) {
    auto all = hit_ids(*hits);
    return std::find(all.begin(), all.end(), id) - all.begin();
  };
  EXPECT_FLOAT_EQ((*hits)[pos("tie-a")].score, (*hits)[pos("tie-b")].score);
  EXPECT_LT(pos("tie-a"), pos("tie-b"));
  EXPECT_EQ(index->search("p1", "term", 2)->size(), 2u);
  // A limit of zero is a valid request that gives an empty result, not an error.
  EXPECT_TRUE(index->search("p1", "term", 0)->empty());
}

// Adding appends a document and does not replace an earlier one with the same artifact id, so a
// caller that adds again gets duplicate hits.
TEST_F(IndexTest, AnArtifactAddedTwiceIsFoundTwice) {
  add("p1", "a1", "n", "text", "again");
  add("p1", "a1", "n", "text", "again");
  EXPECT_EQ(find("p1", "again"), (std::vector<std::string>{"a1", "a1"}));
}

TEST_F(IndexTest, OneWriterPerFolderAndDocumentsOutliveTheHandle) {
  add("p1", "a1", "n", "text", "durable words");
  // The fixture still holds the index open here, so this second open of the same folder has to
  // fail on the lock.
  auto second = SearchIndex::open(dir / "store" / "index");
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("Lock"), std::string::npos) << second.error().message;
  EXPECT_EQ(fmt::format("{}", second.error()), second.error().message);

  // Destroying the handle releases the lock; without this the next open would fail as the second
  // one did.
  index.reset();
  auto reopened = SearchIndex::open(dir / "store" / "index");
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_EQ(hit_ids(*reopened->search("p1", "durable", 5)), std::vector<std::string>{"a1"});
}

TEST(IndexOpen, RefusesAnIndexBuiltWithAnotherSchema) {
  TempDir dir;
  {
    // The inner scope closes this database before the open below. Otherwise its write lock could
    // cause the failure instead of the schema.
    Xapian::WritableDatabase foreign((dir / "index").string(), Xapian::DB_CREATE_OR_OPEN);
    Xapian::Document doc;
    doc.add_term("hello");
    foreign.add_document(doc);
    foreign.commit();
  }
  auto opened = SearchIndex::open(dir / "index");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message,
            "the index in " + (dir / "index").string() + " was built with another schema");
  // A read-only open that still counts one document shows that the refusal neither emptied the
  // index nor added to it.
  Xapian::Database still((dir / "index").string());  // left as it was
  EXPECT_EQ(still.get_doccount(), 1u);
}

TEST(IndexOpen, CreatesMissingParentsAndFailsWhereAFolderCannotBe) {
  TempDir dir;
  EXPECT_TRUE(SearchIndex::open(dir / "a" / "b" / "index"));
  {
    // A regular file now sits where a parent folder would be needed, so nothing can be created
    // beneath it.
    std::FILE* f = std::fopen((dir / "file").c_str(), "w");
    std::fclose(f);
  }
  auto blocked = SearchIndex::open(dir / "file" / "index");
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().message.empty());
}

TEST_F(IndexTest, SearchesRunBesideAddsAndSeeCommittedDocuments) {
  // Searches overlap many commits; a reader overtaken by them must still answer.
  std::thread writer([&] {
    for (int i = 0; i < 60; ++i)
      EXPECT_TRUE(index->add("p1", "a" + std::to_string(i), "n", "text", "steady stream"));
  });
  std::size_t last = 0;
  for (int i = 0; i < 200; ++i) {
    // The limit of 100 is above the 60 documents ever added, so it never cuts the count that is
    // compared between rounds.
    auto hits = index->search("p1", "steady", 100);
    EXPECT_TRUE(hits) << hits.error().message;
    // Leaves the loop instead of asserting: a return from the test with the writer still joinable
    // would end the process through std::terminate.
    if (!hits) break;
    EXPECT_GE(hits->size(), last);  // committed documents never disappear
    last = hits->size();
  }
  // After the join all 60 adds have returned, so the final count is exact and no longer just a
  // lower bound.
  writer.join();
  EXPECT_EQ(find("p1", "steady", 100).size(), 60u);
}

}  // namespace
