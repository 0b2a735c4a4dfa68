// The model-account calls over a real key store (encrypted secrets in a temporary store
// folder) installed as the process-wide key source, a fake vendor model list for the key
// checks and small shell programs standing in for the claude and codex sign-out.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>

#include <nlohmann/json.hpp>

#include "vok_connect/model_accounts/leases.hpp"
#include "vok_connect/secrets/file_secrets.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_model/accounts/account_calls.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_model/keys/api_key.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/fake_server.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_model::accounts {
namespace {

namespace fake = vok_test::fake;
namespace fs = std::filesystem;
using Value = nlohmann::ordered_json;

struct Calls {
  vok_test::EnvGuard env;
  vok_test::TempDir store, bin;
  fake::Server vendor;
  std::shared_ptr<vok_connect::api_keys::ApiKeys> keys;
  keys::SharedKeySource before = keys::source();
  AccountCalls calls{std::nullopt};

  Calls() {
    env.set("VOK_SECRETS_KEY", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")
        .set("OPENAI_BASE_URL", vendor.base("/v1"))
        .set("VOK_CLAUDE_BIN", "/nonexistent/claude")
        .set("VOK_CODEX_BIN", "/nonexistent/codex");
    auto secrets = vok_connect::secrets::FileSecrets::in_store(store.path()).value();
    keys = std::make_shared<vok_connect::api_keys::ApiKeys>(
        vok_connect::api_keys::ApiKeys::open(store.path(), secrets, &endpoints::base_of));
    keys::set_source(keys);
    calls = AccountCalls(*keys);
  }
  ~Calls() { keys::set_source(before); }

  template <class T>
  static std::string error(const AccountAnswer<T>& r) {
    return r ? "(succeeded)" : r.error().message();
  }
  // The answer's JSON form (an empty object for a call that answers nothing).
  template <class T>
  static Value ok(const AccountAnswer<T>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return Value();
    if constexpr (std::is_void_v<T>) {
      return Value::object();
    } else {
      return *vok_core::json::to_value(*r);
    }
  }
  Value listed() const { return ok(calls.list()); }
  // A stand-in program that records its arguments and account folder, then exits `code`.
  fs::path program(const std::string& name, int code) {
    const fs::path p = bin.path() / name;
    std::ofstream(p) << "#!/bin/sh\necho \"$@|$CODEX_HOME$CLAUDE_CONFIG_DIR\" >> '"
                     << (bin.path() / "calls").string() << "'\nexit " << code << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::string recorded() const {
    std::ifstream in(bin.path() / "calls");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

constexpr const char* kReq = "3f0c1b9e-1d2c-4a5b-8c7d-0123456789ab";

TEST(AccountCalls, WithoutAKeyStore) {
  vok_test::EnvGuard env;
  env.set("VOK_CODEX_BIN", "/bin/true");
  const AccountCalls none(std::nullopt);
  for (const auto& refused :
       {Calls::error(none.list()), Calls::error(none.add({"openai", kReq, "Work", "k"})),
        Calls::error(none.replace_key("openai~x", "k")), Calls::error(none.rename("openai~x", "W")),
        Calls::error(none.reconnect("openai~x")), Calls::error(none.remove("openai~x"))})
    EXPECT_EQ(refused, "This computer cannot save accounts.");
  // The usage is read afresh from the program, which here answers nothing.
  EXPECT_EQ(Calls::error(none.usage(" codex ")),
            "codex error: Could not refresh usage. Try again.");
  EXPECT_EQ(Calls::error(none.usage("claude")), "This provider reports usage while it works.");
  env.set("VOK_CODEX_BIN", "/nonexistent/codex");
  EXPECT_EQ(Calls::error(none.usage("codex")), "missing credential: Codex is not installed.");
}

TEST(AccountCalls, AddKeyRenameAndReconnect) {
  Calls c;
  c.vendor.reply(fake::whole(200, "application/json", "{}"));
  const Value added = c.ok(c.calls.add({" openai ", kReq, " Work ", " sk-acct-1 "}));
  const std::string id = std::string("openai~") + kReq;
  EXPECT_EQ(
      added.dump(),
      fmt::format(
          R"({{"id":"{}","provider":"openai","name":"Work","identity":null,"revision":1,"state":"active","removed":false}})",
          id));
  EXPECT_EQ(c.vendor.requests().at(0).headers.at("authorization"), "Bearer sk-acct-1");
  EXPECT_EQ(c.keys->account_key(id), "sk-acct-1");
  // The same request again: the same account, no key check, even with a bad key.
  EXPECT_EQ(c.ok(c.calls.add({"openai", kReq, "", "\n"})), added);
  EXPECT_EQ(c.vendor.requests().size(), 1u);
  EXPECT_EQ(c.listed().size(), 1u);

  EXPECT_EQ(c.error(c.calls.rename(id, " \t")), "Use a name of 1 to 80 characters.");
  EXPECT_EQ(c.ok(c.calls.rename(" " + id, " Home "))["name"], "Home");

  // A lease held: the key replacement stops after the reconnect mark.
  vok_connect::model_accounts::add_lease(id);
  c.vendor.reply(fake::whole(200, "application/json", "{}"));
  EXPECT_EQ(c.error(c.calls.replace_key(id, "sk-acct-2")),
            "This account is finishing a request. Try again when it finishes.");
  EXPECT_EQ(c.listed()[0]["state"], "reconnecting");
  EXPECT_EQ(c.error(c.calls.reconnect(id)),
            "This account is busy. Try again when its request finishes.");
  vok_connect::model_accounts::release_lease(id);
  c.vendor.reply(fake::whole(200, "application/json", "{}"));
  const Value rekeyed = c.ok(c.calls.replace_key(id, " sk-acct-2 "));
  EXPECT_EQ(rekeyed["state"], "active");
  EXPECT_EQ(rekeyed["revision"], 3);
  EXPECT_EQ(c.keys->account_key(id), "sk-acct-2");
  c.vendor.reply(fake::whole(401, "application/json", "{}"));
  EXPECT_EQ(c.error(c.calls.replace_key(id, "sk-bad")), "That key was not accepted.");
  const Value reconnected = c.ok(c.calls.reconnect(id));
  EXPECT_EQ(reconnected["state"], "reconnecting");
}

TEST(AccountCalls, SubscriptionAccountsAndRemoval) {
  Calls c;
  const std::string codex_id = std::string("codex~") + kReq;
  const Value codex = c.ok(c.calls.add({"codex", kReq, "", "ignored"}));
  EXPECT_EQ(codex["state"], "reconnecting");  // a subscription account signs in, no key kept
  EXPECT_EQ(c.keys->account_key(codex_id), std::nullopt);
  EXPECT_EQ(c.error(c.calls.replace_key(codex_id, "k")), "Use Sign in for this account.");
  EXPECT_EQ(c.error(c.calls.usage("codex~4f0c1b9e-1d2c-4a5b-8c7d-0123456789ab")),
            "This account was removed.");
  // Never signed in and the program missing: nothing to sign out.
  EXPECT_EQ(c.ok(c.calls.remove(codex_id)), Value::object());
  EXPECT_EQ(c.listed().size(), 0u);

  const std::string claude_id = "claude~5f0c1b9e-1d2c-4a5b-8c7d-0123456789ab";
  auto claude =
      c.keys->accounts().create("claude", "5f0c1b9e-1d2c-4a5b-8c7d-0123456789ab", "", std::nullopt);
  ASSERT_TRUE(c.keys->accounts().activate(*claude, "me@example.com"));
  EXPECT_EQ(c.error(c.calls.remove(claude_id)),
            "missing credential: Install claude to remove its saved sign-in.");
  EXPECT_EQ(c.listed()[0]["state"], "removing");  // stays marked
  // With the program there, it signs the account out in the account's folder.
  c.env.set("VOK_CLAUDE_BIN", c.program("claude", 0).string());
  EXPECT_EQ(c.ok(c.calls.remove(claude_id)), Value::object());
  EXPECT_EQ(c.recorded(),
            fmt::format("auth logout|{}\n", (c.keys->accounts().folder() / claude_id).string()));
  EXPECT_FALSE(fs::exists(c.keys->accounts().folder() / claude_id));

  const std::string other = "codex~6f0c1b9e-1d2c-4a5b-8c7d-0123456789ab";
  auto failing =
      c.keys->accounts().create("codex", "6f0c1b9e-1d2c-4a5b-8c7d-0123456789ab", "", std::nullopt);
  ASSERT_TRUE(failing);
  c.env.set("VOK_CODEX_BIN", c.program("codex", 3).string());
  EXPECT_EQ(c.error(c.calls.remove(other)),
            "codex error: This account is unavailable. Choose an account or reconnect it in "
            "Models.");
  vok_connect::model_accounts::add_lease(other);
  EXPECT_EQ(c.error(c.calls.remove(other)),
            "This account is finishing a request. Retry removal when it finishes.");
  vok_connect::model_accounts::release_lease(other);
}

// A sign-out program that does not end in 15 seconds is killed with its whole process group
// (a child it started included), and the removal fails with the account's unavailable error.
TEST(AccountCalls, ASignOutThatHangsIsKilledWithItsGroup) {
  Calls c;
  const fs::path pid_file = c.bin.path() / "grandchild";
  const fs::path hanging = c.bin.path() / "codex";
  std::ofstream(hanging) << "#!/bin/sh\nsleep 600 &\necho $! > '" << pid_file.string()
                         << "'\nwait\n";
  ::chmod(hanging.c_str(), 0755);
  c.env.set("VOK_CODEX_BIN", hanging.string());
  const std::string id = "codex~7f0c1b9e-1d2c-4a5b-8c7d-0123456789ab";
  ASSERT_TRUE(
      c.keys->accounts().create("codex", "7f0c1b9e-1d2c-4a5b-8c7d-0123456789ab", "", std::nullopt));
  EXPECT_EQ(c.error(c.calls.remove(id)),
            "codex error: This account is unavailable. Choose an account or reconnect it in "
            "Models.");
  EXPECT_EQ(c.listed()[0]["state"], "removing");
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  // The grandchild was killed with the group: its pidfd reports the end (or it is gone).
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10'000), 1);
    ::close(fd);
  } else {
    EXPECT_EQ(errno, ESRCH);
  }
}

}  // namespace
}  // namespace vok_model::accounts
