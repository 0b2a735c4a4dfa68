// Finding the clipboard helper and proving its file and every directory above it.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "drovik_macos/input/clipboard.hpp"
#include "input/clipboard_wire.hpp"
#include "input/os_text.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_macos::input::clipboard {

namespace wire = clipboard_wire;
using drovik_core::AdapterError;
using drovik_core::ErrorCode;

namespace {

// The two kinds steer discover: kNotFound lets it try the next candidate, while kInvalid ends the
// search.
constexpr std::string_view kNotFound = "clipboard_helper_not_found";
constexpr std::string_view kInvalid = "clipboard_helper_invalid";

AdapterError refuse(std::string detail) {
  return invalid_with_kind(std::move(detail), kInvalid);
}

// Reads the POSIX ACL of one path from its extended attribute: version 2, then entries of
// (tag u16, permissions u16, id u32), little-endian.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclWrite = 0x02;

// Joins the bytes by position, so the result does not depend on the host's byte order: 02 00 00 00
// gives 2.
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

// Its address is what matters: it lies inside the loaded image that contains this code, which is
// how dladdr finds that image's file.
void helper_image_anchor() {}

// Gives the path of the executable or shared library that holds this code. The loader may report a
// relative name, which is resolved against the current directory.
std::optional<std::filesystem::path> containing_image() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&helper_image_anchor), &info) == 0 ||
      info.dli_fname == nullptr || info.dli_fname[0] == '\0')
    return std::nullopt;
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(info.dli_fname, ec);
  if (ec) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

}  // namespace

// Shared error for a helper that cannot be used. The kind in the details is read back by discover,
// so it must stay one of the two constants above.
AdapterError invalid_with_kind(std::string detail, std::string_view kind) {
  return AdapterError(ErrorCode::action_not_supported,
                      "The packaged macOS clipboard helper is missing or invalid")
      .with_platform_detail(std::move(detail))
      .with_details(vok_core::json::Value{{"kind", std::string(kind)},
                                          {"helper", std::string(wire::kHelperName)}})
      .with_delivery(drovik_core::DeliveryDisposition::not_delivered);
}

// Tells whether the ACL lets someone else write to the path: true for a writable entry of another
// user or of a named group. An unreadable or malformed ACL is an error and not false, and
// read_identity refuses the helper on it.
vok_core::Expected<bool, std::string> acl_has_mutating_allow(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // c_str ends at the first NUL, so a path containing one would have a different, shorter path
  // examined.
  if (text.find('\0') != std::string::npos)
    return std::unexpected(std::string("path contains NUL"));
  unsigned char buffer[4096];
  const ssize_t n = ::lgetxattr(text.c_str(), "system.posix_acl_access", buffer, sizeof buffer);
  if (n < 0) {
    const int err = errno;
    // No ACL, or a filesystem without ACL support, means that the mode bits alone decide, and
    // read_identity checks those itself.
    if (err == ENODATA || err == ENOTSUP) return false;
    if (err == ERANGE) return std::unexpected(std::string("ACL too large"));
    return std::unexpected(os_text(err));
  }
  // A 4-byte version is followed by whole 8-byte entries. 44 bytes hold (44 - 4) / 8 = 5 entries,
  // while 45 bytes are refused.
  if (n < 4 || (n - 4) % 8 != 0 || le32(buffer) != 2)
    return std::unexpected(std::string("unreadable ACL"));
  std::vector<AclEntry> entries;
  // The mask caps what named users and groups may do, and without one their entries apply as
  // written. Since it can follow the entries it limits, they are collected first and judged
  // afterwards. A mask of 5 (read and execute) has 5 & 2 = 0, so no named entry can write.
  bool mask_allows_write = true;
  for (ssize_t at = 4; at < n; at += 8) {
    const AclEntry e{static_cast<std::uint16_t>(buffer[at] | buffer[at + 1] << 8),
                     static_cast<std::uint16_t>(buffer[at + 2] | buffer[at + 3] << 8),
                     le32(buffer + at + 4)};
    if (e.tag == kAclMask) mask_allows_write = (e.perm & kAclWrite) != 0;
    entries.push_back(e);
  }
  if (!mask_allows_write) return false;
  const std::uint32_t self = ::geteuid();
  for (const AclEntry& e : entries) {
    if ((e.perm & kAclWrite) == 0) continue;
    // With an effective user id of 1000, an entry for user 1001 with permissions 6 gives true, as
    // 6 & 2 is 2. The same entry for user 1000 is ignored, being the process's own user.
    if (e.tag == kAclUser && e.id != self) return true;
    if (e.tag == kAclGroup) return true;
  }
  return false;
}

