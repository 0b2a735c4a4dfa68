// libarchive, opened on first use rather than linked (shared_library.hpp): with it come
// libxml2, liblz4, libbz2 and libacl, which every start of the program would load and relocate
// although only archives need them. Its calls are looked up once for the whole process, and the
// library stays open. Callers include libarchive's own headers through this one.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string_view>

namespace vok_os::archive_library {

// The library's calls this program makes, each named as libarchive's `archive_<name>`.
struct Calls {
  decltype(&archive_entry_clear) entry_clear = nullptr;
  decltype(&archive_entry_filetype) entry_filetype = nullptr;
  decltype(&archive_entry_free) entry_free = nullptr;
  decltype(&archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&archive_entry_new) entry_new = nullptr;
  decltype(&archive_entry_pathname) entry_pathname = nullptr;
  decltype(&archive_entry_pathname_utf8) entry_pathname_utf8 = nullptr;
  decltype(&archive_entry_perm) entry_perm = nullptr;
  decltype(&archive_entry_set_filetype) entry_set_filetype = nullptr;
  decltype(&archive_entry_set_mtime) entry_set_mtime = nullptr;
  decltype(&archive_entry_set_pathname) entry_set_pathname = nullptr;
  decltype(&archive_entry_set_pathname_utf8) entry_set_pathname_utf8 = nullptr;
  decltype(&archive_entry_set_perm) entry_set_perm = nullptr;
  decltype(&archive_entry_set_size) entry_set_size = nullptr;
  decltype(&archive_entry_set_symlink) entry_set_symlink = nullptr;
  decltype(&archive_entry_size) entry_size = nullptr;
  decltype(&archive_entry_size_is_set) entry_size_is_set = nullptr;
  decltype(&archive_entry_symlink) entry_symlink = nullptr;
  decltype(&archive_error_string) error_string = nullptr;
  decltype(&archive_read_data) read_data = nullptr;
  decltype(&archive_read_free) read_free = nullptr;
  decltype(&archive_read_new) read_new = nullptr;
  decltype(&archive_read_next_header) read_next_header = nullptr;
  decltype(&archive_read_open_fd) read_open_fd = nullptr;
  decltype(&archive_read_open_memory) read_open_memory = nullptr;
  decltype(&archive_read_support_format_empty) read_support_format_empty = nullptr;
  decltype(&archive_read_support_format_tar) read_support_format_tar = nullptr;
  decltype(&archive_read_support_format_zip_seekable) read_support_format_zip_seekable = nullptr;
  decltype(&archive_write_close) write_close = nullptr;
  decltype(&archive_write_data) write_data = nullptr;
  decltype(&archive_write_finish_entry) write_finish_entry = nullptr;
  decltype(&archive_write_free) write_free = nullptr;
  decltype(&archive_write_header) write_header = nullptr;
  decltype(&archive_write_new) write_new = nullptr;
  decltype(&archive_write_open2) write_open2 = nullptr;
  decltype(&archive_write_open_fd) write_open_fd = nullptr;
  decltype(&archive_write_set_bytes_in_last_block) write_set_bytes_in_last_block = nullptr;
  decltype(&archive_write_set_bytes_per_block) write_set_bytes_per_block = nullptr;
  decltype(&archive_write_set_format_gnutar) write_set_format_gnutar = nullptr;
  decltype(&archive_write_set_format_zip) write_set_format_zip = nullptr;
  decltype(&archive_write_set_options) write_set_options = nullptr;
};

// What a caller says where `calls()` is null.
inline constexpr std::string_view kUnavailable = "libarchive.so.13 could not be loaded";

// The calls, every one found; null where the library cannot be opened or lacks one of them.
const Calls* calls();

}  // namespace vok_os::archive_library
