/*
 * Checks how a registry looks up adapters and actions by name, runs an action and narrows itself
 * with a filter, and then how the filtered view and an adapter's own defaults answer. The tests
 * build small registries from scripted adapters and keep the shared pointers they passed in. With
 * these they compare adapters by identity, count the runs that got through, and change an
 * adapter's actions after it was registered. Two local adapters cover the rest: one with a very
 * long action list, and one that overrides as little as it can.
 */
#include "vok_tools/registry.hpp"

#include <gtest/gtest.h>

#include "tool_fakes.hpp"
#include "vok_tools/filtered.hpp"

namespace {

using vok_tools::Adapter;
using vok_tools::AdapterError;
using vok_tools::Filtered;
using vok_tools::Registry;
using vok_tools::RunCtx;
using vok_tools::Value;
using vok_tools::testing::MapBlobs;
using vok_tools::testing::ScriptedAdapter;

using Cancel = vok_os::sync::CancelToken;

// Verbs are given bare and come back as full action names: adapter("files", {"read"}) offers
// "files.read". The concrete type is returned so that a test can still script the adapter and read
// its run count while a registry holds the same object.
std::shared_ptr<ScriptedAdapter> adapter(std::string name, std::vector<std::string> verbs) {
  return std::make_shared<ScriptedAdapter>(std::move(name), std::move(verbs));
}

std::vector<std::string> names(const std::vector<vok_tools::ActionDescriptor>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.name);
  return out;
}

std::string serving(const Registry& r, std::string_view action) {
  auto a = r.adapter_for(action);
  return a ? a->name() : "<none>";
}

TEST(Registry, ListsActionsAdapterByAdapterInRegistryOrder) {
  auto r = Registry().with(adapter("files", {"write", "read"})).with(adapter("web", {"search"}));
  EXPECT_EQ(names(r.actions()),
            (std::vector<std::string>{"files.write", "files.read", "web.search"}));
  EXPECT_TRUE(Registry().actions().empty());
}

TEST(Registry, FindsTheServingAdapterByTheTextBeforeTheFirstDot) {
  Registry r;
  r.register_adapter(adapter("files", {"read"}));
  r.register_adapter(adapter("files2", {"read"}));
  // With an empty-named adapter present, "" and ".read" have something to find: the text before
  // their first dot is empty.
  r.register_adapter(adapter("", {}));
  struct Case {
    std::string_view action;
    std::string adapter;
  };
  // The name is compared whole and by case. "files2.read" is not taken by "files", although that
  // is registered earlier and is a prefix; "files.any.thing" is cut at its first dot; "files" has
  // no dot, so all of it is the name.
  for (const Case& c : std::vector<Case>{{"files2.read", "files2"},
                                         {"files.read", "files"},
                                         {"files", "files"},
                                         {"files.any.thing", "files"},
                                         {"Files.read", "<none>"},
                                         {"file.read", "<none>"},
                                         {"", ""},
                                         {".read", ""}}) {
    EXPECT_EQ(serving(r, c.action), c.adapter) << c.action;
  }
}

TEST(Registry, FirstRegisteredWinsForDuplicateNames) {
  auto first = adapter("files", {"read"});
  auto second = adapter("files", {"read", "write"});
  auto r = Registry().with(first).with(second);
  EXPECT_EQ(r.adapter_for("files.write"), first);  // names only; the offer is not checked
  auto d = r.descriptor("files.read");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->summary, "does read");
  EXPECT_EQ(r.descriptor("files.write")->name, "files.write");  // from the second adapter
  EXPECT_FALSE(r.descriptor("files.Read"));
  // An adapter's name alone is no action name here, whereas adapter_for accepts it.
  EXPECT_FALSE(r.descriptor("files"));
}

