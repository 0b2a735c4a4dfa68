// The per-agent web service: the listing without a model back end, each owner's copy asking
// its own model first, and the web distiller.
#include <gtest/gtest.h>

#include "vok_model/mock/mock_provider.hpp"
#include "vok_runtime/web/web.hpp"

namespace vok_runtime::web {
namespace {

using vok_tools::web::WebAdapter;

TEST(WebService, EachOwnerAsksItsOwnModelFirst) {
  Web service(WebAdapter::create());
  const auto listed = std::dynamic_pointer_cast<WebAdapter>(service.listing());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->backends().size(), 2u);

  auto model = std::make_shared<vok_model::mock::MockProvider>(std::deque<vok_model::Completion>{},
                                                               std::chrono::milliseconds(0));
  const auto own = std::dynamic_pointer_cast<WebAdapter>(
      service.for_owner({.id = "agent-1", .provider = model}));
  ASSERT_TRUE(own);
  ASSERT_EQ(own->backends().size(), 3u);
  EXPECT_EQ(own->backends()[1], listed->backends()[0]);  // the tool's back ends, shared
  EXPECT_EQ(own->backends()[2], listed->backends()[1]);
  // Without a model, the owner gets the tool as listed.
  const auto plain = std::dynamic_pointer_cast<WebAdapter>(service.for_owner({.id = "x"}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->backends().size(), 2u);
  EXPECT_EQ(service.acquisition(), nullptr);
}

TEST(WebService, DistilsWebResultsOnly) {
  Web service(WebAdapter::create());
  const auto distil = service.distiller();
  const vok_core::json::Value found = {
      {"query", "vok"},
      {"engine", "brave"},
      {"results",
       vok_core::json::Value::array(
           {{{"title", "Vok"}, {"url", "https://example.org/vok"}, {"snippet", "a page"}}})}};
  EXPECT_TRUE(distil("web.search", found));
  EXPECT_FALSE(distil("files.read", found));
}

}  // namespace
}  // namespace vok_runtime::web
