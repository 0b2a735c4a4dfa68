// The command line: options in order, values taken whatever they are, the serve address,
// the token subcommand, refusals; and the store folder's choice.
#include "vok_desktop/cli/command_line.hpp"

#include <gtest/gtest.h>

#include "vok_desktop/cli/main.hpp"
#include "vok_test/env_guard.hpp"

namespace {

using namespace vok_desktop::cli;

Options ok(std::vector<std::string> args) {
  auto parsed = parse(args);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().chain());
  if (!parsed || !std::holds_alternative<Options>(*parsed)) return {};
  return std::get<Options>(*parsed);
}

std::string refused(std::vector<std::string> args) {
  auto parsed = parse(args);
  EXPECT_FALSE(parsed.has_value());
  return parsed ? std::string("<parsed>") : parsed.error().chain();
}

TEST(CommandLine, Options) {
  EXPECT_EQ(ok({}), Options{});
  EXPECT_EQ(ok({"--serve"}).serve, "127.0.0.1:0");
  const Options tokens = ok({"--serve", "--tokens"});
  EXPECT_EQ(tokens.serve, "127.0.0.1:0");
  EXPECT_TRUE(tokens.tokens);
  EXPECT_EQ(ok({"--serve", "unix:/tmp/s"}).serve, "unix:/tmp/s");
  EXPECT_EQ(ok({"--serve", "-x"}).serve, "-x");  // only "--" ends the optional address
  const Options store = ok({"--store", "--model"});
  EXPECT_EQ(store.store, "--model");
  EXPECT_EQ(store.model, std::nullopt);
  EXPECT_EQ(ok({"--model", "a:b", "--model", "c:d"}).model, "c:d");
  EXPECT_EQ(ok({"-psn_0_12345"}), Options{});
  const Options all =
      ok({"--project", "site", "--resume", "--connect", "http://x", "--token", "t", "--local"});
  EXPECT_EQ(all.project, "site");
  EXPECT_TRUE(all.resume);
  EXPECT_EQ(all.connect, "http://x");
  EXPECT_EQ(all.token, "t");
  EXPECT_TRUE(all.local);
}

TEST(CommandLine, HelpVersionAndRefusalsActInOrder) {
  EXPECT_TRUE(std::holds_alternative<Help>(*parse({"--help", "--frobnicate"})));
  EXPECT_TRUE(std::holds_alternative<Help>(*parse({"-h"})));
  EXPECT_TRUE(std::holds_alternative<Version>(*parse({"--version"})));
  EXPECT_EQ(refused({"--frobnicate", "--help"}), "unknown argument `--frobnicate`");
  EXPECT_EQ(refused({"--store"}), "--store needs a value");
  EXPECT_EQ(refused({"--store=dir"}), "unknown argument `--store=dir`");
  EXPECT_EQ(refused({"-psn"}), "unknown argument `-psn`");
  EXPECT_EQ(refused({"-hv"}), "unknown argument `-hv`");
}

TEST(CommandLine, TheTokenSubcommandTakesEveryLaterWord) {
  using Words = std::vector<std::string>;
  const struct {
    Words args;
    Words words;
  } cases[] = {
      {{"token"}, {}},
      {{"token", "list"}, {"list"}},
      // Every later word goes on unparsed, options and their values included.
      {{"token", "list", "--store", "x"}, {"list", "--store", "x"}},
      {{"token", "pair", "--store"}, {"pair", "--store"}},
      {{"token", "pair-mobile", "--json", "phone"}, {"pair-mobile", "--json", "phone"}},
      {{"token", "list", "--tokens", "--help"}, {"list", "--tokens", "--help"}},
  };
  for (const auto& c : cases) {
    const Options o = ok(c.args);
    ASSERT_TRUE(o.token_words) << c.args.back();
    EXPECT_EQ(*o.token_words, c.words);
    EXPECT_EQ(o.store, std::nullopt);
  }
  // Only first: after any option it is no option, so a store folder given before it refuses
  // the line, and one given after its words is one of the words (the subcommand's usage).
  EXPECT_EQ(ok({"--store", "token"}).token_words, std::nullopt);
  EXPECT_EQ(refused({"--store", "x", "token", "pair"}), "unknown argument `token`");
  EXPECT_EQ(refused({"--store", "dir", "token", "create", "Desk"}), "unknown argument `token`");
  EXPECT_EQ(*ok({"token", "create", "Desk", "--store", "dir"}).token_words,
            (Words{"create", "Desk", "--store", "dir"}));
  EXPECT_EQ(refused({"--local", "token"}), "unknown argument `token`");
}

