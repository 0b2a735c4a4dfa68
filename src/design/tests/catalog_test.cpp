// The catalog mode of a project from its stored records, in each form and with each
// refusal, and the availability value a legacy control record derives.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vok_core/project.hpp"
#include "vok_design/control/authority.hpp"
#include "vok_design/control/control.hpp"
#include "vok_design/model/canonical.hpp"
#include "vok_design/model/unique_json.hpp"
#include "vok_design/project/catalog.hpp"
#include "vok_design/project/index.hpp"
#include "vok_net/base64.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_catalog_test {

namespace cs = vok_design::core_source;
using vok_core::json::Value;
using vok_design::project::CatalogMode;

// An empty string stands for success, so one comparison covers both outcomes: a case that expects
// "" fails with the real message if the call is refused.
std::string error_of(const auto& r) {
  return r ? std::string() : r.error().message();
}

// Members are destroyed in reverse order, so the engine and this reference to the store go before
// the temporary directory that holds the store's files. Keep `tmp` first and `store` ahead of
// `engine`, since each initialiser uses the member before it.
struct Store {
  vok_test::TempDir tmp;
  std::shared_ptr<vok_store::Store> store =
      std::make_shared<vok_store::Store>(vok_test::open_store(tmp / "store"));
  cs::Engine engine = cs::Engine::create(store, vok_runtime::engine::Registry{});
  int made = 0;

  // Returns the new project's id, which the tests use both as record owner and as scope. The
  // counter gives each project of one fixture its own name.
  std::string project(std::optional<std::string> parent = std::nullopt) {
    auto p = vok_core::Project::create("p" + std::to_string(++made), "t");
    if (parent) p = std::move(p).with_parent(vok_core::ProjectId(*parent));
    EXPECT_TRUE(store->projects().put(p));
    return p.id.str();
  }
  // Stores `bytes` as a base64 JSON string under an id derived from the owner, so a second put for
  // the same kind and owner takes the place of the first. `scope` defaults to the owner; passing
  // another one makes a record whose id and scope disagree.
  void put(std::string_view kind, const std::string& owner, const std::string& bytes,
           std::optional<std::string> scope = std::nullopt) {
    EXPECT_TRUE(store->records().put(kind, *cs::record_id({owner}), scope.value_or(owner),
                                     Value(vok_net::base64(bytes))));
  }
  // Folds the decision and its refusals into one string, so a refusal message and a mode name can
  // be compared in the same way.
  std::string mode(const std::string& project) {
    auto m = vok_design::project::catalog_mode(engine, project);
    if (!m) return m.error().message();
    return *m == vok_design::project::CatalogMode::point    ? "point"
           : *m == vok_design::project::CatalogMode::legacy ? "legacy"
                                                            : "unavailable";
  }
};

std::string availability_bytes(const std::string& owner, bool enabled) {
  return *vok_core::json::to_text(vok_design::project::Availability{1, owner, enabled});
}

// The mode is first asked of the child, while the records are written for its parent: a child
// without records of its own takes the answer from the top project.
TEST(DesignCatalog, LegacyForm) {
  Store s;
  const std::string top = s.project();
  const std::string child = s.project(top);
  EXPECT_EQ(s.mode(child), "unavailable");  // nothing stored yet
  // A legacy format without an availability record is no failure; the catalog is just unavailable
  // until one is stored.
  s.put(cs::kFormatKind, top, *cs::encode_format({1, top, cs::RecordFormatKind::legacy}));
  EXPECT_EQ(s.mode(child), "unavailable");
  s.put(cs::kAvailabilityKind, top, availability_bytes(top, true));
  EXPECT_EQ(s.mode(child), "legacy");
  s.put(cs::kAvailabilityKind, top, availability_bytes(top, false));
  EXPECT_EQ(s.mode(top), "unavailable");
  // The record sits under the right id and scope, but the project named inside it is another, and
  // that alone is refused.
  s.put(cs::kAvailabilityKind, top, availability_bytes("other", true));
  EXPECT_EQ(s.mode(top), "Invalid design availability identity");
  s.put(cs::kAvailabilityKind, top, R"({"version":1})");
  EXPECT_EQ(s.mode(top), "Invalid design availability: missing field `project_id`");
  // Written past the helper, which can store nothing but base64 strings; here the stored value is
  // a number.
  EXPECT_TRUE(s.store->records().put(cs::kAvailabilityKind, *cs::record_id({top}), top, Value(3)));
  EXPECT_EQ(s.mode(top), "Invalid design state");
  // The length and padding are those of base64, but the last four bits of `R` are not zero, so no
  // encoder would write this text for a byte. The decoder has to be strict to refuse it.
  EXPECT_TRUE(
      s.store->records().put(cs::kAvailabilityKind, *cs::record_id({top}), top, Value("QR==")));
  EXPECT_EQ(s.mode(top), "Invalid design state encoding");
}

TEST(DesignCatalog, RecordsOfAnotherScope) {
  Store s;
  const std::string p = s.project();
  const std::string q = s.project();
  // The id is derived from `p`, but the record is filed in the scope of `q`. The lookup has to
  // find it by id and refuse it, not treat it as absent, which would give "unavailable".
  s.put(cs::kFormatKind, p, *cs::encode_format({1, p, cs::RecordFormatKind::legacy}), q);
  EXPECT_EQ(s.mode(p), "Design format belongs to another scope and needs repair");
  const std::string r = s.project();
  // `r` has no format record at all, so this also shows that availability is still looked up, and
  // its scope checked, when the format is missing.
  s.put(cs::kAvailabilityKind, r, availability_bytes(r, true), q);
  EXPECT_EQ(s.mode(r), "Design availability belongs to another scope and needs repair");
  // Nothing was moved.
  EXPECT_FALSE(
      *s.store->guarded().get_in_scope_bounded(cs::kFormatKind, *cs::record_id({p}), p, 1 << 20));
}

