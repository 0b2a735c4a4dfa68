// libarchive's calls, looked up once (archive_library.hpp).
#include "vok_os/archive_library.hpp"

#include "vok_os/shared_library.hpp"

namespace vok_os::archive_library {

// Loads libarchive when it is first needed and gathers its functions in one table that later
// callers share. The handle from shared_library::open goes to a chain of find calls, one for each
// function, and each call is given the table member that belongs to its name. The outcome is all
// or nothing: callers get a table in which every lookup succeeded, or null when the library or any
// one function is missing. They must therefore test the pointer before using any member.
const Calls* calls() {
  // The initialiser of a function's static runs once, and threads that arrive during it wait for
  // its end. The outcome is kept for the life of the process, null included, so a library
  // installed after a failed first call is not noticed.
  static const Calls* const loaded = []() -> const Calls* {
    void* h = shared_library::open("libarchive.so.13");
    // Without a handle there is nothing to search, so the lookups are skipped.
    if (!h) return nullptr;
    using shared_library::find;
    // Static because the pointer returned below must stay valid after the lambda ends.
    static Calls c;
    // The && chain stops at the first name that is not found, which leaves the members after it
    // without a lookup. A function added to the table needs its own line here, or it would be
    // handed out without having been looked up.
    const bool found =
        find(h, "archive_entry_clear", c.entry_clear) &&
        find(h, "archive_entry_filetype", c.entry_filetype) &&
        find(h, "archive_entry_free", c.entry_free) &&
        find(h, "archive_entry_hardlink", c.entry_hardlink) &&
        find(h, "archive_entry_new", c.entry_new) &&
        find(h, "archive_entry_pathname", c.entry_pathname) &&
        find(h, "archive_entry_pathname_utf8", c.entry_pathname_utf8) &&
        find(h, "archive_entry_perm", c.entry_perm) &&
        find(h, "archive_entry_set_filetype", c.entry_set_filetype) &&
        find(h, "archive_entry_set_mtime", c.entry_set_mtime) &&
        find(h, "archive_entry_set_pathname", c.entry_set_pathname) &&
        find(h, "archive_entry_set_pathname_utf8", c.entry_set_pathname_utf8) &&
        find(h, "archive_entry_set_perm", c.entry_set_perm) &&
        find(h, "archive_entry_set_size", c.entry_set_size) &&
        find(h, "archive_entry_set_symlink", c.entry_set_symlink) &&
        find(h, "archive_entry_size", c.entry_size) &&
        find(h, "archive_entry_size_is_set", c.entry_size_is_set) &&
        find(h, "archive_entry_symlink", c.entry_symlink) &&
        find(h, "archive_error_string", c.error_string) &&
        find(h, "archive_read_data", c.read_data) && find(h, "archive_read_free", c.read_free) &&
        find(h, "archive_read_new", c.read_new) &&
        find(h, "archive_read_next_header", c.read_next_header) &&
        find(h, "archive_read_open_fd", c.read_open_fd) &&
        find(h, "archive_read_open_memory", c.read_open_memory) &&
        find(h, "archive_read_support_format_empty", c.read_support_format_empty) &&
        find(h, "archive_read_support_format_tar", c.read_support_format_tar) &&
        find(h, "archive_read_support_format_zip_seekable", c.read_support_format_zip_seekable) &&
        find(h, "archive_write_close", c.write_close) &&
        find(h, "archive_write_data", c.write_data) &&
        find(h, "archive_write_finish_entry", c.write_finish_entry) &&
        find(h, "archive_write_free", c.write_free) &&
        find(h, "archive_write_header", c.write_header) &&
        find(h, "archive_write_new", c.write_new) &&
        find(h, "archive_write_open2", c.write_open2) &&
        find(h, "archive_write_open_fd", c.write_open_fd) &&
        find(h, "archive_write_set_bytes_in_last_block", c.write_set_bytes_in_last_block) &&
        find(h, "archive_write_set_bytes_per_block", c.write_set_bytes_per_block) &&
        find(h, "archive_write_set_format_gnutar", c.write_set_format_gnutar) &&
        find(h, "archive_write_set_format_zip", c.write_set_format_zip) &&
        find(h, "archive_write_set_options", c.write_set_options);
    // A partly filled table never leaves the lambda.
    return found ? &c : nullptr;
  }();
  return loaded;
}

}  // namespace vok_os::archive_library