// An adapter with many actions: a fixed shared list, or (`fresh`) a new list on every call
// whose actions can change between calls.
class Many : public Adapter {
 public:
  Many(std::string name, int count, bool fresh) : name_(std::move(name)), fresh_(fresh) {
    set(count);
  }
  // Builds a whole new list and swaps the pointer, so a list handed out earlier stays as it was.
  // The result has count + 1 entries because of the repeat at the end.
  void set(int count) {
    std::vector<vok_tools::ActionDescriptor> list;
    for (int i = 0; i < count; ++i)
      list.push_back(vok_tools::ActionDescriptor::create(name_ + ".a" + std::to_string(i),
                                                         "action " + std::to_string(i),
                                                         vok_core::RiskTier::Read));
    // Repeats the first name at the far end with another summary. A lookup in which the last entry
    // won would answer "a repeat" instead of "action 0".
    list.push_back(
        vok_tools::ActionDescriptor::create(name_ + ".a0", "a repeat", vok_core::RiskTier::Read));
    list_ = std::make_shared<const std::vector<vok_tools::ActionDescriptor>>(std::move(list));
  }
  std::string name() override { return name_; }
  std::vector<vok_tools::ActionDescriptor> actions() override { return *list_; }
  // In fresh mode each call copies the list into a new object, so two calls never return the same
  // pointer while both lists are alive. Otherwise the pointer stays the same until set() runs.
  vok_tools::ActionList action_list() override {
    return fresh_ ? std::make_shared<const std::vector<vok_tools::ActionDescriptor>>(*list_)
                  : list_;
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, Value, const RunCtx&,
                                                 const Cancel&) override {
    return vok_tools::ActionOutput(Value());
  }

 private:
  std::string name_;
  bool fresh_;
  vok_tools::ActionList list_;
};

TEST(Registry, LongListsAreLookedUpByNameAsTheyAreNow) {
  for (const bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "a new list per call" : "one fixed list");
    auto many = std::make_shared<Many>("big", 2000, fresh);
    const auto r = Registry().with(adapter("small", {"read"})).with(many);
    for (int round = 0; round < 3; ++round) {  // the first sightings, then the index
      EXPECT_EQ(r.descriptor("big.a1999")->summary, "action 1999");
      EXPECT_EQ(r.descriptor("big.a0")->summary, "action 0");  // the first of equal names
      EXPECT_EQ(r.descriptor("small.read")->summary, "does read");
      // With 2000 actions the numbers end at 1999, so this is the first name past the end.
      EXPECT_FALSE(r.descriptor("big.a2000"));
      EXPECT_FALSE(r.descriptor("big.A1"));
    }
    // The adapter's actions now: a list made anew is looked up anew.
    many->set(50);
    // The names now run from a0 to a49. The registry was built before the change and is not told
    // of it, yet a name it found three times must be gone in both modes.
    EXPECT_FALSE(r.descriptor("big.a1999"));
    EXPECT_EQ(r.descriptor("big.a49")->summary, "action 49");
  }
}

TEST(Registry, RunsThroughTheServingAdapterOrAnswersUnknownAction) {
  auto files = adapter("files", {"read"});
  auto r = Registry().with(files);
  MapBlobs blobs;
  RunCtx ctx(blobs);
  auto out = r.run("files.read", Value{{"path", "a.txt"}}, ctx, Cancel::never());
  ASSERT_TRUE(out);
  // The adapter receives the full action name, not just the verb "read".
  EXPECT_EQ(out->output->dump(), R"({"action":"files.read","input":{"path":"a.txt"}})");

  auto missing = r.run("web.search", Value::object(), ctx, Cancel::never());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unknown action: web.search");
  // Still one run: the unknown action did not reach the only adapter.
  EXPECT_EQ(files->runs(), 1);
}

