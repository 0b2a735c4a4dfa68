// The Blender window handlers: the state before any installation and the removal's refusal
// table (only the JSON value true removes; never while a job of this process runs).
#include <gtest/gtest.h>

#include "vok_blender/tools.hpp"
#include "vok_core/json/value.hpp"
#include "vok_host/setup.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using Value = nlohmann::ordered_json;

TEST(BlenderHandlers, StateAndRemoval) {
  vok_test::TempDir tmp;
  auto blender = vok_blender::Blender::create(tmp.path());
  const auto table = vok_blender::handlers(blender);
  auto feed = vok_host::Feed::create();
  const vok_host::WindowHandlerCtx ctx{
      .engine = nullptr, .feed = vok_host::Emitter(feed), .links = nullptr};
  auto call = [&](const std::string& name, Value params) {
    auto r = std::get<vok_host::WindowHandler>(table.at(name))(ctx, std::move(params),
                                                               vok_os::sync::CancelToken::never());
    return r ? r->dump() : r.error().message();
  };
  EXPECT_EQ(call("reduzuv.blender_state", Value::object()), R"({"supported":true,"ready":false})");
  for (const Value& refused : {Value::object(), Value{{"approved", false}},
                               Value{{"approved", "true"}}, Value{{"approved", 1}}})
    EXPECT_EQ(call("reduzuv.blender_remove", refused), "Choose Remove Blender in Plugins")
        << refused.dump();
  EXPECT_EQ(call("reduzuv.blender_remove", {{"approved", true}}), R"({"removed":true})");
  auto job = blender->wait(vok_os::sync::CancelToken::never());
  ASSERT_TRUE(job);
  EXPECT_EQ(call("reduzuv.blender_remove", {{"approved", true}}),
            "Blender is busy. Retry when it finishes");
}

}  // namespace
