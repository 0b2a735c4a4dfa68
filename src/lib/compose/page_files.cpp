// The program's own page files (page_files.hpp). They are small texts kept here rather than
// in the page's build: they belong to this program, not to the page every runtime serves.
#include "page_files.hpp"

#include <array>

#include "vok_desktop/compose/compose.hpp"

namespace vok_desktop::compose {

namespace {

// A 256 by 256 picture: the brand's blue square with the program's mark.
constexpr std::string_view kLogoSvg =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <rect width="256" height="256" rx="56" fill="#335eb7"/>
  <path d="M64 72h32l32 84 32-84h32l-48 116h-32z" fill="#ffffff"/>
</svg>
)svg";

// The extension's entry: the surfaces it announces are registered by the page's own modules,
// which its entry module (js/app.js) brings. That module is imported by the page's own URL of it,
// beside this folder, so it is the page's one instance, not a second copy; once it has run, the
// extension is announced ready with the surfaces it provides. The views those modules load on
// first use stay loaded then, so the page's first load carries none of them.
constexpr std::string_view kEntryScript = R"js(// The program's page extension.
import "../js/app.js";
const surfaces = ["agents", "models", "account", "updates", "place", "inspect", "agent-chat", "diagram", "changes", "ambient"];
const announce = (api) => api.extensionReady("reduzuv", surfaces);
if (window.vok) announce(window.vok);
else window.addEventListener("vok:api-ready", (e) => announce(e.detail), { once: true });
)js";

constexpr std::string_view kExtensionStyles =
    R"css(/* The extension's surfaces: the sidebar's brand row with the program's logo. */
.brand .logo { border-radius: 5px; }
)css";

constexpr std::string_view kProductStyles =
    R"css(/* The product's surfaces: the brand's name beside its logo. */
.brand .brand-name { white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }
)css";

constexpr std::string_view kBrandStyles =
    R"css(/* The brand layer, loaded last: the brand's colour (the page's accent, when it sets none). */
:root { --accent: #335eb7; }
)css";

constexpr auto kFiles = std::to_array<PageFile>({
    {kLogo, kLogoSvg},
    {kExtensionScript, kEntryScript},
    {kStyleSheets[0], kExtensionStyles},
    {kStyleSheets[1], kProductStyles},
    {kStyleSheets[2], kBrandStyles},
});

// The pictures, drawn by web/tools/mascot.mjs and carried by the page's build in its
// "ext/mascot/" folder.
constexpr auto kArtwork = std::to_array<std::string_view>({
    "mascot/idle.webp",
    "mascot/friendly.webp",
    "mascot/focused.webp",
    "mascot/done.webp",
    "mascot/curious.webp",
    "mascot/blue.webp",
    "mascot/ink.webp",
    "mascot/pearl.webp",
    "mascot/face-white.webp",
    "mascot/face-blue.webp",
    "mascot/face-pearl.webp",
    "mascot/face-ink.webp",
    "mascot/face-block.png",
    "mascot/face-pebble.png",
    "mascot/face-arch.png",
    "mascot/pets/blob-white.webp",
    "mascot/pets/blob-ink.webp",
    "mascot/pets/blob-blue.webp",
    "mascot/pets/blob-green.webp",
    "mascot/pets/blob-purple.webp",
    "mascot/pets/blob-pink.webp",
    "mascot/pets/blob-orange.webp",
    "mascot/pets/blob-yellow.webp",
    "mascot/pets/arch-white.webp",
    "mascot/pets/arch-ink.webp",
    "mascot/pets/arch-blue.webp",
    "mascot/pets/arch-green.webp",
    "mascot/pets/arch-purple.webp",
    "mascot/pets/arch-pink.webp",
    "mascot/pets/arch-orange.webp",
    "mascot/pets/arch-yellow.webp",
    "mascot/pets/block-white.webp",
    "mascot/pets/block-ink.webp",
    "mascot/pets/block-blue.webp",
    "mascot/pets/block-green.webp",
    "mascot/pets/block-purple.webp",
    "mascot/pets/block-pink.webp",
    "mascot/pets/block-orange.webp",
    "mascot/pets/block-yellow.webp",
    "mascot/pets/pebble-white.webp",
    "mascot/pets/pebble-ink.webp",
    "mascot/pets/pebble-blue.webp",
    "mascot/pets/pebble-green.webp",
    "mascot/pets/pebble-purple.webp",
    "mascot/pets/pebble-pink.webp",
    "mascot/pets/pebble-orange.webp",
    "mascot/pets/pebble-yellow.webp",
});

