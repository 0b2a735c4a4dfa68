// The calls' publication port on both forms through the same tests: a design created, listed,
// edited, undone and redone with the receipt of a repeated change, opened for the editor;
// the tool switched off and on as recorded actions; a missing proposal; and the form chosen by
// the project's records.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "host_fixture.hpp"
#include "legacy_fixture.hpp"
#include "ports/publication_port.hpp"
#include "vok_design_tools/source/source.hpp"

namespace design_host {

namespace {

namespace calls = vok_design_host::calls;
namespace project = vok_design::project;

// A store holding a project of one form with its tool on and the empty design "d1".
struct PointProject {
  static constexpr bool kLegacy = false;
  vok_test::TempDir tmp;
  std::string p = design_point_publication::make_point_project(tmp / "store");
  design_point_publication::Opened o{tmp / "store", p};
};

struct LegacyProject {
  static constexpr bool kLegacy = true;
  LegacyProject() { f.with_design(); }
  design_legacy::LegacyFixture f;
  const std::string& p = f.p;
  design_point_publication::Opened& o = *f.o;
};

template <class Form>
class PublicationPort : public ::testing::Test {
 protected:
  PublicationPort() { EXPECT_TRUE(tool_.bind(form_.o.engine)); }

  // The port of the project, chosen as a call chooses it.
  std::unique_ptr<const calls::Publication> port() {
    auto chosen = calls::open_publication(*state_, form_.o.engine, form_.p);
    EXPECT_TRUE(chosen) << chosen.error().message();
    return std::move(*chosen);
  }

  static std::chrono::steady_clock::time_point soon() {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  }

  Form form_;
  vok_design_tools::DesignSource tool_;
  std::shared_ptr<const vok_design_host::ToolState> state_ = vok_design_host::state_of(tool_);
};

using Forms = ::testing::Types<PointProject, LegacyProject>;
class FormName {
 public:
  template <class T>
  static std::string GetName(int) {
    return T::kLegacy ? "Legacy" : "Point";
  }
};
TYPED_TEST_SUITE(PublicationPort, Forms, FormName);

std::vector<std::string> pages(const calls::Published& published) {
  return published.snapshot.document.page_ids;
}

TYPED_TEST(PublicationPort, ADesignCreatedEditedUndoneAndRedone) {
  const auto designs = this->port();
  const auto made = designs->create(model::empty_document("d2", "Second"));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->snapshot.document.name, "Second");
  const auto listed = designs->list(std::nullopt, 10);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*designs->list(std::string("d1"), 10)).size(), 1u);

  const auto edit = add_pages("c1", 0, {"a"});
  const auto edited = designs->command(edit, false, "lost");
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_EQ(edited->receipt.revision, 1u);
  EXPECT_EQ(pages(*edited), std::vector<std::string>{"a"});
  EXPECT_EQ(edited->snapshot.undo_target, "c1");
  // Repeated after a lost answer, through a port chosen again: the saved receipt, one revision.
  const auto again = this->port()->command(edit, false, "lost");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->receipt, edited->receipt);
  EXPECT_EQ(again->snapshot.document.revision, 1u);
  // A stale edit changes nothing.
  EXPECT_FALSE(designs->command(add_pages("c2", 0, {"b"}), false, "lost"));
  const auto now = designs->snapshot("d1");
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(now->document, edited->snapshot.document);

  const model::HistoryCommand undo{"u1", "d1", "c1", 1, model::HistoryDirection::undo};
  const auto undone = designs->history(undo);
  ASSERT_TRUE(undone) << undone.error().message();
  EXPECT_EQ(pages(*undone), std::vector<std::string>{});
  EXPECT_EQ(undone->snapshot.redo_target, "c1");
  EXPECT_EQ(designs->history(undo)->receipt, undone->receipt);
  const auto redone =
      designs->history(model::HistoryCommand{"r1", "d1", "c1", 2, model::HistoryDirection::redo});
  ASSERT_TRUE(redone) << redone.error().message();
  EXPECT_EQ(pages(*redone), std::vector<std::string>{"a"});
  EXPECT_EQ(redone->snapshot.document.revision, 3u);

  const auto opened = designs->open("d1", true);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->snapshot.document, redone->snapshot.document);
  EXPECT_TRUE(opened->editable);
  EXPECT_EQ(opened->read_only_reason, std::nullopt);
  // Where agents could not work at all, the design is not editable on either form.
  EXPECT_FALSE(designs->open("d1", false)->editable);
  EXPECT_FALSE(designs->snapshot("d9"));
}

