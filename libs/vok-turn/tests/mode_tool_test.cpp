// The mode tool: its descriptor, the replies and the pending cell from a table of inputs, and
// its distiller.
#include <gtest/gtest.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_tools/blob_resolver.hpp"
#include "vok_tools/run_ctx.hpp"
#include "vok_turn/mode/mode_tool.hpp"

namespace vok_turn::mode {
namespace {

namespace json = vok_core::json;
using M = ExecutionMode;

class NoBlobs final : public vok_tools::BlobResolver {
 public:
  std::optional<std::filesystem::path> path(std::string_view) const override {
    return std::nullopt;
  }
  vok_tools::Result<std::string> read(std::string_view id) const override {
    return std::unexpected(vok_tools::AdapterError::bad_input("read", id));
  }
};

vok_tools::Result<vok_tools::ActionOutput> run(ModeTool& tool, const json::Value& input) {
  NoBlobs blobs;
  return tool.run("mode.set", input, vok_tools::RunCtx(blobs), vok_os::sync::CancelToken::never());
}

TEST(ModeTool, DescriptorIsWrittenWithOnlyItsTrueFlags) {
  EXPECT_EQ(*json::to_text(mode_set_descriptor()),
            R"({"name":"mode.set","summary":"Set this chat's mode for its next message: plan (no )"
            R"(changes), manual (ask before changes) or auto. Only when the person asks.",)"
            R"("risk":"mutate","input_schema":{"type":"object","properties":{"mode":{"type":)"
            R"("string","enum":["plan","manual","auto"]}},"required":["mode"]},"output_schema":)"
            R"({"type":"object"},"reuse":"auto","ask_each_time":true,"person_only":true,)"
            R"("stays_in_plan":true,"ends_with_short_reply":true})");
}

TEST(ModeTool, RecordsTheWishForTheNextMessage) {
  auto cell = std::make_shared<PendingMode>();
  ModeTool tool(M::Plan, cell);
  auto out = run(tool, json::Value{{"mode", "auto"}});
  ASSERT_TRUE(out);
  EXPECT_EQ((*out->output)["result"],
            "Approved. The chat switches to auto mode from the person's next message. This turn "
            "keeps plan. Tell the person.");
  EXPECT_EQ(cell->peek(), M::Auto);
  out = run(tool, json::Value{{"mode", "plan"}});
  EXPECT_EQ((*out->output)["result"], "This chat is already in plan mode.");
  EXPECT_EQ(cell->peek(), M::Auto);
  (void)run(tool, json::Value{{"mode", "manual"}});
  EXPECT_EQ(cell->take(), M::Manual);
  EXPECT_EQ(cell->peek(), std::nullopt);
}

TEST(ModeTool, RefusesAnythingButTheThreeWords) {
  auto cell = std::make_shared<PendingMode>();
  ModeTool tool(M::Manual, cell);
  for (const auto& input : {json::Value{{"mode", "Auto"}}, json::Value{{"mode", 3}},
                            json::Value::object(), json::Value("auto")}) {
    auto out = run(tool, input);
    ASSERT_FALSE(out) << input.dump();
    EXPECT_EQ(out.error().message(), "invalid input for `mode.set`: mode is plan, manual or auto");
  }
  EXPECT_EQ(cell->peek(), std::nullopt);
}

TEST(ModeTool, DistillsOnlyItsOwnResults) {
  EXPECT_EQ(distill("mode.set", json::Value{{"result", "ok"}}),
            (vok_runtime::distill::Distilled{"ok", {}}));
  EXPECT_EQ(distill("mode.set", json::Value{{"result", 1}}),
            (vok_runtime::distill::Distilled{"", {}}));
  EXPECT_EQ(distill("files.read", json::Value{{"result", "ok"}}), std::nullopt);
}

}  // namespace
}  // namespace vok_turn::mode
