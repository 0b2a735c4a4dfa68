// Staging one PNG render: a slot acquired and prepared, the screen, its assets and the two
// helper programs written into it (exclusively, without following links, content-addressed),
// and the request body built.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "vok_design/error.hpp"
#include "vok_design_export/values/render_plan.hpp"
#include "vok_design_render/slots/slot.hpp"

namespace vok_design_render {

inline constexpr std::size_t kMaxRequestBody = 4194304;
// The screen, the manifest, the licence and at most 10,100 assets.
inline constexpr std::size_t kMostPlanFiles = 10103;

// The two helper programs, carried inside the program and written out for every render.
struct HelperPrograms {
  std::string_view supervisor;
  std::string_view renderer;
};
HelperPrograms helper_programs();

struct Staged {
  RenderSlot slot;
  std::filesystem::path supervisor;
  std::filesystem::path renderer;
  std::string body;
  std::string document_id;
  std::string document_digest;
  std::string screen_id;
  std::uint64_t revision = 0;
  std::uint32_t pixel_width = 0;
  std::uint32_t pixel_height = 0;
};

// The pixel size limits of a render: "PNG dimensions exceed limits" or "Odd-sized PNG exceeds
// the portable render limit".
Status check_dimensions(std::uint32_t width, std::uint32_t height, std::uint32_t scale);

Result<Staged> stage(const vok_design_export::PngRenderPlan& plan,
                     const std::filesystem::path& renderer_root, const std::atomic<bool>& cancel,
                     const IdentitySources& sources = {});

}  // namespace vok_design_render
