// Capability acquisition through Sources (the first provider that knows a need answers for
// it) and the capability map.
#include <gtest/gtest.h>

#include "vok_runtime/capability/acquire.hpp"
#include "vok_runtime/capability/capmap.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_runtime::acquire {
namespace {

using vok_os::sync::CancelToken;

// A provider that knows the needs it is given and records which operations it was asked.
class FakeProvider final : public AcquisitionProvider {
 public:
  // The active, offer and asks arguments are canned answers that stay fixed for the provider's
  // life. Passing std::nullopt as the offer models a provider that has nothing to suggest.
  FakeProvider(std::string name, std::vector<std::string> needs, bool active,
               std::optional<std::string> offer, bool asks)
      : name_(std::move(name)),
        needs_(std::move(needs)),
        active_(active),
        offer_(std::move(offer)),
        asks_(asks) {}

  std::string find(std::string_view need, const CancelToken&) override {
    // The entry is logged before the answer is built, as operation and need, such as "find mail".
    // Comparing the whole vector therefore checks the operations, their arguments and their order
    // at once.
    calls.push_back("find " + std::string(need));
    return name_ + " finds " + std::string(need);
  }
  std::string propose(std::string_view need, const CancelToken&) override {
    calls.push_back("propose " + std::string(need));
    return name_ + " proposes " + std::string(need);
  }
  AcquisitionResult acquire(std::string_view need, bool approved, const CancelToken&) override {
    // The approval shows up twice: fmt writes it into the log as true or false, and the result
    // carries it back as its acquired field. A test can thus see that the flag passed through
    // unchanged.
    calls.push_back(fmt::format("acquire {} {}", need, approved));
    return AcquisitionResult{name_ + " acquired " + std::string(need), {}, approved};
  }
  // Neither active() nor knows() leaves an entry in calls, so the expected lists don't depend on
  // how often a provider is consulted while one is being chosen.
  bool active() override { return active_; }
  std::optional<std::string> offer() override {
    calls.push_back("offer");
    return offer_;
  }
  bool knows(std::string_view need) override {
    // The need must equal a listed one exactly, including case. An empty list knows nothing.
    return std::find(needs_.begin(), needs_.end(), need) != needs_.end();
  }
  bool asks_a_person(std::string_view need) override {
    calls.push_back("asks " + std::string(need));
    return asks_;
  }

  // Public so that a test can read the log through the shared_ptr it kept after handing the
  // provider to Sources.
  std::vector<std::string> calls;

