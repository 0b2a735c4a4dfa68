// The desktop's prompts and its built-in skill packages: the exact prompt texts, packages the
// engine accepts, and a registration that stops at the first refusal.
#include <gtest/gtest.h>

#include <algorithm>

#include "vok_desktop/skills/skills.hpp"
#include "vok_desktop/voice/prompts.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/registrar.hpp"

namespace {

using namespace vok_desktop;

// Pins down the exact wording and package data the desktop ships, so an accidental edit shows up
// as a failed comparison. The prompt test compares against the runtime's stock prompts and against
// literal text. The skill tests first check each package on its own, then pass the same packages
// through real engines to see how registration ends. Each test builds its own data, so they share
// no state and can run in any order.
TEST(Prompts, TheDesktopTextsOverTheStockPlanner) {
  const auto p = voice::prompts();
  const auto stock = vok_runtime::profile::Prompts::defaults();
  EXPECT_EQ(p.planner, stock.planner);
  EXPECT_EQ(p.system.size(), 3387u);
  EXPECT_EQ(std::count(p.system.begin(), p.system.end(), '\n'), 19);
  EXPECT_TRUE(p.system.starts_with("You are VOK, an assistant that gets work done"));
  EXPECT_TRUE(p.system.ends_with("Skip it when there is none."));
  EXPECT_NE(p.system.find("\n\nHow to work:\n- Decide"), std::string::npos);
  EXPECT_NE(p.system.find("\n\nHow to reply:\n- Write"), std::string::npos);
  EXPECT_EQ(p.reviewer,
            "You are reviewing a draft answer that failed a check. Revise it so each fact rests "
            "on what the tools returned, and say plainly what is not known. Keep plain language "
            "for a busy person: no reference ids, no labels such as Finding or Hypothesis. "
            "Output only the revised answer.");
  EXPECT_EQ(p.synthesize,
            "Stop using tools now. Give the person your best answer from what you found, in "
            "plain words. Say briefly what you could not finish. No reference ids or labels.");
}

TEST(Skills, FourValidPackagesInOrder) {
  const auto packages = skills::packages();
  ASSERT_EQ(packages.size(), 4u);
  // Order is part of the check: entry i is compared with package i, so swapping two packages fails
  // even if both are valid.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"vok.content-operations", "Content operations"},
      {"vok.marketing-sales", "Marketing and sales"},
      {"vok.business-operations", "Business operations"},
      {"vok.software-delivery", "Software delivery"}};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& p = packages[i];
    EXPECT_EQ(p.id, expected[i].first);
    EXPECT_EQ(p.name, expected[i].second);
    EXPECT_EQ(p.publisher, "VOK");
    EXPECT_EQ(p.version, "0.1.0-preview.1");
    ASSERT_EQ(p.skills.size(), 1u);
    // Ties the skill's name to its package id: the skill "software-delivery" must sit in the
    // package "vok.software-delivery".
    EXPECT_EQ("vok." + p.skills[0].name, p.id);
    const std::string& skill = p.skills[0].files.at("SKILL.md");
    EXPECT_TRUE(skill.starts_with("---\nname: " + p.skills[0].name + "\ndescription: \"")) << p.id;
    // The skill text carries its own version, 0.1.0-draft, apart from the package's
    // 0.1.0-preview.1. The match also needs the closing "---" to be followed directly by a
    // heading.
    EXPECT_NE(skill.find("metadata:\n  author: VOK\n  version: 0.1.0-draft\n---\n# "),
              std::string::npos);
    // The streamed part runs only when the check fails, so error() is not reached for a valid
    // package.
    EXPECT_TRUE(p.validate().has_value()) << p.id << ": " << p.validate().error().message();
  }
  EXPECT_EQ(packages[0].skills[0].files.size(), 2u);
  EXPECT_TRUE(packages[0]
                  .skills[0]
                  .files.at("references/channels.md")
                  .starts_with("# Channel transport notes\n"));
}

TEST(Skills, RegistrationStopsAtTheFirstRefusal) {
  // The packages live in the engine's memory: no store is needed.
  auto engine = vok_runtime::engine::Engine::create(nullptr, vok_tools::Registry());
  // Puts the second package in beforehand, so the run below is accepted once and then meets a
  // duplicate.
  ASSERT_TRUE(
      vok_runtime::engine::Registrar(engine).add_skill_package(skills::packages()[1]).has_value());
  std::vector<std::string> attempted;
  auto result = skills::register_packages([&](vok_runtime::skills::packages::SkillPackage p) {
    // Noted before the engine answers, so the refused package is in the list too.
    attempted.push_back(p.id);
    return vok_runtime::engine::Registrar(engine).add_skill_package(std::move(p));
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Duplicate or excessive skill package registration");
  // Two ids out of four: the third and fourth packages were never offered after the refusal.
  EXPECT_EQ(attempted, (std::vector<std::string>{"vok.content-operations", "vok.marketing-sales"}));

  // A new engine is needed because the first already holds two of the packages and would refuse
  // them again.
  auto fresh = vok_runtime::engine::Engine::create(nullptr, vok_tools::Registry());
  ASSERT_TRUE(skills::register_packages([&](auto p) {
                return vok_runtime::engine::Registrar(fresh).add_skill_package(std::move(p));
              }).has_value());
}

}  // namespace
