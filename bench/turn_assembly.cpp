// Turn assembly up to the first model call, on a large project: a workspace of 10,000 files
// in nested folders with AGENTS.md at the root and in several sub-folders, 200 skills (150
// in the project's .agents/skills, 50 in the store's skills folder), 50 rule sets bound to
// the project, 500 active project memories and an engine of 300 actions over 12 tools.
//
// One benchmark per runtime step that a turn's wiring calls (memory, rule book, instruction
// block, rule selection, skills, the capability index and action matching, the first step's
// preview) and BM_Assembly_Total, all of them in the order a turn runs them. Target for the
// total: at most 20 ms. The fixture is built once per process, outside the timed loops; run
// with TMPDIR=/dev/shm so the store and the workspace live in memory.
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "vok_core/json/value.hpp"
#include "vok_core/memory.hpp"
#include "vok_core/project.hpp"
#include "vok_core/research.hpp"
#include "vok_core/rules/binding.hpp"
#include "vok_core/rules/rule_set.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_runtime/catalog/index.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/harness/report.hpp"
#include "vok_runtime/memory/memory_tool.hpp"
#include "vok_runtime/memory/recall.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_runtime/rules/instructions.hpp"
#include "vok_runtime/rules/rule_book.hpp"
#include "vok_runtime/rules/rules_tool.hpp"
#include "vok_runtime/rules/selection.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_runtime/skills/catalog.hpp"
#include "vok_runtime/skills/tool.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_sdk/builder.hpp"
#include "vok_sdk/preview.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/store.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/adapter.hpp"
#include "vok_tools/registry.hpp"

namespace {

namespace fs = std::filesystem;
using vok_core::RiskTier;
using vok_core::json::Value;
using vok_runtime::harness::Harness;
using vok_runtime::rules::RuleSelection;
using vok_tools::ActionDescriptor;

constexpr int kTopFolders = 20;
constexpr int kMidFolders = 10;
constexpr int kFilesPerFolder = 50;  // 20 × 10 × 50 = 10,000 files
// BM_Skills_Catalog expects discovery to return exactly the sum of these two counts, 150 + 50 =
// 200, so both can be changed here without touching the check.
constexpr int kProjectSkills = 150;
constexpr int kStoreSkills = 50;
constexpr int kRuleSets = 50;
constexpr int kRulesPerSet = 10;
constexpr int kMemories = 500;
constexpr int kAdapters = 12;
constexpr int kActionsPerAdapter = 25;  // 300 actions

// The person's request of the turn: words that the memories, rules, sections, skills and
// action summaries below share in part.
constexpr std::string_view kQuery =
    "Fix the invoice export so the billing report totals match the ledger, write the csv "
    "with the new column order and update the parser tests";

// Words the fixture's texts are made of; the first ones are the request's.
constexpr std::array<std::string_view, 48> kWords = {
    "invoice", "export",  "billing", "report",   "totals",     "ledger",    "csv",       "column",
    "parser",  "tests",   "deploy",  "database", "schema",     "migration", "cache",     "network",
    "retry",   "timeout", "logging", "metrics",  "release",    "branch",    "review",    "security",
    "secrets", "config",  "build",   "docker",   "lint",       "format",    "frontend",  "backend",
    "queue",   "worker",  "email",   "upload",   "download",   "image",     "thumbnail", "search",
    "index",   "account", "session", "login",    "permission", "audit",     "archive",   "backup"};

// Deterministic word picks.
struct Words {
  // The seed, advanced by each pick. Equal seeds give equal word sequences, which is why the
  // fixture derives its seeds from loop indexes instead of a clock or a random device.
  std::uint64_t state;
  std::string_view next() {
    // A linear congruential step. The unsigned arithmetic wraps modulo 2^64 by definition, and the
    // added constant is not zero, so a seed of 0 works as well as any other.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The pick uses the high bits because the low bits of such a generator repeat after short
    // periods. From state 0 the first step leaves 167951807 after the shift, and 167951807 % 48 =
    // 47 picks "backup". Since the list's size is the modulus, adding or removing a word changes
    // nearly every generated text.
    return kWords[(state >> 33) % kWords.size()];
  }
  // Joins n picks with single spaces, with none at the ends. The picks are independent, so a word
  // may occur twice in a phrase, and n = 0 gives an empty string.
  std::string phrase(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ' ';
      out += next();
    }
    return out;
  }
};