TYPED_TEST(PublicationPort, TheToolSwitchedOffAndOnAsRecordedActions) {
  const auto designs = this->port();
  const auto before = designs->enabled();
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_TRUE(before->enabled);

  const auto off = designs->set_enabled("off-1", false, std::nullopt, this->soon());
  ASSERT_TRUE(off) << off.error().message();
  const auto after = designs->enabled();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->enabled);
  EXPECT_GT(after->generation, before->generation);
  // A repeat is answered from its receipt; a change waits for the tool.
  EXPECT_EQ(*designs->set_enabled("off-1", false, std::nullopt, this->soon()), *off);
  EXPECT_FALSE(designs->command(add_pages("c1", 0, {"a"}), false, "lost"));
  EXPECT_FALSE(designs->open("d1", true)->editable);
  // A generation that is no longer current is refused.
  EXPECT_FALSE(designs->set_enabled("on-0", true, before->generation, this->soon()));

  ASSERT_TRUE(designs->set_enabled("on-1", true, std::nullopt, this->soon()));
  EXPECT_TRUE(designs->enabled()->enabled);
  EXPECT_TRUE(designs->command(add_pages("c1", 0, {"a"}), false, "lost"));
}

TYPED_TEST(PublicationPort, AProposalThatIsNotThereIsNeitherReviewedKeptNorDiscarded) {
  const auto designs = this->port();
  EXPECT_FALSE(designs->review("p-1"));
  EXPECT_FALSE(designs->keep("p-1", std::string(64, '0')));
  EXPECT_FALSE(designs->discard("x-1", "p-1"));
  EXPECT_EQ(designs->snapshot("d1")->document.revision, 0u);
}

// The form follows the project's records: a point design gives up a change whose answer the
// page never saw, a legacy one asks for manual recovery.
TYPED_TEST(PublicationPort, TheFormIsChosenByTheProjectsRecords) {
  const auto resolved = this->port()->abandon(add_pages("c1", 0, {"a"}));
  if (TypeParam::kLegacy) {
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message(), "This design requires manual recovery before discarding");
  } else {
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_TRUE(std::holds_alternative<project::person_resolutions::Revoked>(*resolved));
  }
}

// A list, a status read, a snapshot and a person's change while another holder has the project
// (the project's files being read) answer that the project is busy at once: they do not wait
// for the holder to let go.
class PointReads : public PublicationPort<PointProject> {};

TEST_F(PointReads, AnswerBusyWhileAnotherHolderHasTheProject) {
  const auto designs = port();
  const std::function<std::optional<std::string>()> reads[] = {
      [&]() -> std::optional<std::string> {
        auto r = designs->list(std::nullopt, 10);
        return r ? std::nullopt : std::optional(r.error().message());
      },
      [&]() -> std::optional<std::string> {
        auto r = designs->enabled();
        return r ? std::nullopt : std::optional(r.error().message());
      },
      [&]() -> std::optional<std::string> {
        auto r = designs->snapshot("d1");
        return r ? std::nullopt : std::optional(r.error().message());
      },
      [&]() -> std::optional<std::string> {
        auto r = designs->command(add_pages("c-held", 0, {"a"}), false, "held");
        return r ? std::nullopt : std::optional(r.error().message());
      },
  };
  for (const auto& read : reads) {
    auto fence = form_.o.store->try_workspace_fence();
    ASSERT_TRUE(fence);
    // The holder lets go well before a wait of the calls' own would have ended.
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const vok_os::fs::File released = std::move(*fence);
    });
    EXPECT_EQ(read(), "Project is busy");
    release.join();
  }
}

}  // namespace

}  // namespace design_host
