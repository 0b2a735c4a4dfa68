// Artifact references in chat messages, and copying the referenced records into the project
// in which a conversation's work runs (real store folder, parent and child projects).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_fakes.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/attachments.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::session {
namespace {

namespace json = vok_core::json;
using engine::Engine;
using testing::StoreFolder;

// Repeats one hex digit n times, so a case can sit exactly on a length limit.
std::string hex(std::size_t n, char c = 'a') {
  return std::string(n, c);
}

TEST(References, ReadFromMessages) {
  struct Case {
    std::string text;
    std::vector<std::string> refs;
  };
  // A reference needs 8 to 64 digits: 7 give nothing, and 65 or 80 give nothing rather than a
  // clipped id. Repeats are dropped by exact text, so deadbeef and DEADBEEF both stay. No word
  // break is needed before the marker, which is why "chart:" counts. In "art:1234567art:" the
  // marker's "a" would make an eighth digit if it were taken, so that case must yield the second
  // reference alone.
  const std::vector<Case> cases = {
      {"see art:" + hex(7), {}},
      {"see art:" + hex(64), {hex(64)}},
      {"see art:" + hex(65), {}},
      {"see art:" + hex(80), {}},
      {"file art:0123456789ab. done", {"0123456789ab"}},
      {"art:deadbeef and art:deadbeef again", {"deadbeef"}},
      {"art:deadbeef and art:DEADBEEF", {"deadbeef", "DEADBEEF"}},
      {"chart:12345678", {"12345678"}},
      {"art:art:12345678 art:", {"12345678"}},
      // A reference ends where the next marker begins, even when the marker's own "a" is a digit.
      {"art:" + hex(64, 'b') + "art:" + hex(64, 'c'), {hex(64, 'b'), hex(64, 'c')}},
      {"art:1234567art:" + hex(64, 'c'), {hex(64, 'c')}},
      {"art:12345678art:", {"12345678"}},
      {"nothing here", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(VOK_MUST(artifact_references(c.text)), c.refs) << c.text;
}

// The padded numbers run from 00000000 to 0000001f, all different, so dropping repeats can't lower
// the count. The 33rd reference fails the whole call instead of being cut off.
TEST(References, AtMostThirtyTwo) {
  std::string text;
  for (int i = 0; i < 32; ++i) text += fmt::format("art:{:08x} ", i);
  EXPECT_EQ(VOK_MUST(artifact_references(text)).size(), 32u);
  text += "art:ffffffff";
  const auto refused = artifact_references(text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "pass at most 32 files in one message");
}

// Members are built in the order they are declared: the engine needs the folder's store, and the
// child needs the parent's id.
struct Fixture {
  StoreFolder folder;
  Engine engine = Engine::create(folder.store, vok_tools::Registry());
  vok_core::Project parent = vok_core::Project::create("parent", "t");
  vok_core::Project child = vok_core::Project::create("child", "t").with_parent(parent.id);
  Session s;

  const vok_store::Store& store() const { return *folder.store; }
  Fixture() {
    VOK_MUST(store().projects().put(parent));
    VOK_MUST(store().projects().put(child));
    // The session is assigned here, not in an initialiser, so that both projects are stored before
    // it starts.
    s = VOK_MUST(vok_runtime::session::start(engine, parent.id));
  }
  // Moves the session's work into the child. The session record and the scope row must name the
  // same work and the same pair of projects, so change them together.
  void run_in_child() {
    s.record.work_item = "work-1";
    s.record.execution_scope = child.id;
    VOK_MUST(s.save(store()));
    VOK_MUST(
        store().records().put("session_execution_scope", child.id.str(), parent.id.str(),
                              json::Value{{"session", s.record.id.str()}, {"work", "work-1"}}));
  }
  vok_core::Artifact artifact(const vok_core::Project& in, std::string name) {
    // The id comes from the name's bytes, so one name gives one id whichever project holds it.
    auto a = vok_core::Artifact::create(vok_core::ArtifactId::of_bytes(name),
                                        vok_core::artifact::ArtifactKind::Fixed::Text, name, 1,
                                        vok_core::artifact::Provenance{});
    a.meta = json::Value{{"note", name}};
    VOK_MUST(store().projects().put_artifact(in.id.str(), a));
    return a;
  }
  // Gives a 12-digit prefix, so the code under test has to resolve a shortened id.
  static std::string ref(const vok_core::Artifact& a) { return "art:" + a.id.str().substr(0, 12); }
};

// Forty references are over the limit of 32 and none is stored, so reading the text would fail.
// Success shows that a session without an execution scope skips it.
TEST(PrepareArtifacts, OwnProjectNeverReadsTheMessage) {
  Fixture f;
  std::string text;
  for (int i = 0; i < 40; ++i) text += fmt::format("art:{:08x} ", i);
  EXPECT_TRUE(f.s.prepare_artifacts(f.engine, text));
}

TEST(PrepareArtifacts, CopiesWhatTheExecutionProjectLacks) {
  Fixture f;
  f.run_in_child();
  const auto report = f.artifact(f.parent, "report.md");
  const auto both = f.artifact(f.child, "shared.md");
  VOK_MUST(f.store().projects().put_artifact(f.parent.id.str(), both));
  VOK_MUST(f.s.prepare_artifacts(
      f.engine, "compare " + Fixture::ref(report) + " with " + Fixture::ref(both)));
  EXPECT_EQ(VOK_MUST(f.store().projects().get_artifact(f.child.id.str(), report.id.str())), report);

  // One found in neither project fails; those before it stay copied.
  const auto later = f.artifact(f.parent, "later.md");
  // Order matters here: the first reference is copied before the missing second one stops the
  // call, and nothing is rolled back. The third was already copied above, so it proves nothing
  // about what follows the failure.
  const auto refused = f.s.prepare_artifacts(
      f.engine, Fixture::ref(later) + " art:0000000000000000 " + Fixture::ref(report));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "artifact not found: 0000000000000000");
  EXPECT_TRUE(VOK_MUST(f.store().projects().get_artifact(f.child.id.str(), later.id.str())));
}

}  // namespace
}  // namespace vok_runtime::session