// The records are added one at a time, and each answer names the next one needed: format, then
// authority, then index. The later steps break them in the opposite order, so each new refusal
// must win over the broken records left behind it.
TEST(DesignCatalog, PointForm) {
  Store s;
  const std::string p = s.project();
  s.put(cs::kFormatKind, p, *cs::encode_format({1, p, cs::RecordFormatKind::v2}));
  EXPECT_EQ(s.mode(p), "Point authority is missing");
  auto authority = vok_design::control::v2::Authority::initial(p);
  s.put(cs::kAuthorityKind, p, *vok_design::model::canonical_text(authority));
  EXPECT_EQ(s.mode(p), "Point index is missing");
  auto index = vok_design::project::ProjectIndexV2::initial(p);
  s.put(cs::kIndexKind, p, *vok_design::model::canonical_text(index));
  EXPECT_EQ(s.mode(p), "unavailable");  // disabled
  // `enable()` yields a changed authority and leaves `authority` as it was, so the result has to
  // be stored. The index stays the same, which makes the authority's flag the sole cause of the
  // change to "point".
  s.put(cs::kAuthorityKind, p, *vok_design::model::canonical_text(*authority.enable()));
  EXPECT_EQ(s.mode(p), "point");
  // A terminal index closes the catalog even though the stored authority is still enabled.
  index.terminal = true;
  s.put(cs::kIndexKind, p, *vok_design::model::canonical_text(index));
  EXPECT_EQ(s.mode(p), "unavailable");
  s.put(cs::kIndexKind, p, "{\"version\":2}");
  EXPECT_EQ(s.mode(p), "Invalid project index: missing field `project_id`");
  // The size is judged before the content: 4,097 spaces are no JSON either, yet the limit is what
  // gets reported. The broken index is still stored, so the authority is also judged before the
  // index.
  s.put(cs::kAuthorityKind, p, std::string(4097, ' '));
  EXPECT_EQ(s.mode(p), "Design authority exceeds limits");
  // A number in place of the base64 string. The format is judged first, so the oversized authority
  // is not reached.
  EXPECT_TRUE(s.store->records().put(cs::kFormatKind, *cs::record_id({p}), p, Value(1)));
  EXPECT_EQ(s.mode(p), "Invalid design format encoding");
  EXPECT_EQ(s.mode("nothing"), "Project is unavailable");
}

// A decision that met a write between its two reads is asked again, up to the bound; any other
// answer is the decision at once.
TEST(DesignCatalog, ADecisionMetByAWriteIsMadeAgain) {
  namespace vp = vok_design::project;
  using Answer = vok_design::Result<CatalogMode>;
  const Answer changed = vok_design::fail(vp::kCatalogChanged);
  const Answer point = CatalogMode::point;
  const Answer invalid = vok_design::fail("Invalid design format encoding");
  struct Case {
    const char* what;
    std::vector<Answer> answers;
    std::string decided;
    std::size_t asked;
  };
  // Two answers more than the bound, so a loop that runs one or two rounds too far shows up as a
  // wrong count and not as an exception from `at()`.
  const std::vector<Answer> always(vp::kCatalogAttempts + 2, changed);
  const std::vector<Case> cases = {
      {"decided at once", {point}, "", 1},
      {"changed twice, then decided", {changed, changed, point}, "", 3},
      {"another failure stands", {invalid, point}, "Invalid design format encoding", 1},
      {"changed until the bound", always, std::string(vp::kCatalogChanged),
       static_cast<std::size_t>(vp::kCatalogAttempts)},
  };
  for (const Case& c : cases) {
    std::size_t asked = 0;
    // The callback hands out the next prepared answer, and its increment counts the calls. That
    // count tells an answer taken at once from one reached by asking again.
    const Answer mode = vp::settled([&] { return c.answers.at(asked++); });
    EXPECT_EQ(error_of(mode), c.decided) << c.what;
    if (c.decided.empty()) {
      ASSERT_TRUE(mode) << c.what;
      EXPECT_EQ(*mode, CatalogMode::point) << c.what;
    }
    EXPECT_EQ(asked, c.asked) << c.what;
  }
}

// The expected values are base64 of the exact JSON text, so member order and spacing are part of
// what is checked.
TEST(DesignCatalog, AvailabilityOfAControlRecord) {
  vok_design::control::Control c;
  c.project_id = "p1";
  c.enabled = true;
  const std::string bytes = *vok_design::model::canonical_text(c);
  EXPECT_EQ(*vok_design::project::availability(bytes, "p1"),
            vok_net::base64(R"({"version":1,"project_id":"p1","enabled":true})"));
  // Terminal goes together with disabled, because a control record that is terminal and enabled is
  // refused when read. The derived value has no terminal member; it just says disabled.
  c.enabled = false;
  c.terminal = true;
  EXPECT_EQ(*vok_design::project::availability(*vok_design::model::canonical_text(c), "p1"),
            vok_net::base64(R"({"version":1,"project_id":"p1","enabled":false})"));
  EXPECT_EQ(error_of(vok_design::project::availability(bytes, "p2")),
            "Invalid proposal state identity or size");
  // The reader also takes the array form.
  EXPECT_EQ(*vok_design::model::read_strict<vok_design::project::Availability>(R"([1,"p1",true])"),
            (vok_design::project::Availability{1, "p1", true}));
}

}  // namespace design_catalog_test
