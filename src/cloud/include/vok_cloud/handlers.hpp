// The page's eleven window handlers over the cloud handle:
//
//   "reduzuv.plugins_catalog"      GET /v1/plugins/catalog, the reply unchanged
//   "reduzuv.plugins_connections"  GET /v1/plugins/connections, the reply unchanged
//   "reduzuv.plugins_connect"      {"offer"}: POST /v1/plugins/connections, its "openUrl" opened
//                                  in the browser, the reply ("Choose an integration.")
//   "reduzuv.plugins_disconnect"   {"id"}: DELETE /v1/plugins/connections/{id}, {}
//                                  ("Choose a connection.")
//   "reduzuv.cloud"                {"balance"} or {"balance", "error"}; never fails
//   "reduzuv.cloud_place"          {"available", "state", "copy"}, {"available"} or
//                                  {"available", "error"}; never fails
//   "reduzuv.cloud_open"           {"project"?}: the runtime started, the project opened there,
//                                  the window moved to the runtime's page; {}
//   "reduzuv.cloud_copy"           {"project"}: the copy of that top-level project's folder
//   "reduzuv.cloud_copy_stop"      {}: asks the running copy to stop
//   "reduzuv.cloud_copy_clear"     {}: forgets the last copy's status when no copy runs
//   "reduzuv.add_credit"           POST /v1/credit, its "url" opened in the browser; {}
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "vok_cloud/cloud.hpp"
#include "vok_host/handlers.hpp"

namespace vok_cloud {

struct HandlerPorts {
  // Opens an address in the person's browser; true when it could.
  std::function<bool(std::string_view url)> open_in_browser;
  // Moves the desktop window to the runtime's page; none in a process without a window.
  std::function<CloudResult<void>(const RuntimeAccess& access, const CancelToken& cancel)> visit;
};

vok_host::Handlers handlers(std::shared_ptr<const Cloud> cloud, HandlerPorts ports);

// What the handlers answer, for the page's wire types (the plug-in catalog and connections
// pass the cloud's reply on unchanged and declare none).
std::span<const vok_host::HandlerDeclaration> declared();
// The records the page reads inside those answers (a copy's progress, "CloudCopy").
std::span<const vok_host::rows::PageRecord> page_records();

}  // namespace vok_cloud
