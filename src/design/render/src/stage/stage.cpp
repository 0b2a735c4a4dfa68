/*
 * Copies one PNG render plan into a slot folder on disk and builds the JSON request that describes
 * it. stage() checks the cancel flag, screen identity, dimensions and file count before it opens
 * storage, then takes a RenderSlot and writes the screen, the assets and two embedded helper
 * programs into it. An asset's name must carry the SHA-256 of its own bytes, the default Inter
 * font excepted. The slot and the encoded request move together into the returned Staged; an early
 * return destroys the slot held so far. The cancel flag is also handed to every file write.
 */
#include "vok_design_render/stage/stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "vok_core/hash.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_design_export/fonts/font_catalog.hpp"

extern "C" const char vok_png_supervisor[], vok_png_supervisor_end[], vok_png_renderer[],
    vok_png_renderer_end[];

namespace vok_design_render {

using vok_design::Error;
using vok_design::fail;

// The length is the distance between the start and end symbols, so a zero byte inside a program
// does not cut it short.
HelperPrograms helper_programs() {
  return {
      {vok_png_supervisor, static_cast<std::size_t>(vok_png_supervisor_end - vok_png_supervisor)},
      {vok_png_renderer, static_cast<std::size_t>(vok_png_renderer_end - vok_png_renderer)}};
}

namespace {

// The id becomes part of a file name, so it may hold no slash, dot or space: "s1" passes, "../s1"
// fails at its first character.
bool identity_text(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The match is exact and in lower case: "PNG" or "jpeg" yields the empty view, which stage()
// refuses as unsupported.
std::string_view media_type_of(std::string_view extension) {
  if (extension == "ttf") return "font/ttf";
  if (extension == "otf") return "font/otf";
  if (extension == "png") return "image/png";
  if (extension == "jpg") return "image/jpeg";
  if (extension == "webp") return "image/webp";
  if (extension == "woff2") return "font/woff2";
  return {};
}

nlohmann::ordered_json resource(std::string_view path, std::string_view bytes,
                                std::string_view media_type) {
  nlohmann::ordered_json r;
  r["path"] = path;
  r["sha256"] = vok_core::hash::sha256_hex(bytes);
  r["size"] = bytes.size();
  r["mediaType"] = media_type;
  return r;
}

}  // namespace

// The products are 64-bit, so a huge 32-bit width cannot wrap into range. A zero width or height
// gives a product below 1 and is refused; 4096 by 4096 is exactly 16777216 and still passes.
Status check_dimensions(std::uint32_t width, std::uint32_t height, std::uint32_t scale) {
  const std::uint64_t pw = static_cast<std::uint64_t>(width) * scale;
  const std::uint64_t ph = static_cast<std::uint64_t>(height) * scale;
  if (scale < 1 || scale > 3 || pw < 1 || ph < 1 || pw > 4096 || ph > 4096 || pw * ph > 16777216) {
    return fail("PNG dimensions exceed limits");
  }
  // One odd side is enough for the tighter limit: 2049 by 100 is refused here, while 2050 by 100
  // passes.
  if ((pw % 2 == 1 || ph % 2 == 1) && (pw > 2048 || ph > 2048 || pw * ph > 4194304)) {
    return fail("Odd-sized PNG exceeds the portable render limit");
  }
  return {};
}

Result<Staged> stage(const vok_design_export::PngRenderPlan& plan,
                     const std::filesystem::path& renderer_root, const std::atomic<bool>& cancel,
                     const IdentitySources& sources) {
  if (cancel.load(std::memory_order_acquire)) return fail("PNG staging was cancelled");
  if (!identity_text(plan.screen_id)) return fail("Invalid screen identity");
  VOK_TRY(check_dimensions(plan.width, plan.height, plan.scale));
  // The renderer takes at most 10,100 assets and a slot is emptied within 20,500 entries: a
  // larger plan is refused before it can leave a slot that cannot be cleaned.
  if (plan.files.size() > kMostPlanFiles) return fail("Renderer request exceeds limits");
  // O_NOFOLLOW refuses a symbolic link as the last path component. The checks below run on this
  // open descriptor, so they judge the same directory the slot is taken from, even if the path is
  // renamed meanwhile.
  Fd root(::open(renderer_root.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
  if (!root) {
    return std::unexpected(
        Error(fmt::format("Cannot open renderer storage: {}", std::strerror(errno))));
  }
  VOK_TRY(private_directory(root.get()));
  VOK_TRY(local_filesystem(root.get()));
  const std::string boot = VOK_TRY(boot_identity(sources));
  RenderSlot slot = VOK_TRY(RenderSlot::acquire(root.get(), renderer_root, boot));

  const std::string screen_name = fmt::format("screen-{}.html", plan.screen_id);
  auto screen = plan.files.find(screen_name);
  if (screen == plan.files.end()) return fail("Render screen is missing");
  if (screen->second.size() > 33554432) return fail("Render screen exceeds limits");
  VOK_TRY(create_file(slot.slot_fd(), screen_name, screen->second, 0600, &cancel));
  if (mkdirat(slot.slot_fd(), "assets", 0700) != 0) {
    return std::unexpected(
        Error(fmt::format("Cannot create renderer assets: {}", std::strerror(errno))));
  }
  Fd assets(::openat(slot.slot_fd(), "assets", O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW | O_RDONLY));
  if (!assets) {
    return std::unexpected(
        Error(fmt::format("Cannot open renderer assets: {}", std::strerror(errno))));
  }
  const std::string inter_digest(vok_design_export::default_font().sha256);
  nlohmann::ordered_json asset_list = nlohmann::ordered_json::array();
  for (const auto& [name, bytes] : plan.files) {
    // The screen is already written; the manifest and the font licence go neither into the slot
    // nor into the request.
    if (name == screen_name || name == "manifest.json" || name == "assets/OFL-inter.txt") continue;
    if (name.rfind("assets/", 0) != 0) return fail("Invalid renderer asset path");
    const std::string file = name.substr(7);
    // Assets lie in one flat folder: "assets/a/b.png" leaves "a/b.png" here and is refused. The
    // size limit is 20 MiB.
    if (file.empty() || file.find('/') != std::string::npos || bytes.size() > 20971520) {
      return fail("Invalid renderer asset");
    }
    // A name without a dot gets an empty type and is refused, so dot is a real position by the
    // time the name is compared with the digest.
    const auto dot = file.rfind('.');
    const std::string_view type = dot == std::string::npos
                                      ? std::string_view{}
                                      : media_type_of(std::string_view(file).substr(dot + 1));
    if (type.empty()) return fail("Unsupported renderer asset");
    const std::string digest = vok_core::hash::sha256_hex(bytes);
    // The fixed name is accepted just for the exact default font; other bytes under "inter.woff2"
    // fail the digest comparison below.
    const bool inter = file == "inter.woff2" && digest == inter_digest;
    if (!inter && file != digest + file.substr(dot)) return fail("Renderer asset identity changed");
    VOK_TRY(create_file(assets.get(), file, bytes, 0600, &cancel));
    asset_list.push_back(resource(name, bytes, type));
  }
  const HelperPrograms programs = helper_programs();
  VOK_TRY(create_file(slot.slot_fd(), "renderer", programs.renderer, 0700, &cancel));
  VOK_TRY(create_file(slot.slot_fd(), "supervisor", programs.supervisor, 0700, &cancel));

  // Checked ahead of the encoding so that a bad path gets a message of its own instead of a JSON
  // error.
  if (!vok_core::text::valid_utf8(slot.slot_path().string())) {
    return fail("Renderer path is not UTF-8");
  }
  if (!vok_core::text::valid_utf8(slot.cache_path().string())) {
    return fail("Renderer cache path is not UTF-8");
  }
  nlohmann::ordered_json request;
  request["root"] = slot.slot_path().string();
  request["cache"] = slot.cache_path().string();
  request["screen"] = resource(screen_name, screen->second, "text/html");
  request["assets"] = std::move(asset_list);
  nlohmann::ordered_json fonts = nlohmann::ordered_json::array();
  for (const auto& f : plan.required_fonts) {
    nlohmann::ordered_json font;
    font["family"] = f.family;
    font["weight"] = f.weight;
    fonts.push_back(std::move(font));
  }
  request["requiredFonts"] = std::move(fonts);
  request["width"] = plan.width;
  request["height"] = plan.height;
  request["scale"] = plan.scale;
  // Written strictly: a text that is not UTF-8 is refused, never replaced on the way.
  std::string body;
  try {
    body = request.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(fmt::format("Cannot encode renderer request: {}", e.what())));
  }
  if (body.size() > kMaxRequestBody) return fail("Renderer request exceeds limits");

  // The pixel sizes cannot wrap, as check_dimensions() held both products to 4096. The helper
  // paths are set afterwards because the slot has moved into staged.
  Staged staged{std::move(slot),
                {},
                {},
                std::move(body),
                plan.document_id,
                plan.document_digest,
                plan.screen_id,
                plan.revision,
                plan.width * plan.scale,
                plan.height * plan.scale};
  staged.supervisor = staged.slot.slot_path() / "supervisor";
  staged.renderer = staged.slot.slot_path() / "renderer";
  return staged;
}

}  // namespace vok_design_render
