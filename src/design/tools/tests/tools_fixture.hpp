// What the design tool's tests share: a design source bound to a point project's engine, run
// contexts for its adapters, a call's answer as text, and a turn's token.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "point_fixture.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_design_tools/source/adapters.hpp"
#include "vok_design_tools/source/source.hpp"
#include "vok_runtime/cancel/cancel_token.hpp"
#include "vok_store/store.hpp"
#include "vok_tools/run_ctx.hpp"

namespace design_tools_test {

namespace json = vok_core::json;
using vok_core::json::Value;

struct NoBlobs final : vok_tools::BlobResolver {
  std::optional<std::filesystem::path> path(std::string_view) const override {
    return std::nullopt;
  }
  vok_tools::Result<std::string> read(std::string_view id) const override {
    return std::unexpected(vok_tools::AdapterError::ArtifactNotFound{std::string(id)});
  }
};

inline std::string text_of(const vok_tools::Result<vok_tools::ActionOutput>& r) {
  if (!r) return r.error().message();
  return json::dump(*r->output);
}

template <class T>
std::string message_of(const T& r) {
  return r ? std::string() : r.error().message();
}

// A point project (export_test::PointProject) with a design source bound to its engine.
struct ToolProject : export_test::PointProject {
  vok_design_tools::DesignSource design;
  NoBlobs blobs;

  ToolProject() { EXPECT_EQ(message_of(design.bind(engine)), ""); }

  // A run context of the project with a fresh invocation record, the fence and the intent.
  vok_tools::RunCtx ctx(const std::shared_ptr<vok_tools::CommitFence>& fence,
                        std::optional<std::string> invocation = std::nullopt) {
    vok_tools::RunCtx c(blobs);
    c.project = p;
    c.commit_fence = fence;
    c.atomic_publication = std::make_shared<vok_tools::AtomicPublicationIntent>();
    if (!invocation) {
      auto made =
          vok_core::Invocation::create("design.call", vok_core::RiskTier::Mutate, Value::object());
      made.status = vok_core::InvocationStatus::Running;  // as the engine runs it
      EXPECT_TRUE(store->invocations().create(p, made));
      invocation = made.id.str();
    }
    c.invocation = invocation;
    return c;
  }

  // The point adapter's answer to `action` with `input` (JSON text), as text.
  std::string run(std::string_view action, std::string_view input, const vok_tools::RunCtx& c) {
    vok_design_tools::PointDesignAdapter adapter(design.state());
    return text_of(adapter.run(action, *json::parse(input), c, vok_os::sync::CancelToken::never()));
  }
};

inline std::shared_ptr<vok_runtime::cancel::CancelToken> turn() {
  return std::make_shared<vok_runtime::cancel::CancelToken>();
}

}  // namespace design_tools_test
