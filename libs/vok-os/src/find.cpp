// Finding programs (PATH, extra folders, the usual per-user and system folders) and
// application bundles by name.
#include "vok_os/find.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "c_path.hpp"
#include "fs/path_components.hpp"
#include "vok_os/dirs.hpp"

namespace vok_os::find {

namespace detail {

// Finds programs and application bundles by testing candidate paths in a fixed order and returning
// the first that fits. program() goes through program_in(), which tests a name with a folder part
// as it stands and otherwise walks the list built by search_folders() from PATH, the caller's
// extra folders and the usual places. A program must pass is_executable(), whereas app() asks only
// that the path exists.
bool is_executable(const std::filesystem::path& candidate) {
  // A name holding a NUL byte names no file (the system would read only the part before it).
  const auto name = fs::detail::c_path(candidate);
  struct stat st {};
  if (!name || ::stat(*name, &st) != 0) return false;
  // One execute bit, whoever it is for, is enough; whether the current user may run the file is
  // not asked. stat follows links, so a link to a program counts.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::vector<std::filesystem::path> usual_places_for(
    const std::optional<std::filesystem::path>& home) {
  std::vector<std::filesystem::path> out;
  // Without a home folder only the system folders at the end are listed.
  if (home) {
    for (const char* sub :
         {".local/bin", ".npm-global/bin", ".bun/bin", ".volta/bin", ".cargo/bin"})
      out.push_back(*home / sub);
    auto node = *home / ".nvm/versions/node";
    std::vector<std::string> versions;
    // A missing folder gives a null `dir` and simply adds no versions.
    if (DIR* dir = ::opendir(node.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        std::string_view n(e->d_name);
        if (n != "." && n != "..") versions.emplace_back(n);
      }
      ::closedir(dir);
    }
    // readdir promises no order, so the names are sorted, then walked backwards: "v20.1.0" comes
    // before "v18.2.0".
    std::sort(versions.begin(), versions.end());
    for (auto it = versions.rbegin(); it != versions.rend(); ++it)
      out.push_back(node / *it / "bin");
  }
  for (const char* sys : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"})
    out.emplace_back(sys);
  return out;
}

// The order of the result is the order of preference: PATH, then `extra`, then `usual`. Duplicates
// stay, which costs only a repeated test.
std::vector<std::filesystem::path> search_folders(const char* path_env,
                                                  const std::vector<std::filesystem::path>& extra,
                                                  const std::vector<std::filesystem::path>& usual) {
  std::vector<std::filesystem::path> out;
  if (path_env) {
    std::string_view rest(path_env);
    for (;;) {
      auto colon = rest.find(':');
      // Empty entries are kept because program_in() gives them a meaning: "/a::/b" yields "/a", ""
      // and "/b". At the last entry `colon` is npos and substr takes all that is left.
      out.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  out.insert(out.end(), extra.begin(), extra.end());
  out.insert(out.end(), usual.begin(), usual.end());
  return out;
}

}  // namespace detail

std::vector<std::string> names(std::string_view program) {
  return {std::string(program)};
}

std::vector<std::filesystem::path> usual_places() {
  return detail::usual_places_for(dirs::home());
}

std::optional<std::filesystem::path> program(const std::filesystem::path& name) {
  return program_in(name, {});
}

std::optional<std::filesystem::path> program_in(const std::filesystem::path& name,
                                                std::vector<std::filesystem::path> extra) {
  const auto& text = name.native();
  auto candidates = names(text);
  // An absolute name, or one of several components (./tool, bin/tool), is not searched.
  bool has_folder = name.is_absolute() || fs::detail::components(text).size() > 1;
  // The name is tested as given, so a relative one depends on the current folder, and a miss does
  // not fall back to the search.
  if (has_folder) {
    for (const auto& c : candidates)
      if (detail::is_executable(c)) return std::filesystem::path(c);
    return std::nullopt;
  }
  // The list is built anew for each search, so a changed PATH or a newly added folder is seen by
  // the next call.
  for (const auto& folder : detail::search_folders(std::getenv("PATH"), extra, usual_places())) {
    for (const auto& c : candidates) {
      // An empty folder (an empty PATH entry) leaves the bare name, relative to here.
      auto candidate = folder.empty() ? std::filesystem::path(c) : folder / c;
      if (detail::is_executable(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> app(const std::vector<std::string>& names) {
  std::vector<std::filesystem::path> folders{"/Applications"};
  if (auto h = dirs::home()) folders.push_back(*h / "Applications");
  // Names outrank folders: the first name is tried in both folders before the second name is tried
  // at all.
  for (const auto& n : names) {
    for (const auto& f : folders) {
      auto candidate = f / n;
      const auto name = fs::detail::c_path(candidate);  // a NUL byte names no bundle
      struct stat st {};
      if (name && ::stat(*name, &st) == 0) return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace vok_os::find