// Creates the missing parent folders first, because an ofstream does not create them. An existing
// file is replaced, and binary mode keeps the newlines as written.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A tool of 25 actions with summaries; its health answers at once.
class BenchTool final : public vok_tools::Adapter {
 public:
  // The word seed is index + 1, so each tool draws its own sequence. The actions are built in a
  // local vector and frozen behind a pointer to const at the end, so later calls can hand out the
  // list without rebuilding it.
  explicit BenchTool(int index) : name_(fmt::format("tool{:02}", index)) {
    Words words{static_cast<std::uint64_t>(index) + 1};
    std::vector<ActionDescriptor> actions;
    for (int i = 0; i < kActionsPerAdapter; ++i) {
      // The test for 5 comes before the one for 3, so 0 and 15, multiples of both, become Mutate.
      // Of the 25 actions 5 are Mutate (0, 5, 10, 15, 20), 7 are Observe (3, 6, 9, 12, 18, 21, 24)
      // and the other 13 are Read.
      const auto risk = i % 5 == 0   ? RiskTier::Mutate
                        : i % 3 == 0 ? RiskTier::Observe
                                     : RiskTier::Read;
      // The trailing i keeps the names distinct within a tool even when the same word is drawn
      // twice, and the tool's name as prefix keeps them distinct across tools.
      auto d = ActionDescriptor::create(
          fmt::format("{}.{}_{}", name_, words.next(), i),
          fmt::format("{} the {} of a project", words.phrase(3), words.phrase(2)), risk);
      d.input_schema =
          Value{{"type", "object"},
                {"properties", {{"path", {{"type", "string"}}}, {"limit", {{"type", "integer"}}}}},
                {"required", Value::array({"path"})}};
      actions.push_back(std::move(d));
    }
    actions_ = std::make_shared<const std::vector<ActionDescriptor>>(std::move(actions));
  }
  std::string name() override { return name_; }
  // Copies all 25 descriptors on each call, while action_list() only copies a shared pointer to
  // the same vector.
  std::vector<ActionDescriptor> actions() override { return *actions_; }
  vok_tools::ActionList action_list() override { return actions_; }
  std::optional<std::string> summary() override { return "bench tool " + name_; }
  // Ignores the action name, the arguments and the cancel token: every call succeeds with an empty
  // object.
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, Value, const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken&) override {
    return vok_tools::ActionOutput(Value::object());
  }

 private:
  std::string name_;
  vok_tools::ActionList actions_;  // a fixed list, handed out shared as MCP tools do
};

// Builds sections of one "##" heading and six bullet lines from the fixture's words, so they
// overlap with the request in part. The seed is widened to 64 bits before the multiplication, and
// the same arguments give the same file.
std::string agents_md(int sections, int seed) {
  Words words{static_cast<std::uint64_t>(seed) * 7919};
  std::string text = "Project notes for agents working here.\n\n";
  for (int s = 0; s < sections; ++s) {
    text += fmt::format("## {} {}\n\n", words.next(), words.next());
    for (int line = 0; line < 6; ++line)
      text += fmt::format("- When you touch the {} keep the {} in step.\n", words.phrase(2),
                          words.phrase(3));
    // Sections 0, 5, 10 and so on carry a fenced block, five of them in the 24 sections of the
    // root file. The "#" line inside makes a reader that looks for headings keep track of fences,
    // or it would cut the section in two.
    if (s % 5 == 0) text += "```\n# not a heading inside a fence\nmake test\n```\n";
    text += '\n';
  }
  return text;
}

