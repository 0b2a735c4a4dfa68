// The program's own page files: the logo, the extension's entry script and the three style
// sheets the page loads after its own, in that order. The page's look names them (`logo`,
// `extension_script`, `stylesheet`) and the page's table serves them under "ext/".
#pragma once

#include <span>
#include <string_view>

namespace vok_desktop::compose {

struct PageFile {
  std::string_view path;   // below "ext/"
  std::string_view bytes;  // the file's text, compiled in
};

inline constexpr std::string_view kLogo = "logo.svg";
inline constexpr std::string_view kExtensionScript = "reduzuv.js";
// Loaded in this order: the extension's surfaces, the product's, then the brand layer last.
inline constexpr std::string_view kStyleSheets[] = {"reduzuv.css", "product.css", "brand.css"};

// Every file above, the logo first.
std::span<const PageFile> page_files();

// A file of the page's build served under "ext/" too: the outside libraries the page carries
// with their licences, and Design Studio's fonts with theirs.
struct SharedFile {
  std::string_view path;  // below "ext/"
  std::string_view from;  // its path in the page's table
};

// The libraries' and the fonts' files, in the order they are registered.
std::span<const SharedFile> shared_files();

}  // namespace vok_desktop::compose
