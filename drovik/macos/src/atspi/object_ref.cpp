#include "drovik_macos/atspi/object_ref.hpp"

#include <memory>

namespace drovik_macos::atspi {

const ObjectRef* object_of(const drovik_core::NativeElement& element) {
  const auto* e = dynamic_cast<const AtspiElement*>(&element);
  return e ? &e->ref() : nullptr;
}

drovik_core::NativeHandle make_handle(ObjectRef ref) {
  return std::make_unique<AtspiElement>(std::move(ref));
}

}  // namespace drovik_macos::atspi