// Front matter with name and description, then a body of 40 numbered lines. The caller passes the
// folder's name, so folder and front matter agree. Seed 0, used for the first project skill, is
// valid because Words leaves state 0 at its first step.
std::string skill_md(std::string_view name, int seed) {
  Words words{static_cast<std::uint64_t>(seed) * 104729};
  std::string text = fmt::format(
      "---\nname: {}\ndescription: How to handle {} work: {} with the {} conventions of this "
      "team.\n---\n\n# {}\n\n",
      name, words.phrase(2), words.phrase(4), words.next(), name);
  for (int line = 0; line < 40; ++line)
    text += fmt::format("{}. Check the {} before the {}.\n", line + 1, words.phrase(2),
                        words.phrase(2));
  return text;
}

// The store root, the project with its workspace, skills, rules and memories, the engine.
struct Fixture {
  // Members are initialised in the order declared here, whatever the order of the constructor's
  // list: the store opens below dir and the engine takes the store, so these must keep their
  // places.
  vok_test::TempDir dir;
  std::shared_ptr<vok_store::Store> store;
  std::string project;
  fs::path workspace;
  vok_runtime::engine::Engine engine;
  vok_runtime::profile::AgentProfile profile = vok_runtime::profile::AgentProfile::defaults();
  std::vector<std::string> instruction_names{
      std::string(vok_runtime::rules::kDefaultInstructionFile)};
  std::vector<std::string> allowed_skills{"*"};
  // Built with an empty queue of completions and no delay. That is enough because the previews
  // stop before the model call.
  std::shared_ptr<vok_model::Provider> model;

  // The order of the body matters: the project's id is needed to find its workspace, files() and
  // skills() write below that workspace, and rules() and memories() attach their records to the
  // id.
  Fixture()
      : store(std::make_shared<vok_store::Store>(VOK_MUST(vok_store::Store::open(dir / "store")))),
        engine(vok_runtime::engine::Engine::create(store, tools())),
        model(std::make_shared<vok_model::mock::MockProvider>(std::deque<vok_model::Completion>{},
                                                              std::chrono::milliseconds(0))) {
    project = VOK_MUST(vok_runtime::workspace::create_project(*store, "Ledger", "billing exports"))
                  .id.str();
    workspace = VOK_MUST(vok_runtime::workspace::workspace_dir(*store, project));
    files();
    skills();
    rules();
    memories();
    profile.core_actions = {"tool00.invoice_0"};  // may name no action: then none is loaded
  }

  // Static because the constructor's initialiser list calls it for the engine, when most members
  // do not exist yet. It registers tool00 to tool11.
  static vok_tools::Registry tools() {
    vok_tools::Registry registry;
    for (int a = 0; a < kAdapters; ++a) registry.register_adapter(std::make_shared<BenchTool>(a));
    return registry;
  }

  // Only the disk changes, so the method is const. The loops make 200 folders of 50 small files;
  // everything written after them comes on top of the 10,000.
  void files() const {
    for (int t = 0; t < kTopFolders; ++t) {
      for (int m = 0; m < kMidFolders; ++m) {
        const fs::path folder = workspace / fmt::format("src{:02}", t) / fmt::format("mod{:02}", m);
        fs::create_directories(folder);
        for (int f = 0; f < kFilesPerFolder; ++f)
          write_file(folder / fmt::format("file{:03}.cpp", f), fmt::format("// file {}\n", f));
      }
    }
    write_file(workspace / "AGENTS.md", agents_md(24, 1));
    // The seven nested files share one seed and so have equal text; only their places differ. One
    // lies deeper than the generated tree, one in a dependency folder and one in a dot folder, so
    // a walk meets each of these cases.
    for (const auto* nested :
         {"src03/AGENTS.md", "src07/mod04/AGENTS.md", "src11/AGENTS.md", "src15/mod09/AGENTS.md",
          "src02/mod01/deep/AGENTS.md", "node_modules/pkg/AGENTS.md", ".github/AGENTS.md"})
      write_file(workspace / nested, agents_md(4, 2));
    for (int i = 0; i < 40; ++i)
      write_file(workspace / "node_modules" / fmt::format("dep{:02}", i) / "index.js", "x\n");
  }

