// A picture of the person's view as JSON, written with its field table.
#include "vok_browser/surface_records.hpp"

#include "vok_core/json/value.hpp"
#include "vok_core/json/writer.hpp"

namespace vok_browser {

Json SurfaceSnapshot::to_json() const {
  vok_core::json::ValueWriter w(vok_core::json::InvalidUtf8::replace);
  // Texts are repaired, and numbers and flags always write: nothing fails here.
  (void)records::kSnapshot.write(w, *this);
  return w.take();
}

}  // namespace vok_browser
