// The pinned Godot engine: readiness, installation, removal and the ranged download
// (games.hpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "vok_cad/storage/store_lock.hpp"
#include "vok_core/hash.hpp"
#include "vok_games/files.hpp"
#include "vok_games/games.hpp"
#include "vok_net/http/client.hpp"
#include "vok_os/dirs.hpp"

namespace vok_games::engine {

namespace {

// Shared by the code that makes a stage and the code that clears old ones, so leftovers are found
// by name.
constexpr std::string_view kSetupPrefix = "godot-setup-";

// Written to LICENSE.txt at setup and, through license(), into each built revision as
// GODOT-LICENSE.txt.
constexpr std::string_view kLicense =
    "Copyright (c) 2007-2020 Juan Linietsky, Ariel Manzur.\n"
    "Copyright (c) 2014-2020 Godot Engine contributors (cf. AUTHORS.md).\n"
    "\n"
    "Permission is hereby granted, free of charge, to any person obtaining a copy of this "
    "software and associated documentation files (the \"Software\"), to deal in the Software "
    "without restriction, including without limitation the rights to use, copy, modify, merge, "
    "publish, distribute, sublicense, and/or sell copies of the Software, and to permit persons "
    "to whom the Software is furnished to do so, subject to the following conditions:\n"
    "\n"
    "The above copyright notice and this permission notice shall be included in all copies or "
    "substantial portions of the Software.\n"
    "\n"
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, "
    "INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR "
    "PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE "
    "FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR "
    "OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER "
    "DEALINGS IN THE SOFTWARE.\n";

// Reads from the descriptor's current position to its end in 1 MiB pieces and leaves closing to
// the caller. After a read error ok is false and the digest covers only the part read, so ok must
// be tested before the digest is used.
std::string sha256_file(int fd, std::uint64_t& size, bool& ok) {
  vok_core::hash::Sha256 hash;
  std::string buffer(1 << 20, '\0');
  size = 0;
  ok = true;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing was lost, so it is repeated.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    size += static_cast<std::uint64_t>(n);
    hash.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return hash.finalize_hex();
}

// Whether the file at `path` is exactly the pinned bytes.
bool matches(const Pins& pins, const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Owns the descriptor from here on, so the early returns below close it.
  vok_os::fs::File owned(fd);
  struct stat st {};
  // Folders, devices and files of the wrong size are turned away before the costly hashing.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != pins.size)
    return false;
  std::uint64_t size = 0;
  bool ok = false;
  const std::string digest = sha256_file(fd, size, ok);
  // The counted size is compared again, because the file could have changed between fstat and the
  // last read.
  return ok && size == pins.size && digest == pins.sha256;
}

}  // namespace

// The version is part of the name, so a new pin points to a folder that does not exist yet and
// ready() answers false until prepare has run.
std::string folder(const Pins& pins) {
  return "godot-" + pins.version;
}
std::string_view license() {
  return kLicense;
}

// Returns the path recorded at setup and does not hash the file; build() calls ready() first for
// that.
Result<std::filesystem::path> program(const Games& games) {
  auto root = VOK_TRY(Directory::root(games.root(), false));
  auto engine = VOK_TRY(root.child(folder(games.pins()), false));
  // VERIFIED must hold exactly the version, without a trailing newline, as prepare writes it.
  if (VOK_TRY(engine.read("VERIFIED", 64)) != games.pins().version)
    return std::unexpected(Error("Godot is not prepared. Request games.prepare first"));
  return std::filesystem::path(VOK_TRY(engine.read("program", 4096)));
}

// False means that setup is needed. An error is kept for a store that exists but cannot be opened.
Result<bool> ready(const Games& games) {
  std::error_code ec;
  if (!std::filesystem::exists(games.root(), ec)) return false;
  auto root = VOK_TRY(Directory::root(games.root(), false));
  auto engine = root.child(folder(games.pins()), false);
  if (!engine) return false;
  auto verified = engine->read("VERIFIED", 64);
  if (!verified || *verified != games.pins().version) return false;
  auto recorded = engine->read("program", 4096);
  if (!recorded) return false;
  // The recorded path may lie outside the store, so the file itself is hashed on each call instead
  // of relying on the VERIFIED mark.
  return matches(games.pins(), *recorded);
}

// Fetches one byte range and returns it only if its length and SHA-256 are the expected ones. The
// length must be at least 1, because the end of the range is computed as offset + length - 1.
Result<std::string> packed(const std::string& url, std::uint64_t offset, std::uint64_t length,
                           const std::string& expected, const vok_os::sync::CancelToken& cancel) {
  vok_net::http::Client client(vok_net::http::ClientOptions{.timeout = std::chrono::seconds(600)});
  vok_net::http::Request request;
  request.url =
      url + (url.find('?') == std::string::npos ? "?" : "&") + "slice=" + std::to_string(offset);
  // Both ends of an HTTP range are included: offset 100 and length 50 ask for bytes=100-149.
  request.headers.push_back(
      {"Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1)});
  auto response = client.send(std::move(request), cancel);
  if (!response) return std::unexpected(Error(response.error().text()));
  // A server that ignores the range answers 200 with the content from its start, which is usable
  // only for offset 0. The length and hash checks below still apply to it.
  if (!(response->status() == 206 || (response->status() == 200 && offset == 0)))
    return std::unexpected(Error("Godot download did not return the pinned content. Retry setup"));
  std::string body;
  bool over = false;
  auto read = response->read_each([&](std::string_view piece) {
    // Tested before appending, so the body never grows past the expected length.
    if (body.size() + piece.size() > length) {
      over = true;
      return false;
    }
    body.append(piece);
    return true;
  });
  // Checked before the read result, since stopping the read from the callback may itself be
  // reported as an error and would hide the real cause.
  if (over) return std::unexpected(Error("Godot download exceeded its size"));
  if (!read) return std::unexpected(Error(read.error().text()));
  if (body.size() != length || vok_core::hash::sha256_hex(body) != expected)
    return std::unexpected(Error("Godot download failed integrity verification"));
  return body;
}

// Builds the engine folder in a stage beside its final place, then renames it. An interrupted
// setup leaves a stage folder, which the next run clears, and not a half-filled engine folder.
Result<Value> prepare(const Games& games, const vok_os::sync::CancelToken& cancel) {
  if (VOK_TRY(ready(games))) return Value{{"ready", true}, {"changed", false}};
  std::error_code ec;
  // The error code is not read here; a root that could not be made shows up when it is opened on
  // the next line.
  std::filesystem::create_directories(games.root(), ec);
  auto root = VOK_TRY(Directory::root(games.root(), false));
  for (const auto& name : VOK_TRY(Directory::names_capped(root.fd(), std::nullopt)))
    if (name.starts_with(kSetupPrefix)) VOK_TRY(root.remove_child(name));
  auto [stage_name, stage] = VOK_TRY(vok_cad::storage::temp_child(root, kSetupPrefix));
  vok_cad::storage::RemoveOnDrop stage_gone(root, stage_name);
  const Pins& pins = games.pins();
  const std::string name = folder(pins);
  auto engine = VOK_TRY(stage.child(name, true));
  VOK_TRY(engine.write("LICENSE.txt", kLicense));
  const int copyright = ::open(pins.copyright.c_str(), O_RDONLY | O_CLOEXEC);
  if (copyright < 0) return std::unexpected(Error::last_os_error());
  {
    vok_os::fs::File owned(copyright);
    // One byte larger than the limit, so a notice that is too long is noticed: 131072 bytes pass,
    // while a read of 131073 is refused.
    std::string text(131073, '\0');
    const ssize_t n = ::read(copyright, text.data(), text.size());
    if (n < 0 || n > 131072) return std::unexpected(Error("Invalid Godot licence notice"));
    text.resize(static_cast<std::size_t>(n));
    VOK_TRY(engine.write("COPYRIGHT.txt", text));
  }
  std::filesystem::path proved;
  if (pins.download) {
    const std::string bytes = VOK_TRY(packed(*pins.download, 0, pins.size, pins.sha256, cancel));
    VOK_TRY(engine.write("godot", bytes));
    // Gives the owner the right to execute the file, which Godot needs to be started.
    if (::fchmodat(engine.fd(), "godot", 0700, 0) != 0)
      return std::unexpected(Error::last_os_error());
    // The path after the rename, not the one inside the stage, because this text moves with the
    // folder and must be right there.
    proved = root.path() / name / "godot";
  } else {
    auto canonical = vok_os::dirs::canonicalize(pins.program);
    if (!canonical) return std::unexpected(Error(canonical.error()));
    // A bundled program stays where it is and only its path is recorded, so it is compared with
    // the pin before that path is written.
    if (!matches(pins, *canonical))
      return std::unexpected(Error("Godot bundle failed integrity verification"));
    proved = *canonical;
  }
  VOK_TRY(engine.write("program", proved.string()));
  // Written after the other files of the stage, because ready() and program() take it as the mark
  // of a finished setup.
  VOK_TRY(engine.write("VERIFIED", pins.version));
  VOK_TRY(root.current());
  // renameat cannot replace a folder that has content, so the old one goes first. If the rename
  // then fails, no engine folder is left and ready() answers false.
  VOK_TRY(root.remove_child(name));
  const std::string from = stage_name + "/" + name;
  if (::renameat(root.fd(), from.c_str(), root.fd(), name.c_str()) != 0)
    return std::unexpected(Error::last_os_error());
  VOK_TRY(root.sync());
  // The recorded path of a downloaded program exists only after the rename, so the full check is
  // made here at the final place.
  if (!VOK_TRY(ready(games)))
    return std::unexpected(Error("Godot setup is incomplete. Retry games.prepare"));
  return Value{{"ready", true}, {"version", pins.version}, {"changed", true}};
}

// A store that does not exist counts as removed. The folder of the current pin is deleted; a
// bundled program outside the store stays.
Result<Value> remove(const Games& games) {
  std::error_code ec;
  if (!std::filesystem::exists(games.root(), ec)) return Value{{"removed", true}};
  auto root = VOK_TRY(Directory::root(games.root(), false));
  VOK_TRY(root.remove_child(folder(games.pins())));
  return Value{{"removed", true}};
}

}  // namespace vok_games::engine
