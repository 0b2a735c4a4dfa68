// The orchestrator's error texts, causes and debug forms, and its text helpers.
#include <string>

#include <gtest/gtest.h>

#include "vok_core/json/value.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/text.hpp"

namespace vok_orchestrate {
namespace {

TEST(OrchErrorTexts, Table) {
  struct Case {
    OrchError error;
    std::string text;
    std::string debug;
  };
  const Case cases[] = {
      {OrchError(OrchError::UnknownAgent{"writer"}), "no agent named `writer`",
       "UnknownAgent(writer)"},
      {OrchError(OrchError::UnknownTask{"abc"}), "no task `abc`", "UnknownTask(abc)"},
      {OrchError(OrchError::Terminated{"writer"}), "agent `writer` is terminated",
       "Terminated(writer)"},
      {OrchError::not_allowed("the selected agent is paused"), "the selected agent is paused",
       "NotAllowed(the selected agent is paused)"},
      {OrchError::not_allowed(""), "", "NotAllowed()"},
      {OrchError(vok_core::json::Error::data("missing field `seq`")), "missing field `seq`",
       "Json(missing field `seq`)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_FALSE(OrchError(OrchError::UnknownTask{"abc"}).source());
}

TEST(OrchErrorTexts, AStoreErrorIsTransparent) {
  const vok_store::StoreError store(vok_core::json::Error::data("bad row"));
  const OrchError wrapped(store);
  EXPECT_EQ(wrapped.message(), store.message());
  EXPECT_EQ(wrapped.source(), store.source());
  EXPECT_TRUE(wrapped.is<OrchError::Store>());
}

TEST(OrchestratorText, Clip) {
  EXPECT_EQ(clip("  héllo  ", 3), "hél…");
  EXPECT_EQ(clip("  héllo  ", 5), "héllo");
  EXPECT_EQ(clip("x", 0), "…");
  EXPECT_EQ(clip(" \t\n", 0), "");
}

TEST(OrchestratorText, ClipStrings) {
  namespace json = vok_core::json;
  json::Value list = json::Value::array();
  for (int i = 0; i < 25; ++i) list.push_back("s");
  EXPECT_EQ(clip_strings(list).size(), 20u);
  const json::Value object = {{"a", std::string(300, 'x')}, {"n", 1}, {"b", nullptr}};
  const json::Value clipped = clip_strings(object);
  EXPECT_EQ(clipped["a"], std::string(200, 'x') + "…");
  EXPECT_EQ(clipped["n"], 1);
  EXPECT_EQ(clipped.begin().key(), "a");
}

TEST(OrchestratorText, ValidName) {
  EXPECT_TRUE(valid_name("Reviewer_2.v-1"));
  EXPECT_TRUE(valid_name(std::string(64, 'a')));
  EXPECT_FALSE(valid_name(""));
  EXPECT_FALSE(valid_name(std::string(65, 'a')));
  EXPECT_FALSE(valid_name("two words"));
  EXPECT_FALSE(valid_name("é"));
  EXPECT_FALSE(valid_name("a/b"));
}

}  // namespace
}  // namespace vok_orchestrate