TEST(CommandLine, TheStoreFolder) {
  Environment env;
  env.home = "/home/p";
  EXPECT_EQ(store_folder(Options{}, env), "/home/p/.vok-desktop");
  env.computer_build = true;
  EXPECT_EQ(store_folder(Options{}, env), "/home/p/.vok-desktop-computer");
  env.reduzuv_home = "/data/vok";
  EXPECT_EQ(store_folder(Options{}, env), "/data/vok");
  Options given;
  given.store = "given";
  EXPECT_EQ(store_folder(given, env), "given");
  Environment homeless;
  homeless.computer_build = true;
  EXPECT_EQ(store_folder(Options{}, homeless), ".vok-desktop");
}

TEST(CommandLine, TheWindowContext) {
  Environment env;
  env.home = "/home/p";
  const auto normal = window_context(env);
  // "vok-desktop-page" in hexadecimal: the same folder in every release.
  EXPECT_EQ(normal.data_dir,
            "/home/p/.local/share/vok-desktop/webview/766f6b2d6465736b746f702d70616765");
  EXPECT_FALSE(normal.zoom_keys);
  env.data_home = "/data";
  EXPECT_EQ(window_context(env).data_dir->parent_path(), "/data/vok-desktop/webview");
  env.dev_home = true;
  const auto dev = window_context(env);
  EXPECT_EQ(dev.data_dir, std::nullopt);
  EXPECT_TRUE(dev.zoom_keys);
  EXPECT_EQ(window_context(Environment{}).data_dir, std::nullopt);
}

}  // namespace

namespace {

// What the entry reads of the environment once: the entry address (trimmed, blank is none)
// and the stop's grace period.
TEST(CommandLine, TheEnvironmentReadOnce) {
  struct Case {
    std::optional<std::string> entry;
    std::optional<std::string> grace;
    std::optional<std::string> want_entry;
    std::chrono::seconds want_grace;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::chrono::seconds(25)},
      {"   \t ", "3", std::nullopt, std::chrono::seconds(3)},
      {" https://vok.example/app \n", "0", "https://vok.example/app", std::chrono::seconds(0)},
      {"\xff", "soon", std::nullopt, std::chrono::seconds(25)},
  };
  for (const auto& c : cases) {
    vok_test::EnvGuard env;
    if (c.entry)
      env.set("VOK_ENTRY_URL", *c.entry);
    else
      env.unset("VOK_ENTRY_URL");
    if (c.grace)
      env.set("VOK_STOP_GRACE_SECS", *c.grace);
    else
      env.unset("VOK_STOP_GRACE_SECS");
    const auto read = vok_desktop::cli::Environment::current();
    EXPECT_EQ(read.entry_url, c.want_entry) << c.entry.value_or("(unset)");
    EXPECT_EQ(read.stop_grace, c.want_grace) << c.grace.value_or("(unset)");
  }
}

// The store folder of VOK_REDUZUV_HOME is its bytes, whatever they are: a folder whose name is
// not valid text is still the person's folder, never the home store in its place. The
// development home counts as set by its presence alone.
TEST(CommandLine, TheStoreFolderVariableIsTakenAsItsBytes) {
  const struct {
    std::string home;
    std::optional<std::string> dev;
    bool want_dev;
  } cases[] = {
      {"/data/st\xff", "\xfe", true},
      {"/data/vok", "", true},
      {"/data/\x80vok", std::nullopt, false},
  };
  for (const auto& c : cases) {
    vok_test::EnvGuard env;
    env.set("HOME", "/home/p");
    env.set("VOK_REDUZUV_HOME", c.home);
    if (c.dev)
      env.set("VOK_REDUZUV_DEV_HOME", *c.dev);
    else
      env.unset("VOK_REDUZUV_DEV_HOME");
    const auto read = vok_desktop::cli::Environment::current();
    EXPECT_EQ(store_folder(Options{}, read), std::filesystem::path(c.home)) << c.home;
    EXPECT_EQ(read.dev_home, c.want_dev) << c.dev.value_or("(unset)");
  }
}

}  // namespace
