// The staged image's check, under an image inspection's admission.
#include "vok_design_drafts/files/staged_image.hpp"

#include "vok_design_drafts/records/records.hpp"
#include "vok_design_images/admission.hpp"
#include "vok_net/base64.hpp"

namespace vok_design_drafts {

Result<std::string> verify_staged_image(std::string_view text) {
  const vok_design_images::InspectionPermit permit =
      VOK_TRY(vok_design_images::acquire_image_inspection());
  auto bytes = vok_net::base64_decode(text);
  // Canonical only: the strict decoder lets stray bits after the last byte through.
  if (!bytes || vok_net::base64(*bytes) != text) return fail("Invalid staged image encoding");
  if (bytes->empty() || bytes->size() > kMostStagedImageBytes)
    return fail("Invalid staged image size");
  return digest(*bytes);
}

}  // namespace vok_design_drafts