  // The two places use different name prefixes, so no skill of one can share a name with a skill
  // of the other and the expected 200 stay distinct. The store's seeds start at 1000, beyond the
  // project's 0 to 149, which keeps the texts apart too.
  void skills() const {
    for (int i = 0; i < kProjectSkills; ++i) {
      const auto name = fmt::format("skill-{:03}", i);
      write_file(workspace / ".agents" / "skills" / name / "SKILL.md", skill_md(name, i));
    }
    for (int i = 0; i < kStoreSkills; ++i) {
      const auto name = fmt::format("team-{:02}", i);
      write_file(store->root() / "skills" / name / "SKILL.md", skill_md(name, 1000 + i));
    }
  }

  // Stores each set before binding it, since the binding refers to the set by name. Every binding
  // has the project's scope, the same scope the benchmarks resolve, so all 50 sets should come
  // back. Each set has its own seed, so changing the number of sets leaves the texts of the others
  // as they were.
  void rules() const {
    const vok_runtime::rules::RuleBook book(store);
    for (int s = 0; s < kRuleSets; ++s) {
      Words words{static_cast<std::uint64_t>(s) * 31 + 5};
      vok_core::rules::RuleSet set{.name = fmt::format("set-{:02}", s),
                                   .version = 0,
                                   .description = "rules for " + words.phrase(2),
                                   .rules = {}};
      for (int r = 0; r < kRulesPerSet; ++r) {
        // Only the first rule of sets 0, 10, 20, 30 and 40 is marked always, 5 of the 500 rules.
        // The others carry two drawn tags, which may be the same word twice.
        set.rules.push_back(vok_core::rules::Rule{
            .id = fmt::format("r{}", r),
            .text = fmt::format("Keep the {} and the {} consistent before any {}.", words.phrase(2),
                                words.phrase(2), words.next()),
            .tags = {std::string(words.next()), std::string(words.next())},
            .always = s % 10 == 0 && r == 0});
      }
      VOK_MUST(book.put(set));
      VOK_MUST(book.bind(
          vok_core::rules::RuleBinding{.ruleset = set.name,
                                       .version = std::nullopt,
                                       .scope = vok_core::rules::RuleScope::project(project)}));
    }
  }

  void memories() const {
    // The session "chat" is stored first because each memory below names it as its source.
    // BM_Preview_FirstStep and BM_Assembly_Total give their harness the same chat name.
    VOK_MUST(store->sessions().put("chat", project, Value::object()));
    const vok_core::memory::MemorySource person{
        vok_core::memory::PersonSource{vok_core::SessionId(std::string("chat"))}};
    for (int i = 0; i < kMemories; ++i) {
      Words words{static_cast<std::uint64_t>(i) * 17 + 3};
      // The index makes every topic distinct even when the drawn words repeat, so the 500 records
      // never share a topic.
      const auto topic = fmt::format("note {} on {}", i, words.phrase(2));
      const auto body = fmt::format("Always {} the {} when the {} changes; see {}.", words.next(),
                                    words.phrase(2), words.phrase(2), words.next());
      VOK_MUST(store->memories().record(project, topic, body, person, std::nullopt));
    }
  }

  // The callable captures this, so it must not outlive the fixture; the static in fixture() lives
  // until the process ends. Its spelled-out return type keeps a failed recall apart from one that
  // found nothing.
  vok_runtime::harness::MemoryRecall recall() const {
    return [this](std::string_view query,
                  std::uint32_t budget) -> vok_runtime::Result<std::optional<std::string>> {
      return VOK_TRY(vok_runtime::memory::recall(*store, project, query, budget));
    };
  }
};

