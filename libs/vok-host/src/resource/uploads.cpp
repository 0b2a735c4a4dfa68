// Staged uploads (uploads.hpp): the staging folder, the parts written at their offsets, the
// move into a project's folder under free names, the new project, and the sweep of old ones.
#include "resource/uploads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/project.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_files/access.hpp"
#include "vok_net/base64.hpp"
#include "vok_os/fs/replace.hpp"
#include "vok_store/store.hpp"

namespace vok_host::upload {

namespace fs = std::filesystem;

namespace {

// Held by `add` and `finish` for their whole run.
std::mutex& naming_lock() {
  static std::mutex lock;
  return lock;
}

std::unexpected<HostError> system_failure(std::string_view what, const fs::path& path,
                                          const std::error_code& ec) {
  return fail(fmt::format("{} {}: {}", what, path.string(), ec.message()));
}

fs::path marker_of(const fs::path& staging) {
  fs::path marker = staging;
  marker += ".done";
  return marker;
}

// The names an add chose, kept until it is done.
fs::path plan_of(const fs::path& staging) {
  fs::path plan = staging;
  plan += ".plan";
  return plan;
}

// The marker's answer when it exists.
Result<std::optional<Value>> read_marker(const fs::path& marker) {
  std::error_code ec;
  if (!fs::is_regular_file(marker, ec)) return std::optional<Value>();
  std::ifstream in(marker, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return fail(fmt::format("cannot read {}", marker.string()));
  auto parsed = vok_core::json::parse(text);
  if (!parsed) return fail(parsed.error().message());
  return std::optional<Value>(std::move(*parsed));
}

Status write_marker(const fs::path& marker, const Value& answer) {
  const auto text = vok_core::json::to_text(answer);
  if (!text) return fail(text.error().message());
  fs::path temp = marker;
  temp += ".part";
  if (auto written = vok_os::fs::write_replace(marker, temp, *text, 0600); !written)
    return fail(written.error().message());
  return {};
}

struct Part {
  std::string path;
  std::uint64_t offset = 0;
  std::string bytes;
};

Result<std::vector<Part>> read_parts(const Value& parts) {
  std::vector<Part> out;
  if (parts.is_null()) return out;
  if (!parts.is_array()) return fail("`parts` is a list");
  std::size_t total = 0;
  for (const Value& part : parts) {
    Part p;
    const Value data = part.is_object() ? part.value("data", Value()) : Value();
    if (data.is_string()) {
      auto decoded = vok_net::base64_decode(data.get<std::string>());
      if (!decoded) return fail("the part's data is not standard Base64");
      p.bytes = std::move(*decoded);
    }
    total += p.bytes.size();
    if (total > kCallBytes) return fail(fmt::format("a call carries at most {} bytes", kCallBytes));
    const Value path = part.is_object() ? part.value("path", Value()) : Value();
    if (path.is_string())
      p.path = std::string(vok_core::text::trim_white_space(path.get<std::string>()));
    if (p.path.empty()) return fail("a file needs a path");
    const Value offset = part.is_object() ? part.value("offset", Value()) : Value();
    if (offset.is_number_unsigned()) p.offset = offset.get<std::uint64_t>();
    out.push_back(std::move(p));
  }
  return out;
}

Status write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return system_failure("cannot write", path, std::error_code(errno, std::system_category()));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status write_part(const fs::path& staging, const Part& part) {
  const auto resolved = vok_files::inside(staging, part.path);
  if (!resolved) return fail(resolved.error().message());
  std::error_code ec;
  if (fs::is_directory(*resolved, ec)) return fail(fmt::format("`{}` is a folder", part.path));
  fs::create_directories(resolved->parent_path(), ec);
  if (ec) return system_failure("cannot make the folder", resolved->parent_path(), ec);
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  if (part.offset == 0) {
    flags |= O_TRUNC;
  } else {
    const auto size = fs::file_size(*resolved, ec);
    const std::uint64_t current = ec ? 0 : size;
    if (part.offset + part.bytes.size() == current) return {};
    if (part.offset != current)
      return fail(fmt::format("`{}` has {} bytes here, not {}; send it again from the start",
                              part.path, current, part.offset));
    flags |= O_APPEND;
  }
  const int fd = ::open(resolved->c_str(), flags, 0666);
  if (fd < 0)
    return system_failure("cannot open", *resolved, std::error_code(errno, std::system_category()));
  auto written = write_all(fd, part.bytes, *resolved);
  if (::close(fd) != 0 && written)
    return system_failure("cannot write", *resolved,
                          std::error_code(errno, std::system_category()));
  return written;
}

// "{stem} {n}{extension}": the extension from the last "." on, unless that is the first byte.
std::string numbered(std::string_view name, std::uint64_t n) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} {}", name, n);
  return fmt::format("{} {}{}", name.substr(0, dot), n, name.substr(dot));
}

bool taken(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// The staging folder's entries whose names are text, sorted; none without the folder.
std::vector<std::string> staged_names(const fs::path& staging) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (vok_core::text::valid_utf8(name)) names.push_back(std::move(name));
  }
  std::ranges::sort(names);
  return names;
}

