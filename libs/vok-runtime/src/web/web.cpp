// The per-agent web service: listing, each owner's own copy of the tool, the distiller.
#include "vok_runtime/web/web.hpp"

#include "vok_tools/web/distill.hpp"

namespace vok_runtime::web {

std::shared_ptr<vok_tools::Adapter> Web::listing() {
  return std::make_shared<vok_tools::web::WebAdapter>(tool_);
}

std::shared_ptr<vok_tools::Adapter> Web::for_owner(const agent::Owner& owner) {
  if (!owner.provider) return listing();
  return std::make_shared<vok_tools::web::WebAdapter>(
      vok_tools::web::on_model(tool_, owner.provider));
}

distill::Distiller Web::distiller() {
  return [](std::string_view action, const vok_core::json::Value& result) {
    return vok_tools::web::distill(action, result);
  };
}

}  // namespace vok_runtime::web
