// This program's serve contract and its server builds (contract.hpp).
#include "vok_desktop/computers/contract.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

#include "vok_core/hash.hpp"
#include "vok_core/random.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_desktop/version.hpp"
#include "vok_files/format/pdf.hpp"
#include "vok_net/http/client.hpp"
#include "vok_net/http/status_text.hpp"
#include "vok_os/fs/file.hpp"

namespace vok_desktop::computers {

namespace {

namespace fs = std::filesystem;

// Also both the folder and the file name that installed_here() looks for.
constexpr std::string_view kName = "vok-desktop";
constexpr std::string_view kMacFromAMac =
    "A Mac is set up from a Mac: this computer cannot make the program for it";

// The first line that is not blank, trimmed: "\n  abc \nmore" gives "abc". Output with nothing but
// white space gives nothing, which callers can tell from an empty line.
std::optional<std::string> first_line(std::string_view out) {
  while (!out.empty()) {
    // At the last line `lf` is npos; substr then takes the rest, and the loop ends below before
    // npos + 1 could wrap to 0.
    const std::size_t lf = out.find('\n');
    const std::string_view line = vok_core::text::trim_white_space(out.substr(0, lf));
    if (!line.empty()) return std::string(line);
    if (lf == std::string_view::npos) break;
    out.remove_prefix(lf + 1);
  }
  return std::nullopt;
}

// The digests of copies made by this process, by cache path with the size and modification
// time they and their source had: a later setup reuses a copy without reading it again while
// both are unchanged.
struct Copied {
  // The source is compared as well as the cache path, so a copy made from another program is not
  // reused.
  fs::path source;
  std::uintmax_t source_size = 0;
  fs::file_time_type source_time;
  fs::path cache;
  std::uintmax_t size = 0;
  fs::file_time_type time;
  std::string sha256;
};

// A static inside a function is made at first use, and C++ makes that safe between threads. One
// mutex serves the whole process, as the copies do.
std::mutex& copies_mutex() {
  static std::mutex m;
  return m;
}
// Lives in memory only: after a restart the first setup copies again, even when the cache file is
// still there. Read and changed under copies_mutex().
std::vector<Copied>& copies() {
  static std::vector<Copied> c;
  return c;
}

// Six bytes give twelve hex digits, so temporary names of different processes are unlikely to
// meet.
std::string random_suffix() {
  unsigned char bytes[6] = {};
  (void)vok_core::random::fill(bytes, sizeof bytes);  // a clash only fails the copy
  return vok_core::hash::to_hex(bytes, sizeof bytes);
}

DesktopError io(const std::error_code& ec, const fs::path& path) {
  return DesktopError(fmt::format("{}: {}", path.string(), ec.message()));
}

// A fresh copy of `program` at `cache`: written to a temporary sibling, synced, renamed.
DesktopResult<void> copy_into(const fs::path& program, const fs::path& cache) {
  std::error_code ec;
  fs::create_directories(cache.parent_path(), ec);
  if (ec) return std::unexpected(io(ec, cache.parent_path()));
  // In the same folder as the cache, since a rename replaces a file in one step only within one
  // file system.
  const fs::path temporary =
      cache.parent_path() / fmt::format(".{}.{}", cache.filename().string(), random_suffix());
  fs::copy_file(program, temporary, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::error_code ignored;  // the copy's error is the one to report
    fs::remove(temporary, ignored);
    return std::unexpected(io(ec, program));
  }
  ::chmod(temporary.c_str(), 0755);
  // Replaces an older copy at once: a reader that opens `cache` gets either the old file or the
  // new one, not a part of it.
  fs::rename(temporary, cache, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(io(ec, cache));
  }
  return {};
}

// The digest of a copy of `source` at `cache`: the copy made before while neither changed,
// else a fresh one. The caller holds copies_mutex().
DesktopResult<std::string> cached_copy(const fs::path& source, const fs::path& cache) {
  // The source's size and time are read before the copy. If the program is replaced while it is
  // copied, the next call sees other values and copies again.
  std::error_code ec;
  const auto source_size = fs::file_size(source, ec);
  if (ec) return std::unexpected(io(ec, source));
  const auto source_time = fs::last_write_time(source, ec);
  if (ec) return std::unexpected(io(ec, source));
  auto& known = copies();
  // A missing cache file makes the size or time call fail; the error checks at the end then reject
  // the entry whatever the failed call returned.
  for (const auto& c : known) {
    std::error_code e1, e2;
    if (c.cache == cache && c.source == source && c.source_size == source_size &&
        c.source_time == source_time && fs::file_size(cache, e1) == c.size &&
        fs::last_write_time(cache, e2) == c.time && !e1 && !e2)
      return c.sha256;
  }
  // Dropped before copying, so a copy that fails leaves no entry behind, and a cache path has one
  // entry at most.
  std::erase_if(known, [&](const Copied& c) { return c.cache == cache; });
  VOK_TRY(copy_into(source, cache));
  // Taken from the copy, not the source, because the copy is the file handed to the install.
  auto digest = vok_reach::setup::sha256_of(cache);
  if (!digest) return std::unexpected(DesktopError(digest.error().message()));
  known.push_back(Copied{.source = source,
                         .source_size = source_size,
                         .source_time = source_time,
                         .cache = cache,
                         .size = fs::file_size(cache, ec),
                         .time = fs::last_write_time(cache, ec),
                         .sha256 = *digest});
  return *digest;
}

// The release service's build of `triple` in the cache folder `builds`: the file there when
// its digest is the pinned one, else downloaded through "<cache>.part" and renamed over it,
// then checked; a build whose digest differs is never handed to the install.
DesktopResult<vok_reach::setup::Build> released_build(const ServerBuilds& released,
                                                      const fs::path& builds,
                                                      const std::string& triple,
                                                      const vok_os::sync::CancelToken& cancel) {
  constexpr std::string_view kMismatch = "The build did not match; nothing was installed";
  // A triple without a pinned digest is refused before a download starts, since there would be
  // nothing to check the build against.
  const auto pin = released.pinned.find(triple);
  if (pin == released.pinned.end() || pin->second.empty())
    return std::unexpected(DesktopError(std::string(kMismatch)));
  // The version is part of the name, so an updated program does not pick up the build of the one
  // before.
  const fs::path cache = builds / fmt::format("vok-desktop-{}-{}", kAppVersion, triple);
  const auto digest_of = [](const fs::path& file) -> DesktopResult<std::string> {
    auto digest = vok_reach::setup::sha256_of(file);
    if (!digest) return std::unexpected(DesktopError(digest.error().message()));
    return *digest;
  };
  std::error_code ec;
  // The file is hashed on each call, unlike the copies above, so a damaged or half-replaced cache
  // is noticed and downloaded again.
  if (fs::is_regular_file(cache, ec) && VOK_TRY(digest_of(cache)) == pin->second)
    return vok_reach::setup::Build{.path = cache, .sha256 = pin->second, .version = version()};
  fs::create_directories(builds, ec);
  if (ec) return std::unexpected(io(ec, builds));
  VOK_TRY(download(fmt::format("{}/{}/vok-desktop-{}", released.base, kAppVersion, triple), cache,
                   cancel));
  // A file that fails this check stays at `cache`, but it is not returned, and the next call finds
  // the same difference above and downloads it anew.
  if (VOK_TRY(digest_of(cache)) != pin->second)
    return std::unexpected(DesktopError(std::string(kMismatch)));
  return vok_reach::setup::Build{.path = cache, .sha256 = pin->second, .version = version()};
}

}  // namespace

// Streams the answer into "<cache>.part" and renames it when it is complete, so a stopped or
// failed download leaves an existing `cache` as it was. It does not judge the content;
// released_build() compares the digest.
DesktopResult<void> download(const std::string& address, const fs::path& cache,
                             const vok_os::sync::CancelToken& cancel) {
  // Cancelling can show up while the request is sent or while the body is read; both give these
  // words instead of a transport error.
  const auto stopped = [] { return std::unexpected(DesktopError("the download stopped")); };
  const vok_net::http::Client client(
      vok_net::http::ClientOptions{.redirects = vok_net::http::Redirects::followed});
  auto response = client.send(
      vok_net::http::Request{.method = vok_net::http::Method::get, .url = address}, cancel);
  if (!response) {
    if (response.error().stage == vok_net::http::TransportError::Stage::cancelled) return stopped();
    return std::unexpected(DesktopError(response.error().text()));
  }
  // Checked before the file is opened, so an error page is not written to disk as if it were the
  // build.
  if (response->status() < 200 || response->status() > 299)
    return std::unexpected(DesktopError(
        fmt::format("{} answered {}", address, vok_net::http::status_text(response->status()))));
  const fs::path part = cache.string() + ".part";
  // O_TRUNC drops what an earlier stopped download left: a download starts from the beginning and
  // does not resume.
  auto file = vok_os::fs::File::open(part, O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (!file)
    return std::unexpected(
        DesktopError(fmt::format("{}: {}", part.string(), file.error().message())));
  std::optional<std::string> failed;
  // Returning false ends the reading after a failed write. `failed` is looked at before `read`, so
  // the disk's error is reported and not the stop it caused.
  auto read = response->read_each([&](std::string_view piece) {
    if (auto written = file->write_all(piece); !written) {
      failed = fmt::format("{}: {}", part.string(), written.error().message());
      return false;
    }
    return true;
  });
  if (failed) return std::unexpected(DesktopError(*failed));
  if (!read) {
    if (read.error().stage == vok_net::http::TransportError::Stage::cancelled) return stopped();
    return std::unexpected(DesktopError(read.error().text()));
  }
  // The data is synced before the rename, so that after a power loss the final name does not stand
  // for a file whose content was not yet written.
  if (auto synced = file->sync_data(); !synced)
    return std::unexpected(
        DesktopError(fmt::format("{}: {}", part.string(), synced.error().message())));
  // Closing can report a write error that came late, so it is checked before the file gets its
  // final name.
  if (auto closed = file->close(); !closed)
    return std::unexpected(
        DesktopError(fmt::format("{}: {}", part.string(), closed.error().message())));
  std::error_code ec;
  fs::rename(part, cache, ec);
  if (ec) return std::unexpected(io(ec, cache));
  return {};
}

std::string Contract::name() const {
  return std::string(kName);
}
// For the socket "/run/a.sock" the arguments are --serve, unix:/run/a.sock and --tokens.
std::vector<std::string> Contract::serve_args(std::string_view socket) const {
  return {"--serve", "unix:" + std::string(socket), "--tokens"};
}
std::vector<std::string> Contract::token_args(std::string_view n) const {
  return {"token", "create", std::string(n)};
}
// Takes the name that token_args() gave the token, not the token's text.
std::vector<std::string> Contract::revoke_args(std::string_view n) const {
  return {"token", "revoke", std::string(n)};
}
std::vector<std::string> Contract::version_args() const {
  return {"--version"};
}
std::vector<std::pair<std::string, std::string>> Contract::env() const {
  return {};
}
std::optional<std::string> Contract::store() const {
  return std::nullopt;
}
std::optional<std::string> Contract::version_of(std::string_view output) const {
  return first_line(output);
}
// Relies on "token create" printing the token as its first line that is not blank.
std::optional<std::string> Contract::token_of(std::string_view output) const {
  return first_line(output);
}

std::string version() {
  return std::string(kVersionLine);
}

// Compares path parts from the end: "/home/a/.local/share/vok-desktop/vok-desktop" matches, while
// "/usr/bin/vok-desktop" fails at "bin". This works on the text alone: the file need not exist,
// and links are not followed.
bool installed_here(const fs::path& program) {
  const fs::path tail = fs::path(".local") / "share" / kName / kName;
  auto p = program.end();
  auto t = tail.end();
  while (t != tail.begin()) {
    // The program's path has fewer parts than the tail, so it cannot end with it.
    if (p == program.begin()) return false;
    --p;
    --t;
    if (*p != *t) return false;
  }
  return true;
}

std::string_view this_triple() {
#if defined(__x86_64__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#else
  // Equals no triple that build_for() chooses, so on another processor this program is not copied
  // as a server build.
  return "unknown";
#endif
}

// The function returned owns its copies of the three arguments, so it can outlive this call. It
// takes the program's own file when the other computer has the same triple, and the release
// service's build when not.
BuildSource build_for(fs::path store, fs::path program, ServerBuilds released) {
  return [store = std::move(store), program = std::move(program), released = std::move(released)](
             const vok_reach::setup::Facts& f,
             const vok_os::sync::CancelToken& cancel) -> DesktopResult<vok_reach::setup::Build> {
    std::string triple;
    if (f.os == "linux" && f.arch == "x86_64") triple = "x86_64-unknown-linux-gnu";
    if (f.os == "linux" && f.arch == "aarch64") triple = "aarch64-unknown-linux-gnu";
    // The Mac's copy of this program is signed with the Mac's own tool: made on a Mac only.
    if (f.os == "macos" && f.arch == "aarch64")
      return std::unexpected(DesktopError(std::string(kMacFromAMac)));
    if (triple.empty())
      return std::unexpected(DesktopError(fmt::format(
          "VOK runs on Linux x86_64 and arm64, and macOS arm64; this computer is {}", f.uname)));
    const fs::path builds = store / "server-builds";
    // For example, an x86_64 computer setting up an arm64 one comes here. This path returns before
    // the lock below, so a long download does not hold up setups that copy.
    if (triple != this_triple()) return released_build(released, builds, triple, cancel);
    const std::string suffix = fmt::format("{}-{}", kAppVersion, triple);
    // Held until the build is complete, companions included. A second setup at the same time
    // waits, then finds the copies recorded and reuses them.
    std::lock_guard lock(copies_mutex());
    const fs::path cache = builds / fmt::format("vok-desktop-{}", suffix);
    const std::string digest = VOK_TRY(cached_copy(program, cache));
    vok_reach::setup::Build build{.path = cache, .sha256 = digest, .version = version()};
    // Helpers are looked for beside the program, and the copies are checked and recorded in the
    // same way as the program's.
    for (const std::string& name : companions()) {
      const fs::path source = program.parent_path() / name;
      std::error_code ec;
      if (!fs::is_regular_file(source, ec)) continue;  // this program lacks it too
      const fs::path copy = builds / fmt::format("{}-{}", name, suffix);
      const std::string sha256 = VOK_TRY(cached_copy(source, copy));
      // `name` stays the plain file name, while the cached copy's name also carries the version
      // and triple.
      build.companions.push_back({.name = name, .path = copy, .sha256 = sha256});
    }
    return build;
  };
}

// The names of the helper programs that travel with the server; a new one listed here is copied by
// build_for() when it lies beside this program.
std::vector<std::string> companions() {
  return {std::string(vok_files::format::pdf::kHelper)};
}

}  // namespace vok_desktop::computers