// The filter sees full action names. An adapter that keeps all its actions stays the same object,
// one that keeps some is wrapped in a Filtered, and one left with none is dropped.
TEST(Registry, FilteredKeepsWrapsOrDropsEachAdapter) {
  auto files = adapter("files", {"read", "write", "delete"});
  auto web = adapter("web", {"search", "fetch"});
  auto empty = adapter("idle", {});
  auto agents = adapter("agents", {"delegate"});
  auto r = Registry().with(files).with(web).with(empty).with(agents);

  auto everything = r.filtered([](std::string_view) { return true; });
  ASSERT_EQ(everything.adapters().size(), 3u);  // the adapter without actions is dropped
  EXPECT_EQ(everything.adapters()[0], files);   // unwrapped
  EXPECT_EQ(everything.adapters()[1], web);
  EXPECT_EQ(everything.adapters()[2], agents);

  // "files" keeps two of three actions and is wrapped, "web" keeps both and stays itself, and
  // "agents" loses its only one, which leaves two adapters.
  auto some = r.filtered(
      [](std::string_view a) { return a != "files.delete" && !a.starts_with("agents"); });
  ASSERT_EQ(some.adapters().size(), 2u);
  auto view = std::dynamic_pointer_cast<Filtered>(some.adapters()[0]);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->inner(), files);
  EXPECT_EQ(view->allowed(), (std::vector<std::string>{"files.read", "files.write"}));
  EXPECT_EQ(some.adapters()[1], web);
  EXPECT_EQ(names(some.actions()),
            (std::vector<std::string>{"files.read", "files.write", "web.search", "web.fetch"}));

  EXPECT_TRUE(r.filtered([](std::string_view) { return false; }).adapters().empty());
}

TEST(Filtered, HidesActionsOutsideItsSnapshot) {
  auto files = adapter("files", {"read", "write", "delete"});
  auto r = Registry().with(files).filtered([](std::string_view a) { return a != "files.delete"; });
  const auto& view = r.adapters().at(0);
  MapBlobs blobs;
  RunCtx ctx(blobs);

  // The view is called directly, without the registry's lookup, so the refusal is its own and the
  // inner adapter's count stays 0.
  auto hidden = view->run("files.delete", Value::object(), ctx, Cancel::never());
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), AdapterError(AdapterError::UnknownAction{"files.delete"}));
  EXPECT_EQ(files->runs(), 0);
  EXPECT_TRUE(view->run("files.read", Value::object(), ctx, Cancel::never()));
  EXPECT_EQ(files->runs(), 1);

  // Added later: never shown. Dropped later: gone.
  files->set_verbs({"write", "delete", "rename"});
  // The snapshot holds read and write, and the adapter now offers write, delete and rename; only
  // write is in both. The filter would accept "files.rename", but it is not asked again.
  EXPECT_EQ(names(view->actions()), (std::vector<std::string>{"files.write"}));
  EXPECT_EQ(view->name(), "files");
}

TEST(Filtered, ForwardsHealthButNeverContinuedOrSummary) {
  auto files = adapter("files", {"read", "write"});
  files->set_summary("read and write project files");
  files->set_continued({"task 1 still under way"});
  files->set_health({.detail = "server stopped", .ok = false});
  // The inner summary speaks of writing too, which this view does not offer.
  Filtered view({"files.read"}, files);
  EXPECT_EQ(view.health(Cancel::never()), (vok_tools::AdapterHealth{"server stopped", false}));
  std::vector<std::string> work = {"w1"};
  EXPECT_TRUE(view.continued(work).empty());
  EXPECT_EQ(view.summary(), std::nullopt);
  EXPECT_EQ(files->summary(), "read and write project files");
}

// Overrides just the operations an adapter must supply, so that health, continued and summary
// answer from the base class.
class Bare : public Adapter {
 public:
  std::string name() override { return "bare"; }
  std::vector<vok_tools::ActionDescriptor> actions() override { return {}; }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, Value, const RunCtx&,
                                                 const Cancel&) override {
    return std::unexpected(AdapterError::UnknownAction{std::string(action)});
  }
};

TEST(Adapter, OwnAnswersOfTheOptionalOperations) {
  Bare bare;
  EXPECT_EQ(bare.health(Cancel::never()), (vok_tools::AdapterHealth{.detail = "", .ok = true}));
  std::vector<std::string> work = {"w1"};
  EXPECT_TRUE(bare.continued(work).empty());
  EXPECT_EQ(bare.summary(), std::nullopt);
}

}  // namespace