// Built by the first call and shared by all benchmarks. Each of them calls it before its loop, so
// the build is never timed, even when a filter runs only one. What one benchmark writes to the
// store is there for those after it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Both previews take this function as their digest callback, so the argument 6 is set in one place
// for the single step and the total.
std::string state_digest(const vok_core::research::ResearchState& state) {
  return state.digest(6);
}

// ---- the steps, one by one ----

void BM_Memory_OfferedRecall(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // The same question that decides in BM_Assembly_Total whether the memory tool is registered.
    // The recall below then produces the text itself, so the figure is the sum of both.
    auto offered = VOK_MUST(vok_runtime::memory::offered(*f.store, f.project, kQuery));
    auto block = VOK_MUST(vok_runtime::memory::recall(*f.store, f.project, kQuery, 32000));
    // Makes the compiler treat the result as used. Without it, work whose result nobody reads
    // could be removed from the loop.
    benchmark::DoNotOptimize(offered);
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_Memory_OfferedRecall)->Unit(benchmark::kMillisecond);

void BM_Rules_Resolve(benchmark::State& state) {
  auto& f = fixture();
  // The book and the scopes are made before the loop, so only resolve() is timed.
  const vok_runtime::rules::RuleBook book(f.store);
  const std::array scopes{vok_core::rules::RuleScope::project(f.project)};
  for (auto _ : state) {
    auto sets = VOK_MUST(book.resolve(scopes));
    // Turns the run into a reported error instead of a time, so a fixture with missing sets cannot
    // pass for a fast one. The other benchmarks use their checks the same way.
    if (sets.size() != kRuleSets) state.SkipWithError("not every rule set resolved");
    benchmark::DoNotOptimize(sets);
  }
}
BENCHMARK(BM_Rules_Resolve)->Unit(benchmark::kMillisecond);

void BM_Rules_ProjectInstructions(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto block = vok_runtime::rules::project_instructions(f.workspace, f.instruction_names, kQuery,
                                                          vok_runtime::rules::kInstructionShare);
    // The fixture has written AGENTS.md files into the workspace, so an empty result means the
    // step found nothing to work on and its time would say little.
    if (!block) state.SkipWithError("no instruction block");
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_Rules_ProjectInstructions)->Unit(benchmark::kMillisecond);

void BM_Rules_Select(benchmark::State& state) {
  auto& f = fixture();
  const std::array scopes{vok_core::rules::RuleScope::project(f.project)};
  // Resolved once before the loop, which leaves BM_Rules_Resolve's work out of this figure.
  const auto sets = VOK_MUST(vok_runtime::rules::RuleBook(f.store).resolve(scopes));
  for (auto _ : state) {
    auto selection = vok_runtime::rules::select(sets, kQuery, vok_runtime::rules::kRuleShare);
    benchmark::DoNotOptimize(selection);
  }
}
BENCHMARK(BM_Rules_Select)->Unit(benchmark::kMillisecond);

void BM_Skills_Catalog(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    const auto found =
        vok_runtime::skills::discover(vok_runtime::skills::dirs(f.engine, f.project));
    const auto permitted = vok_runtime::skills::allowed(found.skills, f.allowed_skills);
    // The budget argument 600 is also used in skills_text() and BM_Assembly_Total. Change all
    // three together, or the figures no longer describe the same catalog.
    auto shown = vok_runtime::skills::catalog(permitted, 600, found.held_back);
    // Compares the skills found, not those left by the allow list, so the check does not depend on
    // allowed_skills.
    if (found.skills.size() != kProjectSkills + kStoreSkills) state.SkipWithError("skills missing");
    benchmark::DoNotOptimize(shown);
  }
}
BENCHMARK(BM_Skills_Catalog)->Unit(benchmark::kMillisecond);

