// FeatureSink: what a feature registers its page methods through. The user-interface builder
// implements it with the parts the features add to the host (ui/vok_ui.hpp's FeatureParts), so
// a feature names the sink and never the builder: the builder's folder may include the
// features, the features never include it.
//
// Threads: used by one thread at a time, while the program is put together.
#pragma once

#include <string>

#include "vok_host/handlers.hpp"

namespace vok_desktop {

class FeatureSink {
 public:
  // A method of the page named `name` (the features' "reduzuv.…" methods): a window handler
  // is reached with "ext", a project handler with the resource operation "extension" on its
  // project. The last registration of a name wins. Each gives the sink back, so calls chain.
  virtual FeatureSink& window_handler(std::string name, vok_host::WindowHandler handler) = 0;
  virtual FeatureSink& project_handler(std::string name, vok_host::ProjectHandler handler) = 0;

 protected:
  FeatureSink() = default;
  FeatureSink(const FeatureSink&) = default;
  FeatureSink(FeatureSink&&) = default;
  FeatureSink& operator=(const FeatureSink&) = default;
  FeatureSink& operator=(FeatureSink&&) = default;
  ~FeatureSink() = default;
};

}  // namespace vok_desktop
