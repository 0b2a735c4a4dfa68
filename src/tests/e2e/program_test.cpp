// The program itself: vok-desktop started as a process, its standard streams and exit status
// for help, the version, refusals, the remembered model and the secret store of --tokens.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "vok_test/child_process.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string quoted(const std::string& word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs vok-desktop with `args` and the environment assignments `env`, TERM set (so the login
// shell's PATH is not imported) and HOME in a temporary folder.
Outcome run(const vok_test::TempDir& dir, const std::vector<std::string>& args,
            const std::vector<std::string>& env = {}) {
  std::string line = "env -u VOK_REDUZUV_HOME -u VOK_SECRETS_KEY TERM=dumb HOME=" +
                     quoted((dir / "home").string());
  for (const auto& e : env) line += " " + quoted(e);
  line += " " + quoted(vok_test::beside_test("vok-desktop").string());
  for (const auto& a : args) line += " " + quoted(a);
  line += " >" + quoted((dir / "out").string()) + " 2>" + quoted((dir / "err").string());
  const int raw = std::system(line.c_str());
  Outcome o;
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  o.out = vok_test::read_file(dir / "out");
  o.err = vok_test::read_file(dir / "err");
  return o;
}

TEST(Program, HelpAndVersion) {
  vok_test::TempDir dir;
  const Outcome help = run(dir, {"--help", "--frobnicate"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out,
            "usage: vok-desktop [--serve [addr | unix:/path] [--tokens]] [--model spec] "
            "[--project name] [--store dir] [--resume]\n"
            "       vok-desktop --connect URL [--token T] | --local\n"
            "       vok-desktop token create NAME | token list | token revoke NAME | token link "
            "NAME [MINUTES] | token pair [NAME] | token pair-mobile [NAME]\n");
  EXPECT_EQ(help.err, "");
  const Outcome version = run(dir, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vok-desktop 0.21.0\n");
}

TEST(Program, RefusalsAreOneLineAndStatusOne) {
  vok_test::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"--frobnicate", "--help"}, "vok-desktop: unknown argument `--frobnicate`\n"},
           {{"--store"}, "vok-desktop: --store needs a value\n"},
           {{"--model", "gpt"}, "vok-desktop: a model is `provider:model`, got `gpt`\n"},
       }) {
    const Outcome o = run(dir, c.args);
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_FALSE(fs::exists(dir / "home/.vok-desktop/reduzuv.json"));
}

TEST(Program, AGivenModelIsRememberedInTheStoreFolder) {
  vok_test::TempDir dir;
  const Outcome o = run(dir, {"--model", " openai:gpt-5 ", "--serve"});
  // This build has no host yet: the model is saved all the same, then the start ends.
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("vok-desktop: opening "), std::string::npos) << o.err;
  EXPECT_EQ(vok_test::read_file(dir / "home/.vok-desktop/reduzuv.json"),
            "{\n  \"model\": \"openai:gpt-5\",\n  \"project\": null\n}");
  // VOK_REDUZUV_HOME, then --store, name the folder.
  run(dir, {"--model", "a:b"}, {"VOK_REDUZUV_HOME=" + (dir / "env-store").string()});
  EXPECT_TRUE(fs::exists(dir / "env-store/reduzuv.json"));
  run(dir, {"--model", "a:b", "--store", (dir / "given").string()},
      {"VOK_REDUZUV_HOME=" + (dir / "env-store2").string()});
  EXPECT_TRUE(fs::exists(dir / "given/reduzuv.json"));
  EXPECT_FALSE(fs::exists(dir / "env-store2"));
}

TEST(Program, TokensOpenTheEncryptedSecretsOfTheStore) {
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  run(dir, {"--serve", "--tokens", "--store", store.string()});
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(store / "secrets.key"));
  // A bad key in the environment stops the start with the store's message.
  const Outcome bad = run(dir, {"--serve", "--tokens", "--store", (dir / "other").string()},
                          {"VOK_SECRETS_KEY=short"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "vok-desktop: secret store: VOK_SECRETS_KEY must be 32 bytes in base64 (openssl rand "
            "-base64 32)\n");
}

}  // namespace
