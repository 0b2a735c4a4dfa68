// Retained assets. A read walks the path one component at a time from the caller's folder
// (O_NOFOLLOW everywhere, non-blocking so a pipe cannot stall it), reads at most one byte more
// than the recorded size, and then proves that nothing was replaced: the file and every
// folder on the path are looked up again by name and must still be the ones it read through.
#include "vok_design_drafts/files/retained_assets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "records/system_text.hpp"
#include "vok_design/model/asset.hpp"
#include "vok_os/fs/file.hpp"

namespace vok_design_drafts {

namespace {

using vok_os::fs::File;

// Checks for 64 hex digits. Upper case passes only with any_case, which add_asset uses before it
// lowers the digest.
bool hex_digest(std::string_view text, bool any_case) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (any_case && c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// The '/'-separated components of a relative path, each a plain name; none when the path
// breaks the rule.
std::optional<std::vector<std::string_view>> components(std::string_view path) {
  if (path.size() > kMostRetainedPath) return std::nullopt;
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    // "a/b.png" gives "a" and "b.png". "/a", "a//b" and "a/" each produce an empty part and are
    // refused, so a returned list has at least one component. The views point into path, which
    // must outlive them.
    const std::size_t slash = path.find('/', at);
    const std::string_view part =
        path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    // The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the
    // view would end before it.
    if (part.empty() || part == "." || part == ".." ||
        part.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos)
      return std::nullopt;
    out.push_back(part);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

using detail::system_text;

Result<struct stat> examine(const File& f) {
  auto st = f.status();
  if (!st) return std::unexpected(Error(st.error().message()));
  return *st;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// Opens one component inside dir. A NUL is refused first because c_str() would cut the name there
// and open a different entry.
Result<File> open_retained_component(int dir, std::string_view name, bool directory) {
  if (name.find('\0') != std::string_view::npos) return fail("Invalid asset path");
  const std::string n(name);
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (directory ? O_DIRECTORY : 0);
  const int fd = ::openat(dir, n.c_str(), flags);
  if (fd < 0) return std::unexpected(Error("Cannot open saved asset: " + system_text(errno)));
  return File(fd);
}

// Adds an asset to the set with its digest in lower case, the form the read functions demand.
// Adding an identical asset twice is harmless.
Status add_asset(RetainedSet& set, const vok_design::model::Asset& asset) {
  if (asset.path.empty() || !components(asset.path) || !hex_digest(asset.digest, true) ||
      asset.byte_count > kMostRetainedAssetBytes)
    return fail("Saved asset identity is invalid");
  RetainedAsset retained{asset.path, asset.digest, asset.byte_count};
  for (char& c : retained.digest)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  // A checked path cannot contain NUL, so it separates path from digest without ambiguity. A clash
  // on this key therefore means the same path and digest with a different byte count; one path
  // with two digests makes two entries.
  std::string key = retained.path;
  key.push_back('\0');
  key += retained.digest;
  const auto [it, inserted] = set.emplace(std::move(key), retained);
  if (!inserted && it->second != retained) return fail("Saved asset identities disagree");
  return {};
}

Result<std::string> read_retained_asset(const File& workspace, const RetainedAsset& asset) {
  return read_retained_asset_with_hook(workspace, asset, open_retained_component);
}

// Opens by name, including the repeat lookups after the read, go through open_component, so a
// replacement must keep the no-follow behaviour of open_retained_component.
Result<std::string> read_retained_asset_with_hook(const File& workspace, const RetainedAsset& asset,
                                                  const RetainedOpen& open_component) {
  if (asset.byte_count > kMostRetainedAssetBytes || !hex_digest(asset.digest, false))
    return fail("Invalid saved asset identity");
  const auto parts = components(asset.path);
  if (!parts) return fail("Invalid saved asset path");

  auto first = workspace.duplicate();
  if (!first) return std::unexpected(Error(first.error().message()));
  // chain[0] is a duplicate of the caller's folder and chain[i] is the folder opened for component
  // i - 1. The handles stay open so that they can be compared with a second lookup at the end.
  std::vector<File> chain;
  chain.push_back(std::move(*first));
  for (std::size_t i = 0; i + 1 < parts->size(); ++i)
    chain.push_back(VOK_TRY(open_component(chain.back().fd(), (*parts)[i], true)));
  const std::string_view leaf = parts->back();
  File file = VOK_TRY(open_component(chain.back().fd(), leaf, false));

  const struct stat before = VOK_TRY(examine(file));
  if (!S_ISREG(before.st_mode) || before.st_nlink != 1 ||
      static_cast<std::uint64_t>(before.st_size) != asset.byte_count)
    return fail("Saved asset size or type changed");
  std::string bytes;
  // For a recorded size of 10 the buffer holds 11 bytes: a file that has grown fills the extra
  // byte, and got becomes 11 and fails the size check.
  bytes.resize(asset.byte_count + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(file.fd(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(Error(system_text(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  if (got != asset.byte_count || digest(bytes) != asset.digest)
    return fail("Saved asset content changed");

  // Two comparisons follow: the open file against its earlier state, where the modification time
  // can reveal a rewrite of the same size, and the file now found under the name, which reveals a
  // replacement.
  const struct stat after = VOK_TRY(examine(file));
  File again = VOK_TRY(open_component(chain.back().fd(), leaf, false));
  const struct stat named = VOK_TRY(examine(again));
  if (after.st_nlink != 1 || static_cast<std::uint64_t>(after.st_size) != asset.byte_count ||
      named.st_nlink != 1 || !same_file(before, after) || !same_file(before, named) ||
      before.st_mtim.tv_sec != after.st_mtim.tv_sec ||
      before.st_mtim.tv_nsec != after.st_mtim.tv_nsec)
    return fail("Saved asset changed during read");
  // Starts at 1 because chain[0] has no component name to look up. For "a/b/c.png", i = 2 looks up
  // "b" inside the held "a" and compares it with the "b" that was read through.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    const struct stat held = VOK_TRY(examine(chain[i]));
    File looked = VOK_TRY(open_component(chain[i - 1].fd(), (*parts)[i - 1], true));
    const struct stat now = VOK_TRY(examine(looked));
    if (!same_file(held, now)) return fail("Saved asset directory changed");
  }
  return bytes;
}

}  // namespace vok_design_drafts
