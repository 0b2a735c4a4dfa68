// The store key in the desktop's Secret Service: against a real one (gnome-keyring's) on a
// session bus of the test's own (dbus-run-session), the key never lies in a file of the store
// folder, a key file of an earlier run moves into the service, and without a service the key
// file is kept as before; the Keychain store keeps each value as an item of that service, and
// the desktop's store moves an earlier sealed file's values into such items once.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "vok_connect/secrets/file_secrets.hpp"
#include "vok_connect/secrets/keychain.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vok_connect::secrets::FileSecrets;
using vok_connect::secrets::KeyHome;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename());
  return out;
}

// Run inside the session the test below makes; on its own it does nothing.
TEST(SecretService, InsideASessionWithAService) {
  const char* work = std::getenv("VOK_SECRET_SERVICE_TEST");
  if (!work) return;  // only inside that session
  const fs::path root(work);

  // A new store: the key is made in the service, never written beside the sealed file.
  const fs::path fresh = root / "fresh";
  {
    auto store = FileSecrets::in_store(fresh, std::nullopt, KeyHome::desktop);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->set("OPENAI_API_KEY", "sk-canary"));
  }
  EXPECT_EQ(names_in(fresh), (std::set<std::string>{"secrets.enc", "secrets.lock"}));
  {
    auto again = FileSecrets::in_store(fresh, std::nullopt, KeyHome::desktop);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*(*again)->get("OPENAI_API_KEY"), "sk-canary");
  }
  // Whatever reads the folder's files finds no key to open the sealed file with.
  auto from_files = FileSecrets::in_store(fresh, std::nullopt, KeyHome::file);
  ASSERT_FALSE(from_files);
  EXPECT_NE(from_files.error().message().find("exists but its key does not"), std::string::npos)
      << from_files.error().message();

  // A store of an earlier run, its key in the file: the key moves into the service.
  const fs::path earlier = root / "earlier";
  {
    auto store = FileSecrets::in_store(earlier, std::nullopt, KeyHome::file);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->set("ANTHROPIC_API_KEY", "sk-earlier"));
  }
  ASSERT_TRUE(fs::exists(earlier / "secrets.key"));
  {
    auto moved = FileSecrets::in_store(earlier, std::nullopt, KeyHome::desktop);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(*(*moved)->get("ANTHROPIC_API_KEY"), "sk-earlier");
  }
  EXPECT_FALSE(fs::exists(earlier / "secrets.key"));
  auto reopened = FileSecrets::in_store(earlier, std::nullopt, KeyHome::desktop);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(*(*reopened)->get("ANTHROPIC_API_KEY"), "sk-earlier");

  // The Keychain: one item per key, seen by every store of the session, a missing item none.
  auto keychain = vok_connect::secrets::Keychain::open();
  auto other = vok_connect::secrets::Keychain::open();
  EXPECT_EQ(*keychain->get("a"), std::nullopt);
  ASSERT_TRUE(keychain->set("a", "1"));
  ASSERT_TRUE(keychain->set("account:b", "refresh \xC3\xA9"));
  EXPECT_EQ(*other->get("a"), "1");
  ASSERT_TRUE(other->set("a", "2"));
  EXPECT_EQ(*keychain->get("a"), "2");
  EXPECT_EQ(*keychain->get("account:b"), "refresh \xC3\xA9");
  ASSERT_TRUE(keychain->remove("a"));
  EXPECT_EQ(*other->get("a"), std::nullopt);
  EXPECT_EQ(*other->get("account:b"), "refresh \xC3\xA9");
  EXPECT_TRUE(keychain->remove("never-stored"));
  // A value the service would keep cut short is refused, and the item stays as it was.
  auto cut = keychain->set("account:b", std::string_view("x\0y", 3));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "secret store: the value holds a NUL character");
  EXPECT_EQ(*keychain->get("account:b"), "refresh \xC3\xA9");

  // The desktop's store: the values of an earlier run's sealed file move into items, once.
  const fs::path desk = root / "desk";
  {
    auto store = FileSecrets::in_store(desk, std::nullopt, KeyHome::desktop);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->set("api-key:openai", "sk-desk"));
    ASSERT_TRUE((*store)->set("account:c", "refresh-c"));
  }
  {
    auto opened = vok_connect::secrets::desktop_store(desk, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_NE(dynamic_cast<vok_connect::secrets::Keychain*>(opened->get()), nullptr);
    EXPECT_EQ(*(*opened)->get("api-key:openai"), "sk-desk");
    EXPECT_EQ(*(*opened)->get("account:c"), "refresh-c");
  }
  EXPECT_FALSE(fs::exists(desk / "secrets.enc"));
  EXPECT_EQ(*other->get("api-key:openai"), "sk-desk");
  EXPECT_EQ(*other->get("account:c"), "refresh-c");
  // A second start moves nothing again: an item changed since keeps its value.
  ASSERT_TRUE(other->set("api-key:openai", "sk-changed"));
  {
    auto opened = vok_connect::secrets::desktop_store(desk, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*(*opened)->get("api-key:openai"), "sk-changed");
    // A value stored now is an item, and no file of the folder holds it.
    ASSERT_TRUE((*opened)->set("api-key:anthropic", "sk-later"));
  }
  EXPECT_EQ(*other->get("api-key:anthropic"), "sk-later");
  EXPECT_FALSE(fs::exists(desk / "secrets.enc"));
  // A start that ended after the items were stored but before the file was removed: the file's
  // values are stored again, none lost.
  {
    auto store = FileSecrets::in_store(desk, std::nullopt, KeyHome::desktop);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->set("account:d", "refresh-d"));
  }
  ASSERT_TRUE(other->set("account:d", "refresh-d"));
  {
    auto opened = vok_connect::secrets::desktop_store(desk, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*(*opened)->get("account:d"), "refresh-d");
  }
  EXPECT_FALSE(fs::exists(desk / "secrets.enc"));
  // A value the items cannot hold keeps this start on the file, every value readable there.
  const fs::path held = root / "held";
  {
    auto store = FileSecrets::in_store(held, std::nullopt, KeyHome::desktop);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->set("a-first", "one"));
    ASSERT_TRUE((*store)->set("b-cut", std::string_view("x\0y", 3)));
  }
  {
    auto opened = vok_connect::secrets::desktop_store(held, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_NE(dynamic_cast<FileSecrets*>(opened->get()), nullptr);
    EXPECT_EQ(*(*opened)->get("b-cut"), std::string("x\0y", 3));
    EXPECT_EQ(*(*opened)->get("a-first"), "one");
  }
  EXPECT_TRUE(fs::exists(held / "secrets.enc"));

  // The Keychain beside a server's sealed file: its own items, the file's values left there.
  const fs::path served = root / "served";
  auto file = FileSecrets::in_store(served, std::nullopt, KeyHome::desktop);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE((*file)->set("device-token", "dt-1"));
  const std::shared_ptr<vok_connect::secrets::Secrets> served_store = std::move(*file);
  const auto beside = vok_connect::secrets::keychain_or(served_store);
  EXPECT_NE(dynamic_cast<vok_connect::secrets::Keychain*>(beside.get()), nullptr);
  ASSERT_TRUE(beside->set("computer:box", "ssh-key"));
  EXPECT_EQ(*other->get("computer:box"), "ssh-key");
  EXPECT_EQ(*beside->get("device-token"), std::nullopt);
  EXPECT_EQ(*served_store->get("device-token"), "dt-1");
  EXPECT_EQ(*served_store->get("computer:box"), std::nullopt);
  EXPECT_TRUE(fs::exists(served / "secrets.enc"));
}