 private:
  std::string name_;
  std::vector<std::string> needs_;
  bool active_;
  std::optional<std::string> offer_;
  bool asks_;
};

TEST(Sources, WithoutProvidersNothingMatches) {
  Sources none({});
  EXPECT_FALSE(none.knows("computer"));
  EXPECT_FALSE(none.active());
  EXPECT_FALSE(none.asks_a_person("computer"));
  EXPECT_EQ(none.offer(), std::nullopt);
  EXPECT_EQ(none.find("computer", CancelToken::never()), "nothing matches `computer`.");
  // The need goes into the message as it stands. Its own backticks are not escaped, hence the
  // doubled one before the full stop.
  EXPECT_EQ(none.propose("a `b`", CancelToken::never()), "nothing matches `a `b``.");
  // Approval alone acquires nothing: with no provider to act on it, the result has the usual
  // message, no tools and acquired false.
  const AcquisitionResult r = none.acquire("computer", true, CancelToken::never());
  EXPECT_EQ(r.message, "nothing matches `computer`.");
  EXPECT_TRUE(r.tools.empty());
  EXPECT_FALSE(r.acquired);
}

TEST(Sources, TheFirstProviderThatKnowsTheNeedAnswersAlone) {
  // All three providers are inactive, yet they are still expected to answer, so routing by need
  // does not depend on active(). This one stands first but doesn't know mail, so position alone
  // must not win.
  auto computer = std::make_shared<FakeProvider>("computer", std::vector<std::string>{"screen"},
                                                 false, std::nullopt, true);
  auto first = std::make_shared<FakeProvider>("first", std::vector<std::string>{"mail"}, false,
                                              std::nullopt, true);
  auto second = std::make_shared<FakeProvider>("second", std::vector<std::string>{"mail", "git"},
                                               false, std::nullopt, false);
  Sources sources({computer, first, second});

  EXPECT_TRUE(sources.knows("git"));
  EXPECT_FALSE(sources.knows("fax"));
  EXPECT_EQ(sources.find("mail", CancelToken::never()), "first finds mail");
  EXPECT_EQ(sources.propose("mail", CancelToken::never()), "first proposes mail");
  EXPECT_TRUE(sources.asks_a_person("mail"));
  const AcquisitionResult r = sources.acquire("mail", false, CancelToken::never());
  EXPECT_EQ(r.message, "first acquired mail");
  EXPECT_FALSE(r.acquired);
  // Both computer and first would answer true here. The false can only come from second, the one
  // provider that knows git, which shows that the answers are not combined across providers.
  EXPECT_FALSE(sources.asks_a_person("git"));
  EXPECT_TRUE(sources.acquire("git", true, CancelToken::never()).acquired);
  // A need that nobody knows gives false without asking any provider, so fax appears in none of
  // the logs below.
  EXPECT_FALSE(sources.asks_a_person("fax"));

  EXPECT_TRUE(computer->calls.empty());
  EXPECT_EQ(first->calls, (std::vector<std::string>{"find mail", "propose mail", "asks mail",
                                                    "acquire mail false"}));
  // The log starts with git although second knows mail too: once first had answered for mail,
  // second was not asked as a fallback.
  EXPECT_EQ(second->calls, (std::vector<std::string>{"asks git", "acquire git true"}));
}

// Offers are joined with a newline in list order. An active provider without an offer adds no
// blank line, and an inactive one is left out even though it has text.
TEST(Sources, OfferJoinsTheActiveProvidersThatHaveOne) {
  auto a = std::make_shared<FakeProvider>("a", std::vector<std::string>{}, true,
                                          "Turn the computer on: ask for `computer`.", false);
  auto quiet = std::make_shared<FakeProvider>("quiet", std::vector<std::string>{}, true,
                                              std::nullopt, false);
  auto idle = std::make_shared<FakeProvider>("idle", std::vector<std::string>{}, false,
                                             "never shown", false);
  auto b = std::make_shared<FakeProvider>("b", std::vector<std::string>{}, true,
                                          "Connect mail: ask for `mail`.", false);
  Sources sources({a, quiet, idle, b});
  EXPECT_TRUE(sources.active());
  EXPECT_EQ(sources.offer(),
            "Turn the computer on: ask for `computer`.\nConnect mail: ask for `mail`.");
  // FakeProvider logs "offer" before returning its text, so an empty log means that idle was never
  // asked, not just that its answer was dropped.
  EXPECT_TRUE(idle->calls.empty());

  // One active provider is enough to make the whole active. With no text to join, the offer is
  // std::nullopt and not an empty string.
  Sources only_quiet({quiet, idle});
  EXPECT_TRUE(only_quiet.active());
  EXPECT_EQ(only_quiet.offer(), std::nullopt);
  EXPECT_FALSE(Sources({idle}).active());
}

TEST(AcquisitionResult, WithToolsReplacesTheList) {
  // The smallest adapter that can be created. Only the identity and lifetime of its instances
  // matter here.
  struct Tool final : vok_tools::Adapter {
    std::string name() override { return "t"; }
    std::vector<vok_core::ActionDescriptor> actions() override { return {}; }
    vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, vok_tools::Value,
                                                   const vok_tools::RunCtx&,
                                                   const CancelToken&) override {
      return vok_tools::ActionOutput(vok_tools::Value::object());
    }
  };
  auto old_tool = std::make_shared<Tool>();
  auto new_tool = std::make_shared<Tool>();
  // A weak_ptr watches the old tool without keeping it alive.
  std::weak_ptr<Tool> old_watch = old_tool;
  AcquisitionResult r{"done", {old_tool}, true};
  // Dropping the test's own reference leaves the list in r as the last owner, so the tool's
  // lifetime now shows whether that list still exists.
  old_tool.reset();
  // The result is moved into with_tools and assigned back to the same variable. The message and
  // the acquired flag have to survive the trip, while the old tools are released and not appended
  // to.
  r = std::move(r).with_tools({new_tool});
  EXPECT_TRUE(old_watch.expired());
  ASSERT_EQ(r.tools.size(), 1u);
  EXPECT_EQ(r.tools[0], new_tool);
  EXPECT_EQ(r.message, "done");
  EXPECT_TRUE(r.acquired);
}

TEST(Capmap, DeclaredCapabilitiesWinOverTheMapper) {
  using vok_core::action::Capability;
  int mapped = 0;
  // The lambda captures by reference, so mapped counts the calls made through the const mapper.
  const capability::Mapper mapper = [&](const vok_core::ActionDescriptor& d) {
    ++mapped;
    return std::vector<Capability>{Capability("derived:" + d.name)};
  };
  auto d = vok_core::ActionDescriptor::create("files.read", "Read", vok_core::RiskTier::Read);
  // A freshly created descriptor declares no capabilities, so the mapper is consulted, once, and
  // its answer is returned.
  EXPECT_EQ(capability::capabilities_of(d, mapper),
            (std::vector<Capability>{Capability("derived:files.read")}));
  EXPECT_EQ(mapped, 1);
  EXPECT_TRUE(capability::capabilities_of(d, capability::declared_only()).empty());
  // An empty mapper is allowed and gives the same empty list as declared_only().
  EXPECT_TRUE(capability::capabilities_of(d, {}).empty());

  d.capabilities = {Capability("read files"), Capability("list folders")};
  EXPECT_EQ(capability::capabilities_of(d, mapper), d.capabilities);
  // The count is still 1: declared capabilities are returned without calling the mapper at all,
  // and nothing derived is merged into them.
  EXPECT_EQ(mapped, 1);
}

}  // namespace
}  // namespace vok_runtime::acquire