void BM_Catalog_IndexAndMatching(benchmark::State& state) {
  auto& f = fixture();
  // A reference to the engine's own registry: no copy is made and nothing is added, so each
  // iteration sees the same 300 actions.
  const auto& registry = f.engine.registry();
  for (auto _ : state) {
    auto index = vok_runtime::catalog::capability_index(registry);
    auto matched = vok_runtime::catalog::matching_actions(registry, kQuery, 2);
    benchmark::DoNotOptimize(index);
    benchmark::DoNotOptimize(matched);
  }
}
BENCHMARK(BM_Catalog_IndexAndMatching)->Unit(benchmark::kMillisecond);

// The standing guidance of the turn as the facade gives it to the harness.
RuleSelection guidance(const Fixture& f) {
  const std::array scopes{vok_core::rules::RuleScope::project(f.project)};
  const auto sets = VOK_MUST(vok_runtime::rules::RuleBook(f.store).resolve(scopes));
  // Rules are selected first and the project's instruction block is added to the result. Without a
  // block the selection stays as it is. Unlike BM_Assembly_Total, this returns a selection even
  // when there are neither sets nor a block.
  auto selection = vok_runtime::rules::select(sets, kQuery, vok_runtime::rules::kRuleShare);
  if (auto block = vok_runtime::rules::project_instructions(
          f.workspace, f.instruction_names, kQuery, vok_runtime::rules::kInstructionShare))
    selection = std::move(selection).with_project(*block);
  return selection;
}

// Runs the steps of BM_Skills_Catalog and keeps only the text. When the catalog shows nothing, the
// harness gets no skills text rather than an empty one.
std::optional<std::string> skills_text(const Fixture& f) {
  const auto found = vok_runtime::skills::discover(vok_runtime::skills::dirs(f.engine, f.project));
  auto shown = vok_runtime::skills::catalog(
      vok_runtime::skills::allowed(found.skills, f.allowed_skills), 600, found.held_back);
  if (!shown) return std::nullopt;
  return shown->text;
}