TEST(SecretService, KeepsTheStoreKeyInARealSecretService) {
  vok_test::TempDir dir;
  fs::create_directories(dir / "home");
  const std::string script =
      "echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || "
      "exit 1; "
      // The daemon's starter returns before the service owns its name on the bus: wait for
      // the name (at most 200 asks), or the store would find no service and keep a key file.
      "n=0; until dbus-send --session --print-reply --dest=org.freedesktop.DBus "
      "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "
      "string:org.freedesktop.secrets 2>/dev/null | grep -q true; do "
      "n=$((n+1)); [ $n -ge 200 ] && break; sleep 0.05; done; "
      "exec \"$0\" --gtest_filter=SecretService.InsideASessionWithAService";
  vok_test::EnvGuard env{"HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "VOK_SECRET_SERVICE_TEST",
                         "VOK_SECRETS_KEY"};
  env.set("HOME", (dir / "home").string())
      .set("XDG_DATA_HOME", (dir / "home/data").string())
      .set("XDG_RUNTIME_DIR", (dir / "home").string())
      .set("VOK_SECRET_SERVICE_TEST", (dir / "stores").string())
      .unset("VOK_SECRETS_KEY");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string command = "dbus-run-session -- sh -c '" + script + "' '" + self + "' > '" +
                              (dir / "out.txt").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream out(dir / "out.txt");
  const std::string said((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
  EXPECT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << said;
}

// No session bus: the key stays in the file, as before.
TEST(SecretService, WithoutABusTheKeyStaysInTheFile) {
  vok_test::TempDir dir;
  vok_test::EnvGuard env{"DBUS_SESSION_BUS_ADDRESS"};
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  auto store = FileSecrets::in_store(dir / "s", std::nullopt, KeyHome::desktop);
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE((*store)->set("k", "v"));
  EXPECT_TRUE(fs::exists(dir / "s/secrets.key"));
  // The desktop's store is then that file, its values where they were.
  auto desktop = vok_connect::secrets::desktop_store(dir / "s", std::nullopt);
  ASSERT_TRUE(desktop) << desktop.error().message();
  EXPECT_NE(dynamic_cast<FileSecrets*>(desktop->get()), nullptr);
  EXPECT_EQ(*(*desktop)->get("k"), "v");
  EXPECT_TRUE(fs::exists(dir / "s/secrets.enc"));
  // And the Keychain's stand-in is the store given.
  EXPECT_EQ(vok_connect::secrets::keychain_or(*desktop), *desktop);
}

}  // namespace
