// An opaque, owned handle to one platform element. Only the platform that made it can
// interpret it (it derives its own element type from NativeElement); dropping the handle
// releases the element. Handles are valid only for the platform that returned them.
#pragma once

#include <memory>

namespace drovik_core {

class NativeElement {
 public:
  virtual ~NativeElement() = default;
};

using NativeHandle = std::unique_ptr<NativeElement>;

}  // namespace drovik_core