// Proves the candidate step by step: name, file type, resolved path, owner and mode, ACL, then
// each directory up to the root. The first failed check refuses the helper, and the values seen on
// the way form the identity that revalidate compares later.
Result<HelperIdentity> read_identity(const std::filesystem::path& candidate) {
  if (candidate.filename().native() != wire::kHelperName)
    return std::unexpected(refuse("Helper path has the wrong packaged basename"));
  // lstat does not follow a link in the last component, so a symlink in place of the helper is
  // refused. Links in the parent directories are allowed and get resolved by canonical below.
  struct stat st {};
  if (::lstat(candidate.c_str(), &st) != 0) {
    const int err = errno;
    // An absent file or a path leading through a non-directory counts as not found. Other
    // failures, such as denied access, are invalid and stop the search.
    return std::unexpected(
        invalid_with_kind(candidate.native() + ": " + os_text(err),
                          err == ENOENT || err == ENOTDIR ? kNotFound : kInvalid));
  }
  if (!S_ISREG(st.st_mode))
    return std::unexpected(refuse("Helper must be a regular file, not a symlink"));
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(candidate, ec);
  if (ec) return std::unexpected(refuse(candidate.native() + ": " + ec.message()));
  // The status is read again because the checks and recorded fields below must describe the
  // resolved path that will be launched.
  if (::lstat(canonical.c_str(), &st) != 0)
    return std::unexpected(refuse(canonical.native() + ": " + os_text(errno)));
  // Mode 0755 passes: 0755 & 0111 is nonzero and 0755 & 0022 is 0. Mode 0775 fails, since 0775 &
  // 0022 leaves 0020. A second hard link is refused because it would make the same file reachable
  // through directories that are not checked here.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 0111) == 0 ||
      (st.st_mode & 0022) != 0 || st.st_uid != ::geteuid())
    return std::unexpected(
        refuse("Helper must be an owner-matched, executable, single-link regular file with no "
               "group/world writes"));
  auto acl = acl_has_mutating_allow(canonical);
  if (!acl) return std::unexpected(refuse("Could not verify helper ACL: " + acl.error()));
  if (*acl) return std::unexpected(refuse("Helper ACL permits another principal to modify it"));

  HelperIdentity identity;
  identity.path = canonical;
  identity.device = st.st_dev;
  identity.inode = st.st_ino;
  identity.links = st.st_nlink;
  identity.owner = st.st_uid;
  identity.mode = st.st_mode & 07777;
  if (!canonical.has_parent_path() || canonical.parent_path() == canonical)
    return std::unexpected(refuse("Helper has no parent directory"));
  // Whoever can write to a directory can replace what lies beneath it, so the walk goes up to the
  // root. For /opt/app/helper it visits /opt/app, /opt and /.
  std::filesystem::path dir = canonical.parent_path();
  while (true) {
    struct stat ds {};
    if (::lstat(dir.c_str(), &ds) != 0)
      return std::unexpected(
          refuse("Could not verify helper directory " + dir.native() + ": " + os_text(errno)));
    // A directory must belong to root or to the effective user. Group or world write is tolerated
    // only with the sticky bit, which stops others from renaming or deleting entries they do not
    // own: mode 01777 passes and 0777 does not.
    bool untrusted = !S_ISDIR(ds.st_mode) || (ds.st_uid != 0 && ds.st_uid != ::geteuid()) ||
                     ((ds.st_mode & 0022) != 0 && (ds.st_mode & 01000) == 0);
    if (!untrusted) {
      auto dir_acl = acl_has_mutating_allow(dir);
      if (!dir_acl)
        return std::unexpected(refuse("Could not verify helper directory ACL: " + dir_acl.error()));
      untrusted = *dir_acl;
    }
    if (untrusted)
      return std::unexpected(refuse(
          "Helper path crosses a directory writable by an untrusted principal: " + dir.native()));
    identity.directories.push_back({dir, static_cast<std::uint64_t>(ds.st_dev),
                                    static_cast<std::uint64_t>(ds.st_ino), ds.st_uid,
                                    static_cast<std::uint32_t>(ds.st_mode & 07777)});
    const std::filesystem::path parent = dir.parent_path();
    // The parent of the root is the root itself, which ends the walk after the root has been
    // checked.
    if (parent == dir || parent.empty()) break;
    dir = parent;
  }
  return identity;
}

// An explicit path from the environment is the only candidate when it is set: if it fails, there
// is no fallback. Otherwise the helper is looked for beside the running executable, then beside
// the image that contains this code.
Result<HelperIdentity> discover() {
  if (const char* explicit_path = std::getenv(std::string(wire::kPathVariable).c_str())) {
    const std::filesystem::path path(explicit_path);
    if (!path.is_absolute())
      return std::unexpected(refuse("Explicit helper path must be absolute"));
    return read_identity(path);
  }
  std::vector<std::filesystem::path> candidates;
  if (auto exe = running_executable()) candidates.push_back(exe->parent_path() / wire::kHelperName);
  if (auto image = containing_image()) {
    std::filesystem::path next = image->parent_path() / wire::kHelperName;
    // When this code is linked into the executable itself, both lookups can give the same path,
    // which is then tried only once.
    bool known = false;
    for (const auto& c : candidates) known = known || c == next;
    if (!known) candidates.push_back(std::move(next));
  }
  for (const auto& candidate : candidates) {
    auto identity = read_identity(candidate);
    if (identity) return identity;
    const vok_core::json::Value* details = identity.error().details();
    // Only an absent helper leads on to the next candidate. One that exists but fails a check is
    // reported at once, so a bad helper beside the executable is not hidden by a good one
    // elsewhere.
    if (details == nullptr || !details->is_object() || details->value("kind", "") != kNotFound)
      return identity;
  }
  return std::unexpected(refuse("No colocated packaged helper was found"));
}

// Runs all the checks of read_identity again and then compares the result with the earlier
// identity. A helper replaced by another that would pass by itself is still refused when its
// identity differs.
Result<void> revalidate(const HelperIdentity& identity) {
  HelperIdentity fresh = VOK_TRY(read_identity(identity.path));
  if (!(fresh == identity))
    return std::unexpected(refuse("Helper filesystem identity changed during launch"));
  return {};
}

}  // namespace drovik_macos::input::clipboard