// The page loads these from its own "vendor/" and "fonts/"; the copies under "ext/" are the
// same bytes of the same table. Mermaid's one file is "vendor/mermaid.min.js" here, beside its
// licence and notices.
constexpr auto kShared = std::to_array<SharedFile>({
    {"vendor/ifc/web-ifc-api.js", "vendor/ifc/web-ifc-api.js"},
    {"vendor/ifc/web-ifc.wasm", "vendor/ifc/web-ifc.wasm"},
    {"vendor/ifc/LICENSE.md", "vendor/ifc/LICENSE.md"},
    {"vendor/ifc/THIRD_PARTY_NOTICES.txt", "vendor/ifc/THIRD_PARTY_NOTICES.txt"},
    {"vendor/three/three.module.js", "vendor/three/three.module.js"},
    {"vendor/three/three.core.js", "vendor/three/three.core.js"},
    {"vendor/three/loaders/GLTFLoader.js", "vendor/three/loaders/GLTFLoader.js"},
    {"vendor/three/loaders/STLLoader.js", "vendor/three/loaders/STLLoader.js"},
    {"vendor/three/controls/OrbitControls.js", "vendor/three/controls/OrbitControls.js"},
    {"vendor/three/utils/BufferGeometryUtils.js", "vendor/three/utils/BufferGeometryUtils.js"},
    {"vendor/three/utils/SkeletonUtils.js", "vendor/three/utils/SkeletonUtils.js"},
    {"vendor/three/LICENSE", "vendor/three/LICENSE"},
    {"vendor/maplibre/maplibre-gl.mjs", "vendor/maplibre/maplibre-gl.mjs"},
    {"vendor/maplibre/maplibre-gl-shared.mjs", "vendor/maplibre/maplibre-gl-shared.mjs"},
    {"vendor/maplibre/maplibre-gl-worker.mjs", "vendor/maplibre/maplibre-gl-worker.mjs"},
    {"vendor/maplibre/maplibre-gl.css", "vendor/maplibre/maplibre-gl.css"},
    {"vendor/maplibre/LICENSE.txt", "vendor/maplibre/LICENSE.txt"},
    {"vendor/noble-hashes/sha2.mjs", "vendor/noble-hashes/sha2.mjs"},
    {"vendor/noble-hashes/_md.mjs", "vendor/noble-hashes/_md.mjs"},
    {"vendor/noble-hashes/_u64.mjs", "vendor/noble-hashes/_u64.mjs"},
    {"vendor/noble-hashes/utils.mjs", "vendor/noble-hashes/utils.mjs"},
    {"vendor/noble-hashes/crypto.mjs", "vendor/noble-hashes/crypto.mjs"},
    {"vendor/noble-hashes/LICENSE", "vendor/noble-hashes/LICENSE"},
    {"vendor/mermaid.min.js", "vendor/mermaid/mermaid.min.js"},
    {"vendor/mermaid.LICENSE", "vendor/mermaid/LICENSE"},
    {"vendor/mermaid.THIRD_PARTY_NOTICES", "vendor/mermaid/THIRD_PARTY_NOTICES"},
    {"fonts/inter.woff2", "fonts/inter.woff2"},
    {"fonts/manrope.woff2", "fonts/manrope.woff2"},
    {"fonts/geistmono.woff2", "fonts/geistmono.woff2"},
    {"fonts/dmsans.woff2", "fonts/dmsans.woff2"},
    {"fonts/lora.woff2", "fonts/lora.woff2"},
    {"fonts/spacegrotesk.woff2", "fonts/spacegrotesk.woff2"},
    {"fonts/outfit.woff2", "fonts/outfit.woff2"},
    {"fonts/playfairdisplay.woff2", "fonts/playfairdisplay.woff2"},
    {"fonts/worksans.woff2", "fonts/worksans.woff2"},
    {"fonts/dmmono.woff2", "fonts/dmmono.woff2"},
    {"fonts/bitter.woff2", "fonts/bitter.woff2"},
    {"fonts/archivo.woff2", "fonts/archivo.woff2"},
    {"fonts/inter.LICENSE", "fonts/inter.LICENSE"},
    {"fonts/manrope.LICENSE", "fonts/manrope.LICENSE"},
    {"fonts/geistmono.LICENSE", "fonts/geistmono.LICENSE"},
    {"fonts/dmsans.LICENSE", "fonts/dmsans.LICENSE"},
    {"fonts/lora.LICENSE", "fonts/lora.LICENSE"},
    {"fonts/spacegrotesk.LICENSE", "fonts/spacegrotesk.LICENSE"},
    {"fonts/outfit.LICENSE", "fonts/outfit.LICENSE"},
    {"fonts/playfairdisplay.LICENSE", "fonts/playfairdisplay.LICENSE"},
    {"fonts/worksans.LICENSE", "fonts/worksans.LICENSE"},
    {"fonts/dmmono.LICENSE", "fonts/dmmono.LICENSE"},
    {"fonts/bitter.LICENSE", "fonts/bitter.LICENSE"},
    {"fonts/archivo.LICENSE", "fonts/archivo.LICENSE"},
});

}  // namespace

std::span<const SharedFile> shared_files() {
  return kShared;
}

std::span<const PageFile> page_files() {
  return kFiles;
}

std::span<const std::string_view> page_artwork() {
  return kArtwork;
}

}  // namespace vok_desktop::compose
