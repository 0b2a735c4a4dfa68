// Refs: the map's counter, entry validation, identity verdicts, allocation over snapshot
// trees, and the bounded strict-resolution attempt.
#include <gtest/gtest.h>

#include "drovik_core/observe/strict_resolution.hpp"
#include "drovik_core/refs/identity.hpp"
#include "drovik_core/refs/ref_alloc.hpp"
#include "drovik_core/refs/ref_map.hpp"
#include "fake_desktop.hpp"
#include "manual_clock.hpp"
#include "vok_core/json/value.hpp"

namespace refs_test {

using namespace drovik_core;
using namespace std::chrono_literals;
namespace json = vok_core::json;

RefEntry entry(std::string role) {
  RefEntry e;
  e.identity.role = std::move(role);
  e.pid = 42;
  e.process_instance = "fake-proc-v1:42:1";
  return e;
}

LocatorField<std::string> v(std::string s) {
  return LocatorField<std::string>::of(std::move(s));
}
const LocatorField<std::string> absent = LocatorField<std::string>::absent();
const LocatorField<std::string> unread = LocatorField<std::string>::not_read();

TEST(RefMap, CountsUpAndRefusesAtTheEnd) {
  RefMap map;
  EXPECT_EQ(*map.allocate_validated(entry("button")), "@e1");
  EXPECT_EQ(*map.allocate_validated(entry("button")), "@e2");
  EXPECT_EQ(*map.allocate_validated(entry("button")), "@e3");
  EXPECT_NE(map.get("@e2"), nullptr);
  EXPECT_EQ(map.get("@e2 "), nullptr);
  EXPECT_EQ(map.get("@snap:e2"), nullptr);
  map.set_next_for_testing(UINT32_MAX);
  const auto full = map.allocate_validated(entry("button"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "RefMap exhausted its identifier space");
  EXPECT_EQ(full.error().delivery(), DeliveryDisposition::not_delivered);
  EXPECT_EQ(map.size(), 3u);
}

TEST(RefMap, ObservedEntriesAreRefusedWithoutUsingANumber) {
  RefMap map;
  EXPECT_EQ(std::get<RefMap::Refused>(*map.try_allocate_observed(entry("Unknown"))),
            RefMap::Refused::invalid_role);
  RefEntry no_pid = entry("button");
  no_pid.pid = 0;
  EXPECT_EQ(std::get<RefMap::Refused>(*map.try_allocate_observed(no_pid)),
            RefMap::Refused::invalid_entry);
  EXPECT_EQ(map.next(), 0u);
  EXPECT_EQ(std::get<RefMap::Allocated>(*map.try_allocate_observed(entry("button"))).ref, "@e1");
}

TEST(ValidateRefEntry, ChecksInOrder) {
  struct Case {
    std::function<void(RefEntry&)> change;
    const char* message;
  };
  const Case cases[] = {
      {[](RefEntry& e) {
         e.pid = 0;
         e.identity.name = std::string(70'000, 'x');
       },
       "RefEntry requires a positive pid and process instance"},
      {[](RefEntry& e) { e.process_instance = ""; },
       "RefEntry requires a positive pid and process instance"},
      {[](RefEntry& e) { e.identity.role = "unknown"; }, "RefEntry contains an invalid role"},
      {[](RefEntry& e) { e.source.window_title = std::string(65'537, 'x'); },
       "RefEntry string evidence exceeds the field limit"},
      {[](RefEntry& e) {
         e.identity.identifier = ElementIdentifier{" ", IdentifierKind::element};
       },
       "RefEntry contains invalid typed identifier evidence"},
      {[](RefEntry& e) {
         e.identity.identifier = ElementIdentifier{"id", IdentifierKind::untyped};
       },
       "RefEntry contains invalid typed identifier evidence"},
      {[](RefEntry& e) {
         e.scope.path = ChildPath{};
         for (int i = 0; i < 257; ++i) e.scope.path.push_back(0);
       },
       "RefEntry path is too deep"},
      {[](RefEntry& e) {
         e.bounds = Rect{0, 0, 10, 10};
       },
       "RefEntry bounds hash does not match its geometry"},
      {[](RefEntry& e) { e.capabilities.states.assign(257, "x"); },
       "RefEntry state or action evidence exceeds its limit"},
  };
  for (const Case& c : cases) {
    RefEntry e = entry("button");
    c.change(e);
    const auto r = validate_ref_entry(e);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().delivery(), DeliveryDisposition::not_delivered);
  }
  RefEntry ok = entry("button");
  ok.bounds = Rect{0, 0, 10, 10};
  ok.bounds_hash = ok.bounds->bounds_hash();
  EXPECT_TRUE(validate_ref_entry(ok));
}

// The three field states each decide a different verdict.
TEST(Identity, StableTextMatchTable) {
  struct Case {
    const char* what;
    RefEntry e;
    LiveTexts live;
    IdentityVerdict verdict;
  };
  RefEntry ok = entry("button");
  ok.identity.name = "OK";
  RefEntry slider = entry("slider");
  slider.identity.name = "50";
  slider.identity.value = "50";
  RefEntry described = entry("image");
  described.identity.description = "Logo";
  RefEntry valued = entry("statictext");
  valued.identity.value = "Total";
  const Case cases[] = {
      {"name equal", ok, {v("OK"), absent, absent}, IdentityVerdict::match},
      {"name differs", ok, {v("Cancel"), absent, absent}, IdentityVerdict::mismatch},
      {"name not read", ok, {unread, v("OK"), absent}, IdentityVerdict::undecided},
      {"name absent, value stands in", ok, {absent, v("OK"), absent}, IdentityVerdict::match},
      {"name absent, value not read", ok, {absent, unread, absent}, IdentityVerdict::undecided},
      {"name absent, value absent", ok, {absent, absent, absent}, IdentityVerdict::mismatch},
      {"blank live name is absent", ok, {v("  "), v("OK"), absent}, IdentityVerdict::match},
      {"slider name repeats value", slider, {v("70"), v("70"), absent}, IdentityVerdict::undecided},
      {"description not read", described, {absent, absent, unread}, IdentityVerdict::undecided},
      {"description equal", described, {absent, absent, v("Logo")}, IdentityVerdict::match},
      {"description absent, name equal",
       described,
       {v("Logo"), absent, absent},
       IdentityVerdict::match},
      {"value not read", valued, {v("Total"), unread, absent}, IdentityVerdict::undecided},
      {"value differs", valued, {absent, v("Sum"), absent}, IdentityVerdict::mismatch},
      {"no stable text, live has text",
       entry("button"),
       {v("OK"), absent, absent},
       IdentityVerdict::mismatch},
      {"no stable text, live has none",
       entry("button"),
       {absent, absent, absent},
       IdentityVerdict::undecided},
      {"no stable text, a field not read",
       entry("button"),
       {v("OK"), unread, absent},
       IdentityVerdict::undecided},
  };
  for (const Case& c : cases) EXPECT_EQ(stable_text_match(c.e, c.live), c.verdict) << c.what;
}

TEST(Identity, RetainedTokensAndIdentifiers) {
  RefEntry token = entry("button");
  token.identity.retained_object = "fake:7";
  IdentifierEvidence live;
  EXPECT_EQ(identity_match(token, {}, live), IdentityVerdict::undecided);
  live.retained_object = "fake:7";
  EXPECT_EQ(identity_match(token, {}, live), IdentityVerdict::match);
  live.retained_object = "fake:8";
  EXPECT_EQ(identity_match(token, {}, live), IdentityVerdict::mismatch);

  RefEntry id = entry("button");
  id.identity.identifier = ElementIdentifier{"save", IdentifierKind::element};
  IdentifierEvidence other_kind{std::nullopt, {{"save", IdentifierKind::dom}}, std::nullopt, false};
  EXPECT_EQ(identity_match(id, {}, other_kind), IdentityVerdict::undecided);
  other_kind.exhaustive = true;
  EXPECT_EQ(identity_match(id, {}, other_kind), IdentityVerdict::mismatch);
  other_kind.values.push_back({"save", IdentifierKind::element});
  EXPECT_EQ(identity_match(id, {}, other_kind), IdentityVerdict::match);
}

// A retained token is identity even when blank: it counts as meaningful, and a comparison
// against a blank one cannot be decided (nor one against a blank identifier), whatever the
// texts say.
TEST(Identity, ABlankRetainedTokenOrIdentifierIsUndecided) {
  RefEntry e = entry("button");
  e.identity.retained_object = "  ";
  e.identity.name = "OK";
  IdentifierEvidence live;
  live.retained_object = "  ";
  EXPECT_EQ(identity_match(e, {v("OK"), absent, absent}, {}), IdentityVerdict::undecided);
  EXPECT_EQ(identity_match(e, {v("OK"), absent, absent}, live), IdentityVerdict::undecided);
  RefEntry bare = entry("button");
  bare.identity.retained_object = "";
  EXPECT_TRUE(has_meaningful_identity(bare));

  RefEntry blank_id = entry("button");
  blank_id.identity.identifier = ElementIdentifier{" ", IdentifierKind::element};
  blank_id.identity.name = "OK";
  const IdentifierEvidence exhaustive{
      std::nullopt, {{" ", IdentifierKind::element}}, std::nullopt, true};
  EXPECT_EQ(identity_match(blank_id, {v("OK"), absent, absent}, exhaustive),
            IdentityVerdict::undecided);
  RefEntry only_blank_id = entry("button");
  only_blank_id.identity.identifier = ElementIdentifier{"", IdentifierKind::element};
  EXPECT_FALSE(has_meaningful_identity(only_blank_id));
}

TEST(Identity, ErrorsAndDetails) {
  const AdapterError unknown = identity_unknown_error(entry("button"));
  EXPECT_EQ(unknown.code(), ErrorCode::timeout);
  EXPECT_EQ(
      json::Value(*unknown.details()).dump(),
      R"({"kind":"resolution_identity_unknown","role":"button","complete":false,"retryable":true})");
  EXPECT_EQ(unknown.retry(), RetryDisposition::safe);
  EXPECT_EQ(unknown.delivery(), DeliveryDisposition::not_delivered);
  const AdapterError marked = mark_deadline_elapsed(
      AdapterError(ErrorCode::timeout, "x").with_details(json::Value::array({1, 2})));
  EXPECT_EQ(json::Value(*marked.details()).dump(), R"({"evidence":[1,2],"deadline_elapsed":true})");
  EXPECT_EQ(known_actions(LocatorField<std::vector<std::string>>::absent())->size(), 0u);
  EXPECT_EQ(known_actions({}).error().message(), "Live element evidence was incomplete");
}

struct SlowResolver : drovik_fake::FakeDesktop {
  Result<NativeHandle> resolve_element_strict(const RefEntry&, const Deadline& attempt) override {
    drovik_core::clock::sleep_for(attempt.remaining());
    return std::unexpected(attempt.timeout_error());
  }
};

TEST(Identity, StrictAttemptsAreCappedAtFourSeconds) {
  drovik_fake::ManualClock clock;
  SlowResolver platform;
  const Deadline ten = *Deadline::detached_after(10'000);
  const auto start = clock.now();
  const auto r = resolve_within_deadline(platform, &strict_resolver, entry("button"), ten);
  ASSERT_FALSE(r);
  EXPECT_EQ(clock.now() - start, 4s);
  EXPECT_EQ(r.error().retry(), RetryDisposition::safe);
  EXPECT_EQ((*r.error().details())["retryable"], true);
  const Deadline three = *Deadline::detached_after(3000);
  const auto expired = resolve_within_deadline(platform, &strict_resolver, entry("button"), three);
  ASSERT_TRUE(expired);
  EXPECT_TRUE(std::holds_alternative<ResolveExpired>(*expired));
}

AccessibilityNode node(std::string role, std::vector<AccessibilityNode> children = {}) {
  AccessibilityNode n;
  n.role = std::move(role);
  n.children = std::move(children);
  return n;
}

RefAllocationContext context() {
  RefAllocationContext c;
  c.pid = 42;
  c.process_instance = "fake-proc-v1:42:1";
  c.include_bounds = true;
  return c;
}

TEST(RefAlloc, RefAbleRolesAndActions) {
  EXPECT_FALSE(is_ref_able_role_actions("statictext", {}));
  EXPECT_TRUE(is_ref_able_role_actions("statictext", {"Press"}));
  EXPECT_FALSE(is_ref_able_role_actions("statictext", {"SetFocus", "ScrollTo"}));
  EXPECT_TRUE(is_ref_able_role_actions("button", {}));
  EXPECT_FALSE(is_ref_able_role_actions("Button", {}));  // exactly the token
  RefMap map;
  AccessibilityNode unknown = node("unknown");
  unknown.actions = {"Press"};
  const auto tree = allocate_refs(node("window", {unknown}), map, context());
  ASSERT_TRUE(tree);
  EXPECT_FALSE(tree->children[0].ref_id);
}

TEST(RefAlloc, PreOrderNumbersAndObservedPaths) {
  AccessibilityNode label = node("statictext");
  AccessibilityNode ok = node("button");
  ok.name = "OK";
  AccessibilityNode group = node("group", {node("button")});
  RefAllocationContext c = context();
  c.compact = true;
  c.collapse_groups = true;
  RefMap map;
  const auto tree = *allocate_refs(node("window", {label, ok, group}), map, c);
  // The nameless text leaf is dropped, the anonymous group folded; paths count observed
  // positions.
  ASSERT_EQ(tree.children.size(), 2u);
  EXPECT_EQ(tree.children[0].ref_id, "@e1");
  EXPECT_EQ(tree.children[1].ref_id, "@e2");
  EXPECT_EQ(map.get("@e1")->scope.path, (ChildPath{1}));
  EXPECT_EQ(map.get("@e2")->scope.path, (ChildPath{2, 0}));
  // A leaf cut off by the depth limit stays in a compact tree.
  AccessibilityNode cut = node("statictext");
  cut.omitted_children = 3;
  RefMap m2;
  EXPECT_EQ(allocate_refs(node("window", {cut}), m2, c)->children.size(), 1u);
}

TEST(RefAlloc, BoundsAreDroppedOnlyWhereIdentityRemains) {
  AccessibilityNode named = node("button");
  named.name = "Save";
  named.bounds = Rect{10, 10, 80, 20};
  AccessibilityNode bare = node("button");
  bare.bounds = Rect{10, 40, 80, 20};
  RefAllocationContext c = context();
  c.include_bounds = false;
  RefMap map;
  const auto tree = *allocate_refs(node("window", {named, bare}), map, c);
  EXPECT_FALSE(tree.children[0].bounds);
  const RefEntry* n = map.get(*tree.children[0].ref_id);
  EXPECT_FALSE(n->bounds);
  EXPECT_EQ(n->bounds_hash, (Rect{10, 10, 80, 20}).bounds_hash());
  const RefEntry* b = map.get(*tree.children[1].ref_id);
  EXPECT_EQ(b->bounds, (Rect{10, 40, 80, 20}));
}

TEST(RefAlloc, SkeletonAnchorsLandOnTheFirstIdentifiableAncestor) {
  AccessibilityNode cut = node("statictext");
  cut.omitted_children = 5;
  AccessibilityNode named_group = node("group", {cut});
  named_group.name = "Sidebar";
  RefMap map;
  auto tree = *allocate_refs(node("window", {named_group}), map, context());
  EXPECT_TRUE(tree.children[0].ref_id);
  EXPECT_FALSE(map.get(*tree.children[0].ref_id)->labelled);

  AccessibilityNode nameless = node("group", {cut});
  AccessibilityNode outer = node("list", {nameless});
  outer.name = "Files";
  RefMap m2;
  tree = *allocate_refs(node("window", {outer}), m2, context());
  EXPECT_FALSE(tree.children[0].children[0].ref_id);
  EXPECT_TRUE(tree.children[0].ref_id);
  // Never on the root.
  RefMap m3;
  tree = *allocate_refs(node("window", {node("group", {cut})}), m3, context());
  EXPECT_FALSE(tree.ref_id);
  EXPECT_EQ(m3.size(), 0u);
}

}  // namespace refs_test