// A plan made for another upload under the same key: none of its names is staged, while the
// staging folder holds others. (An add cut short after its last move stages nothing, and keeps
// its plan.)
bool stale_plan(const Value& plan, const fs::path& staging, const std::vector<std::string>& names) {
  if (names.empty()) return false;
  const Value& as = plan.contains("as") ? plan["as"] : Value();
  if (!as.is_object()) return true;
  return std::ranges::none_of(as.items(),
                              [&](const auto& entry) { return taken(staging / entry.key()); });
}

}  // namespace

Result<fs::path> folder(const fs::path& base, std::string_view id) {
  const bool allowed = std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (id.size() < 8 || id.size() > 64 || !allowed)
    return fail("an upload id is 8 to 64 letters, digits or `-`");
  return base / "uploads" / std::string(id);
}

Result<Value> put(const fs::path& base, std::string_view id, const Value& parts) {
  const fs::path staging = VOK_TRY(folder(base, id));
  // Added or made a project: staging is over, whatever the marker holds.
  if (taken(marker_of(staging))) return fail(fmt::format("upload `{}` is a project already", id));
  const std::vector<Part> read = VOK_TRY(read_parts(parts));
  std::size_t total = 0;
  for (const Part& p : read) total += p.bytes.size();
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return system_failure("cannot make the folder", staging, ec);
  for (const Part& p : read) VOK_TRY(write_part(staging, p));
  return answers::of(kPartsWritten, PartsWritten{.written = total});
}

Result<Value> add(const fs::path& base, std::string_view id, const fs::path& target) {
  const fs::path staging = VOK_TRY(folder(base, id));
  std::lock_guard lock(naming_lock());
  const fs::path marker = marker_of(staging);
  if (auto kept = VOK_TRY(read_marker(marker))) {
    if (kept->contains("added")) return std::move(*kept);
    return fail(fmt::format("upload `{}` is a project already", id));
  }
  // The names are chosen once and kept in the plan before anything moves: an add cut short
  // and asked again moves what is left to the same names, never to a second free one.
  const fs::path plan = plan_of(staging);
  std::optional<Value> answer = VOK_TRY(read_marker(plan));
  std::error_code ec;
  const std::vector<std::string> names = staged_names(staging);
  if (answer && stale_plan(*answer, staging, names)) {
    // Another upload under the same key (the one the plan was made for was cancelled, or
    // swept): its names are chosen afresh, so its files are not dropped for the old ones.
    fs::remove(plan, ec);
    if (ec) return system_failure("cannot remove", plan, ec);
    answer.reset();
  }
  if (!answer) {
    if (!fs::is_directory(staging, ec))
      return fail(fmt::format("there is no upload `{}`; start it again", id));
    fs::create_directories(target, ec);
    if (ec) return system_failure("cannot make the folder", target, ec);
    Added added;
    added.as = Value::object();
    std::set<std::string, std::less<>> chosen_names;
    for (const std::string& name : names) {
      std::string chosen = name;
      for (std::uint64_t n = 2; taken(target / chosen) || chosen_names.contains(chosen); ++n)
        chosen = numbered(name, n);
      chosen_names.insert(chosen);
      added.added.push_back(chosen);
      added.as[name] = chosen;
    }
    answer = answers::of(kAdded, added);
    VOK_TRY(write_marker(plan, *answer));
  }
  fs::create_directories(target, ec);
  if (ec) return system_failure("cannot make the folder", target, ec);
  std::size_t index = 0;
  for (const auto& [name, chosen_value] : (*answer)["as"].items()) {
    const std::string chosen = chosen_value.get<std::string>();
    const fs::path to = VOK_TRY([&]() -> Result<fs::path> {
      auto inside = vok_files::inside(target, chosen);
      if (!inside) return fail(inside.error().message());
      return std::move(*inside);
    }());
    const fs::path from = staging / name;
    const std::string temp_name = fmt::format(".{}.{}.upload", id, index++);
    if (!taken(from)) continue;  // moved by the add that was cut short
    if (taken(to)) {
      // Copied and renamed before the cut, its staged copy not yet removed; a file of another
      // size there is someone else's since the names were chosen.
      if (fs::is_regular_file(from, ec) &&
          (!fs::is_regular_file(to, ec) || fs::file_size(from, ec) != fs::file_size(to, ec)))
        return fail(
            fmt::format("`{}` appeared in the project while the upload was added; "
                        "start the upload again",
                        chosen));
      fs::remove_all(from, ec);
      if (ec) return system_failure("cannot remove", from, ec);
      continue;
    }
    fs::rename(from, to, ec);
    if (!ec) continue;
    // Another file system: the copy goes to a hidden name in the project folder first, so that
    // the person's name only ever holds a whole file.
    const fs::path temp = target / temp_name;
    fs::remove_all(temp, ec);
    VOK_TRY(copy_all(from, temp));
    fs::rename(temp, to, ec);
    if (ec) return system_failure("cannot move the upload to", to, ec);
    fs::remove_all(from, ec);
    if (ec) return system_failure("cannot remove", from, ec);
  }
  VOK_TRY(write_marker(marker, *answer));
  fs::remove(plan, ec);
  fs::remove_all(staging, ec);
  return std::move(*answer);
}

