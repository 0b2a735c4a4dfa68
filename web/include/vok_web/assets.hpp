// The program's own page, built into the program: the table of its files.
//
// The page's sources live in web/src; the build turns them into plain files (web/build.mjs)
// and embeds each one here as raw bytes. The asset lookup of the user-interface layer serves
// the page from this table when no saved release or development folder supplies a file.
//
// Promises: the entries are sorted by path in byte order; paths are relative to the page's
// root ("index.html", "js/app.js"), use "/" and never start with it; the bytes and texts
// live for the whole program and never change.
#pragma once

#include <span>
#include <string_view>

namespace vok_web {

// One built-in page file.
struct Asset {
  std::string_view path;          // "js/app.js"
  std::string_view bytes;         // the file's content, byte for byte
  std::string_view content_type;  // by the path's extension: "text/javascript; charset=utf-8"
};

// Every built-in page file, sorted by path in byte order.
std::span<const Asset> assets() noexcept;

}  // namespace vok_web
