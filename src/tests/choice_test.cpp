// The remembered choice: loading leniently, the two setters' checks and trimming, the exact
// file, and saves that go through a temporary file under the lock.
#include "vok_desktop/choice/choice.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vok_desktop::choice::Choice;

// The cases compare three things: the values a Choice holds in memory, the exact text of
// reduzuv.json, and what a second load reads back. Loading gives a usable object even from a bad
// or missing file, so errors come from the setters. A setter trims, checks, changes memory and
// then saves, which is why a refused value changes nothing while a failed save leaves the new
// value in memory.
TEST(Choice, LoadingIsLenient) {
  struct Case {
    const char* file;
    std::optional<std::string> model;
    std::optional<std::string> project;
  };
  // Loading does not trim: "  a:b  " keeps its spaces, though a blank text counts as no choice.
  // Trailing text discards the whole file, even where the model before it reads well. The list
  // names its type because the loop cannot deduce Case from bare braces.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"model":"openai:gpt-5","project":"site"})", "openai:gpt-5", "site"},
           {R"({"model":"  a:b  ","project":null})", "  a:b  ", std::nullopt},
           {R"({"model":"   ","project":""})", std::nullopt, std::nullopt},
           {R"({"model":3,"project":["x"]})", std::nullopt, std::nullopt},
           {R"(["openai:gpt-5"])", std::nullopt, std::nullopt},
           {R"({"model":"a:b"} trailing)", std::nullopt, std::nullopt},
           {"", std::nullopt, std::nullopt},
       }) {
    vok_test::TempDir dir;
    vok_test::write_file(dir / "reduzuv.json", c.file);
    const auto choice = Choice::load(dir.path());
    EXPECT_EQ(choice->get(), c.model) << c.file;
    EXPECT_EQ(choice->project(), c.project) << c.file;
  }
  vok_test::TempDir empty;
  EXPECT_EQ(Choice::load(empty / "missing")->get(), std::nullopt);
}

TEST(Choice, SettingTheModelTrimsChecksAndSavesTheWholeFile) {
  vok_test::TempDir dir;
  // Two levels are missing, so saving has to create the parents as well.
  const fs::path store = dir / "new/store";  // does not exist yet
  const auto choice = Choice::load(store);
  ASSERT_TRUE(choice->set("  openai:gpt-5 \n").has_value());
  EXPECT_EQ(choice->get(), "openai:gpt-5");
  EXPECT_EQ(vok_test::read_file(store / "reduzuv.json"),
            "{\n  \"model\": \"openai:gpt-5\",\n  \"project\": null\n}");
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the owner's alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The temporary file must not outlive a successful save.
  EXPECT_FALSE(fs::exists(store / "reduzuv.json.tmp"));

  auto refused = choice->set(" gpt-5 ");
  ASSERT_FALSE(refused.has_value());
  // The message quotes the trimmed text, so trimming comes before the check.
  EXPECT_EQ(refused.error().message(), "a model is `provider:model`, got `gpt-5`");
  EXPECT_EQ(choice->get(), "openai:gpt-5");
  ASSERT_TRUE(choice->set(":").has_value());  // a lone colon names a provider and a model
  EXPECT_EQ(Choice::load(store)->get(), ":");
}

TEST(Choice, SettingTheProject) {
  vok_test::TempDir dir;
  const auto choice = Choice::load(dir.path());
  auto refused = choice->set_project("   ");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "a project has a name");
  // The refusal comes before any write, so no file appears.
  EXPECT_FALSE(fs::exists(dir / "reduzuv.json"));
  ASSERT_TRUE(choice->set_project(" site ").has_value());
  EXPECT_EQ(vok_test::read_file(dir / "reduzuv.json"),
            "{\n  \"model\": null,\n  \"project\": \"site\"\n}");
  const auto again = Choice::load(dir.path());
  EXPECT_EQ(again->project(), "site");
  EXPECT_EQ(again->get(), std::nullopt);
}

TEST(Choice, ConcurrentSettersLeaveTheLastValueInTheFile) {
  // Each save writes under the lock, so the file always ends with the values in memory.
  vok_test::TempDir dir;
  const auto choice = Choice::load(dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Values differ between threads: thread 2 writes 200 to 224, thread 3 writes 300 to 324.
        EXPECT_TRUE(choice->set("p:m" + std::to_string(t * 100 + i)).has_value());
        EXPECT_TRUE(choice->set_project("proj" + std::to_string(t * 100 + i)).has_value());
      }
    });
  for (auto& t : threads) t.join();
  const auto reread = Choice::load(dir.path());
  // Which thread finishes last is not fixed, so the file is compared with memory and not with a
  // set value.
  EXPECT_EQ(reread->get(), choice->get());
  EXPECT_EQ(reread->project(), choice->project());
}

TEST(Choice, AFailedSaveKeepsTheValueAndReportsTheError) {
  vok_test::TempDir dir;
  // A plain file in the folder's place makes the save fail whatever the user's permissions.
  dir.write("store", "a file where the folder should be");
  const auto choice = Choice::load(dir / "store");
  auto failed = choice->set("a:b");
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().message().empty());
  EXPECT_EQ(choice->get(), "a:b");
}

}  // namespace