Result<Value> finish(const vok_store::Store& store, std::string_view id, std::string_view name) {
  const fs::path staging = VOK_TRY(folder(store.root(), id));
  std::lock_guard lock(naming_lock());
  const fs::path marker = marker_of(staging);
  if (auto kept = VOK_TRY(read_marker(marker))) {
    if (kept->contains("id")) return std::move(*kept);
    return fail(fmt::format("upload `{}` went into a project already", id));
  }
  std::error_code ec;
  if (!fs::is_directory(staging, ec))
    return fail(fmt::format("there is no upload `{}`; start it again", id));
  const std::string wanted(vok_core::text::trim_white_space(name));
  if (wanted.empty()) return fail("a project needs a name");
  auto projects = store.projects().list();
  if (!projects) return fail(projects.error().message());
  std::set<std::string, std::less<>> names;
  for (const auto& p : *projects)
    if (!p.parent) names.insert(p.name);
  std::string chosen = wanted;
  for (std::uint64_t n = 2; names.contains(chosen); ++n) chosen = fmt::format("{} {}", wanted, n);
  vok_core::Project project = vok_core::Project::create(chosen, "");
  const fs::path workspaces = store.root() / "workspaces";
  fs::create_directories(workspaces, ec);
  if (ec) return system_failure("cannot make the folder", workspaces, ec);
  const fs::path home = workspaces / project.id.str();
  fs::rename(staging, home, ec);
  if (ec) return system_failure("cannot move the upload to", home, ec);
  if (auto stored = store.projects().put(project); !stored) {
    fs::rename(home, staging, ec);
    return fail(stored.error().message());
  }
  Value answer = answers::of(kMadeProject, MadeProject{.id = project.id.str(), .name = chosen});
  VOK_TRY(write_marker(marker, answer));
  return answer;
}

Status cancel(const fs::path& base, std::string_view id) {
  const fs::path staging = VOK_TRY(folder(base, id));
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return system_failure("cannot remove", staging, ec);
  // The names an add cut short chose go with it: the next upload under this key is a new one.
  const fs::path plan = plan_of(staging);
  fs::remove(plan, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return system_failure("cannot remove", plan, ec);
  return {};
}

void sweep(const fs::path& base) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(base / "uploads", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code time_ec;
    const auto when = fs::last_write_time(it->path(), time_ec);
    if (time_ec || when > now || now - when <= std::chrono::hours(24)) continue;
    std::error_code removed;
    fs::remove_all(it->path(), removed);
  }
}

Status copy_all(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(from, ec))) {
    fs::copy_file(from, to, fs::copy_options::none, ec);
    if (ec) return system_failure("cannot copy", from, ec);
    return {};
  }
  fs::create_directories(to, ec);
  if (ec) return system_failure("cannot make the folder", to, ec);
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
    VOK_TRY(copy_all(it->path(), to / it->path().filename()));
  if (ec) return system_failure("cannot read", from, ec);
  return {};
}

}  // namespace vok_host::upload
