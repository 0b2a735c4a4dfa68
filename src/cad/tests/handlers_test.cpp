// The CAD window handlers: the state on a fresh store, the event going to the last window that
// asked, and the removal's refusal table (only the JSON value true removes).
#include "vok_cad/handlers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "vok_core/json/value.hpp"
#include "vok_host/setup.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using Value = nlohmann::ordered_json;

TEST(CadHandlers, StateEventsAndRemovalRefusals) {
  vok_test::TempDir tmp;
  auto cad = vok_cad::Cad::create(tmp.path());
  const auto table = vok_cad::handlers(cad);
  auto first = vok_host::Feed::create();
  auto second = vok_host::Feed::create();
  auto first_rx = first->receiver();
  auto second_rx = second->receiver();
  auto call = [&](const std::string& name, const std::shared_ptr<vok_host::Feed>& feed,
                  Value params) {
    const vok_host::WindowHandlerCtx ctx{
        .engine = nullptr, .feed = vok_host::Emitter(feed), .links = nullptr};
    auto r = std::get<vok_host::WindowHandler>(table.at(name))(ctx, std::move(params),
                                                               vok_os::sync::CancelToken::never());
    return r ? r->dump() : r.error().message();
  };
  EXPECT_EQ(
      call("reduzuv.cad_state", first, Value::object()),
      R"({"supported":true,"ready":false,"busy":false,"phase":"","bytes":0,"present":false})");
  EXPECT_EQ(call("reduzuv.cad_state", second, Value::object()).substr(0, 17),
            R"({"supported":true)");
  for (const Value& refused : {Value::object(), Value{{"approved", "true"}}, Value{{"approved", 1}},
                               Value{{"approved", false}}})
    EXPECT_EQ(call("reduzuv.cad_remove", first, refused),
              "Choose Remove in Storage to remove CAD setup")
        << refused.dump();
  EXPECT_EQ(call("reduzuv.cad_remove", first, {{"approved", true}}), R"({"removed":true})");
  // The removal's phases went to the second window, the last that asked for the state.
  EXPECT_FALSE(first_rx.try_recv());
  auto event = second_rx.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ((**event)["name"], "reduzuv:cad");
  EXPECT_EQ((**event)["payload"]["phase"], "Removing CAD setup");
  // While a lease is held in this process, a removal fails at once.
  auto lease = cad->lease(false, vok_os::sync::CancelToken::never());
  ASSERT_TRUE(lease);
  EXPECT_EQ(call("reduzuv.cad_remove", first, {{"approved", true}}),
            "CAD is in use. Try again when it finishes");
}

TEST(CadHandlers, TheSkillBeginsWithItsFrontMatter) {
  EXPECT_TRUE(vok_cad::skill().starts_with(
      "---\nname: cad\ndescription: Create and revise parametric solid models with source, STEP, a "
      "3D preview and measured dimensions.\n---\n"));
  // The drawing rules the sheets keep are told in full: what a partition chain measures and
  // which way each door swings.
  const std::string text(vok_cad::skill());
  for (const char* rule : {"partition chains with locations, lengths and thicknesses",
                           "perimeter\n  doors swinging inward, partition doors toward the "
                           "positive perpendicular axis"})
    EXPECT_NE(text.find(rule), std::string::npos) << rule;
}

// Another process's lease (its lock on cad.lock) refuses a removal at once; the gate and the
// busy flag are free again afterwards, and a removal deletes the environment and the build
// folders but not the lock file.
TEST(CadLease, AnotherProcessHoldingTheStoreRefusesAtOnce) {
  vok_test::TempDir tmp;
  auto cad = vok_cad::Cad::create(tmp.path());
  const auto never = vok_os::sync::CancelToken::never();
  std::filesystem::create_directories(tmp.path() / "exec" / "cad-v1" / "tmp");
  std::filesystem::create_directories(tmp.path() / "exec" / "cad-jobs" / "job");
  vok_test::write_file(tmp.path() / "exec" / "cad-v1" / "ready.json", "{}");
  vok_test::write_file(tmp.path() / "exec" / "cad.lock", "");
  const int other = ::open((tmp.path() / "exec" / "cad.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(cad->remove(never).error().message(), "CAD is in use by another VOK window");
  EXPECT_EQ(cad->lease(false, never).error().message(), "CAD is in use by another VOK window");
  EXPECT_FALSE(cad->busy());
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "exec" / "cad-v1" / "ready.json"));
  ::close(other);
  EXPECT_EQ(cad->remove(never)->dump(), R"({"removed":true})");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "exec" / "cad-v1"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "exec" / "cad-jobs"));
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "exec" / "cad.lock"));
  EXPECT_FALSE(cad->busy());
}

}  // namespace
