// PageAssets: the files of the program's own page as the client server serves them on GET
// (the desktop shell's embedded UI files). Implemented by the application; the server holds
// it shared and read-only, from many connection tasks at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vok_server {

// One file: its bytes, owned (read from disk, filled in) or borrowed from bytes that outlive
// the server (the program's built-in files, answered from where they lie), and its media type.
struct PageAsset {
  std::variant<std::string, std::string_view> bytes;
  std::string content_type;
};

class PageAssets {
 public:
  virtual ~PageAssets() = default;
  // The file at a request path (undecoded, as received), or none.
  virtual std::optional<PageAsset> get(std::string_view path) const = 0;
  // Files shown inside the page's own frames (served with frame-ancestors 'self').
  virtual bool is_frame_asset(std::string_view path) const = 0;
  // WebAssembly worker scripts (served with the worker policy).
  virtual bool is_wasm_worker(std::string_view path) const = 0;
  // The page's title, the name of its web application manifest.
  virtual std::string title() const = 0;
};

}  // namespace vok_server