void BM_Preview_FirstStep(benchmark::State& state) {
  auto& f = fixture();
  // Guidance and skills text are computed here, before the loop, so the figure covers only the
  // preview. It also runs on the plain engine and profile, without the memory, rules and skills
  // tools that BM_Assembly_Total adds.
  const Harness harness(vok_runtime::router::ModelRouter(f.model),
                        {.chat = "chat", .rules = guidance(f), .skills = skills_text(f)});
  const auto recall = f.recall();
  for (auto _ : state) {
    auto report = vok_runtime::harness::preview_context(
        harness, f.engine, f.profile, vok_core::ProjectId(f.project), kQuery, recall, state_digest);
    if (!report) state.SkipWithError("the preview failed");
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_Preview_FirstStep)->Unit(benchmark::kMillisecond);

// ---- the whole assembly ----

// Every step above in the order a turn runs them, with the tools the steps add (memory,
// rules, skills) in engine views: the runtime's share of the assembly, without the facade.
void BM_Assembly_Total(benchmark::State& state) {
  auto& f = fixture();
  const auto recall = f.recall();
  const std::array scopes{vok_core::rules::RuleScope::project(f.project)};
  for (auto _ : state) {
    // Rules and project memory.
    vok_tools::Registry registry = f.engine.registry();
    // The registry is a copy of the engine's. Registering into the fixture's own would leave the
    // tools there for the next iteration and for other benchmarks.
    if (VOK_MUST(vok_runtime::memory::offered(*f.store, f.project, kQuery)))
      registry.register_adapter(
          std::make_shared<vok_runtime::memory::MemoryTool>(f.project, f.store));
    auto sets = VOK_MUST(vok_runtime::rules::RuleBook(f.store).resolve(scopes));
    auto block = vok_runtime::rules::project_instructions(f.workspace, f.instruction_names, kQuery,
                                                          vok_runtime::rules::kInstructionShare);
    std::optional<RuleSelection> selection;
    // Four cases: with sets and a block the selection holds both; with sets alone, only the rules;
    // with a block alone, an otherwise empty selection carries it; with neither, selection stays
    // unset. The rules tool is added only when there are sets.
    if (!sets.empty()) {
      selection = vok_runtime::rules::select(sets, kQuery, vok_runtime::rules::kRuleShare);
      if (block) selection = std::move(*selection).with_project(*block);
      // The move comes last because select() above still reads the sets.
      registry.register_adapter(std::make_shared<vok_runtime::rules::RulesTool>(std::move(sets)));
    } else if (block) {
      selection = RuleSelection{}.with_project(*block);
    }
    auto engine = f.engine.scoped(std::move(registry));

    // Skills.
    const auto found = vok_runtime::skills::discover(vok_runtime::skills::dirs(engine, f.project));
    // Not const, since the list is moved into the skills tool below once the catalog text has been
    // made from it.
    auto permitted = vok_runtime::skills::allowed(found.skills, f.allowed_skills);
    auto shown = vok_runtime::skills::catalog(permitted, 600, found.held_back);
    std::optional<std::string> catalog_text;
    // A copy for this iteration: the block below appends to it, and on the fixture's profile those
    // entries would pile up from one iteration to the next.
    auto profile = f.profile;
    if (shown) {
      catalog_text = std::move(shown->text);
      // A second view on top of the first: it starts from a copy of the current engine's registry,
      // so the memory and rules tools added above are kept.
      engine = engine.scoped(
          vok_tools::Registry(engine.registry())
              .with(std::make_shared<vok_runtime::skills::SkillsTool>(std::move(permitted))));
      profile.distillers.push(vok_runtime::skills::distiller());
      // The read action belongs to the tool registered just above, so tool, distiller and core
      // action are added together or not at all.
      profile.core_actions.emplace_back(vok_runtime::skills::kReadAction);
    }

    // The first step, without the model call.
    const Harness harness(
        vok_runtime::router::ModelRouter(f.model),
        {.chat = "chat", .rules = std::move(selection), .skills = std::move(catalog_text)});
    // Uses the local engine and profile, not the fixture's; otherwise the tools added above would
    // be missing from the preview. The harness is built inside the loop because it takes this
    // iteration's selection and text by move.
    auto report = vok_runtime::harness::preview_context(
        harness, engine, profile, vok_core::ProjectId(f.project), kQuery, recall, state_digest);
    if (!report) state.SkipWithError("the preview failed");
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_Assembly_Total)->Unit(benchmark::kMillisecond);

// The same through the facade, as a conversation's context view asks for it: the turn's
// wiring (execution project, carry-over, router, rules and memory, past conversations,
// skills, turn tools) and the first step up to the model call.
void BM_Assembly_Facade(benchmark::State& state) {
  auto& f = fixture();
  // Static because the library may call this function several times while it looks for an
  // iteration count. One facade and one conversation serve all calls, so no further sessions are
  // started in the shared store.
  static const vok_sdk::Vok vok = VOK_MUST(vok_sdk::Vok::builder()
                                               .store_root(f.store->root())
                                               .engine(f.engine)
                                               .provider(f.model)
                                               .profile(f.profile)
                                               .build());
  static const vok_runtime::session::Session conversation =
      VOK_MUST(vok.start_session(vok_core::ProjectId(f.project)));
  for (auto _ : state) {
    auto report = vok_sdk::context_preview(vok, conversation, {.message = kQuery});
    if (!report) state.SkipWithError("the preview failed");
    benchmark::DoNotOptimize(report);
  }
}
// Registered last. Benchmarks run in registration order by default, so the session started here is
// not yet in the store while the others are measured.
BENCHMARK(BM_Assembly_Facade)->Unit(benchmark::kMillisecond);

}  // namespace

// Provides main() with the library's flags: --benchmark_filter=BM_Rules, for example, runs just
// the three rule steps, and the fixture is still built on first use.
BENCHMARK_MAIN();
