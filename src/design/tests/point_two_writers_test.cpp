// Two writers of one design at once, each publishing its own person edits through its own
// record source on its own thread: the project lock keeps them apart (a busy project or
// another pending publication makes one wait and ask again), never timing. Every edit of both
// is published exactly once and the design holds all their pages. (A second process
// cannot open the store while one has it: the store's single-writer lock.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "point_publication_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_point_publication {

namespace {

constexpr int kEditsPerProcess = 12;

// Whether a refusal only says another writer came first: ask again.
bool wait_and_ask_again(const std::string& message) {
  return message == "Project is busy" || message.ends_with("; retry") ||
         message.ends_with("; candidate retained") ||
         message.ends_with("Another publication needs recovery") ||
         message.ends_with("Design publication needs recovery") ||
         message.ends_with("Design changed. Reload before applying this command");
}

// The pause before asking again: 200 microseconds, doubled at each refusal in a row up to 10
// milliseconds. Each question takes the project lock and checks the store's folders, so a
// writer asking every 200 microseconds while the other publishes spent about as much as the
// publishing one, and more the longer a loaded machine made the other's turn.
struct Pause {
  useconds_t next = 200;
  void wait() {
    ::usleep(next);
    next = std::min<useconds_t>(next * 2, 10'000);
  }
};

// Publishes the edits "<who>-<i>" one after another, each from the revision it finds; the
// failure that stopped it, or "".
std::string editor(const cs::CoreSource& source, const std::string& p, const std::string& who) {
  struct {
    const cs::CoreSource& source;
  } o{source};
  for (int i = 0; i < kEditsPerProcess; ++i) {
    const std::string id = who + "-" + std::to_string(i);
    Pause pause;
    for (int attempt = 0;; ++attempt) {
      if (attempt > 100'000) return "too many attempts";
      auto document = project::read_v2_document(o.source, p, "d1", false);
      if (!document) {
        if (!wait_and_ask_again(document.error().message())) return document.error().message();
        pause.wait();
        continue;
      }
      // The same identity at every attempt: nothing was published under it, and the candidate
      // a refused attempt retained is replaced by the next one's.
      const auto edit = add_pages(id, document->revision, {"page-" + id});
      auto prepared = project::prepare_v2_manual_bound(o.source, p, edit);
      if (!prepared.outcome) {
        if (prepared.binding || !wait_and_ask_again(prepared.outcome.error().message()))
          return prepared.outcome.error().message();
        pause.wait();
        continue;
      }
      if (!prepared.binding) return "no binding";
      // The bound publication is driven to its end, waiting while the other holds the lock.
      for (int step = 0;; ++step) {
        if (step > 100'000) return "too many steps";
        auto s = project::recover_v2_bound_step(o.source, p, *prepared.binding);
        if (!s) {
          if (s.error().message() != "Project is busy") return s.error().message();
          pause.wait();
          continue;
        }
        if (*s == project::V2BoundStep::finalized || *s == project::V2BoundStep::settled) break;
        if (*s == project::V2BoundStep::revoked) return "revoked";
        pause = {};  // a step taken: the next refusal waits the shortest pause again
      }
      break;
    }
  }
  return "";
}

}  // namespace

TEST(DesignPointPublication, TwoWritersOfOneDesignArePublishedInTurn) {
  vok_test::TempDir tmp;
  const auto root = tmp / "store";
  const std::string p = make_point_project(root);
  Opened o(root, p);
  auto second = cs::CoreSource::create(o.engine, p);
  ASSERT_TRUE(second);
  std::string window_failure;
  std::string served_failure;
  {
    std::jthread window([&] { window_failure = editor(o.source, p, "window"); });
    std::jthread served([&] { served_failure = editor(*second, p, "served"); });
  }
  EXPECT_EQ(window_failure, "");
  EXPECT_EQ(served_failure, "");
  const auto index = index_of(o.source, p);
  EXPECT_FALSE(index.pending);
  EXPECT_EQ(index.documents.at("d1").revision, 2u * kEditsPerProcess);
  auto document = project::read_v2_document(o.source, p, "d1", false);
  ASSERT_TRUE(document) << error_text(document);
  std::vector<std::string> pages = document->page_ids;
  std::sort(pages.begin(), pages.end());
  std::vector<std::string> expected;
  for (const std::string who : {"window", "served"})
    for (int i = 0; i < kEditsPerProcess; ++i)
      expected.push_back("page-" + who + "-" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pages, expected);
  EXPECT_EQ(workspace_files(o.source).size(), 1u);
}

}  // namespace design_point_publication
