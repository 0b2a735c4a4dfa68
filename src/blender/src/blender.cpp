// The Blender tool's state, locks and engine installation (blender.hpp).
#include "vok_blender/blender.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "vok_cad/storage/store_lock.hpp"
#include "vok_core/hash.hpp"
#include "vok_net/http/client.hpp"
#include "vok_net/http/status_text.hpp"
#include "vok_os/dirs.hpp"
#include "vok_tools/subprocess/runner.hpp"

namespace vok_blender {

namespace {

using vok_cad::storage::Directory;

constexpr std::string_view kInUse =
    "Blender is in use by another VOK window. Retry when it finishes";
constexpr std::string_view kIntegrity =
    "Blender download failed integrity verification. Retry setup";
// prepare() names its stage with this prefix and clean() finds abandoned stages by it, so both
// must keep using the same text.
constexpr std::string_view kSetupPrefix = "blender-setup-";

using vok_core::hash::Sha256;

// Both kinds of program go through this one test, the downloaded bytes and the system's program.
// Size and digest must both match.
Result<void> pinned(const Pins& pins, std::uint64_t size, const std::string& digest) {
  if (size != pins.size || digest != pins.sha256)
    return std::unexpected(Error(std::string(kIntegrity)));
  return {};
}

// The size and digest of a program file, read in pieces.
Result<std::pair<std::uint64_t, std::string>> measure(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::last_os_error());
  // From here `owned` holds the descriptor, so the returns below need no close of their own.
  vok_os::fs::File owned(fd);
  Sha256 hash;
  std::uint64_t total = 0;
  // One buffer of 1 MiB is used again for each read, so the program is never in memory whole.
  std::string buffer(1 << 20, '\0');
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A read interrupted by a signal has delivered nothing, so the count and the hash are still
      // right and the read is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(Error::last_os_error());
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return std::pair{total, hash.finalize_hex()};
}

// Downloads the pinned build into `into` (a new file of `stage`): counted, hashed and written
// piece by piece, cut off past the pinned size.
Result<std::pair<std::uint64_t, std::string>> download(const Pins& pins, const Directory& stage,
                                                       std::string_view into,
                                                       const vok_os::sync::CancelToken& cancel) {
  vok_net::http::Client client(vok_net::http::ClientOptions{.timeout = std::chrono::seconds(1800)});
  // `pins.download` is dereferenced without a test here: call this only when it is set, as
  // prepare() does.
  auto response = client.send({.url = *pins.download}, cancel);
  if (!response) return std::unexpected(Error(response.error().text()));
  // The status is tested before the file is created, so the body of an error answer is never
  // written as a program.
  if (response->status() < 200 || response->status() > 299)
    return std::unexpected(Error("Blender download failed (" +
                                 vok_net::http::status_text(response->status()) +
                                 "). Retry setup"));
  auto file = VOK_TRY(vok_cad::storage::at(stage.fd(), into, O_RDWR | O_CREAT | O_EXCL));
  Sha256 hash;
  std::uint64_t total = 0;
  // The failure met while reading, as text (the body's reading stops at once).
  std::string failed;
  auto read = response->read_each([&](std::string_view piece) {
    total += piece.size();
    // The count is tested before the piece is hashed or written. With a pinned size of 100 and
    // pieces of 60 and 50, the total reaches 110 and reading stops with 60 bytes on disk. A body
    // that is too short passes here and is refused by pinned().
    if (total > pins.size) {
      failed = "Blender download exceeded its size";
      return false;
    }
    hash.update(piece);
    if (auto written = file.write_all(piece); !written) {
      failed = written.error().message();
      return false;
    }
    return true;
  });
  // The callback's own message is tested first, so it wins over whatever the reader reports for a
  // body that was stopped early.
  if (!failed.empty()) return std::unexpected(Error(failed));
  if (!read) return std::unexpected(Error(read.error().text()));
  VOK_TRY(vok_cad::storage::flush(file.fd()));
  return std::pair{total, hash.finalize_hex()};
}

// "{program} failed: {stderr}" unless the program exits 0 within 600 seconds; its output.
Result<std::string> tool(const std::filesystem::path& program, std::vector<std::string> args) {
  auto spec = vok_tools::subprocess::Spec::create(program.string());
  spec.args = std::move(args);
  spec.timeout = std::chrono::seconds(600);
  spec.tail = 4000;
  auto run = vok_tools::subprocess::run_spec(spec);
  if (!run) return std::unexpected(Error(run.error().message()));
  // 124 is also an exit status a program may choose; the runner's note tells a time-out.
  if (run->code == 124 && run->stderr.ends_with(vok_tools::subprocess::timeout_note(600)))
    return std::unexpected(Error(program.string() + " timed out"));
  if (run->code != 0) {
    std::string text = run->stderr;
    // Blank space around the error text is cut, so "\n bad file \n" becomes "bad file". A text of
    // blanks alone has no first character to find and becomes empty.
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    return std::unexpected(Error(program.string() + " failed: " + text));
  }
  return run->stdout;
}

}  // namespace

std::shared_ptr<Blender> Blender::create(const std::filesystem::path& store_root, Pins pins) {
  // The engine folder, the setup stages and the render jobs all live below this one folder, which
  // is also the folder hold() locks.
  return std::shared_ptr<Blender>(new Blender(store_root / "blender", std::move(pins)));
}

// Joins the two locks of a job: the guard of this object's mutex, taken by the caller beforehand,
// and the lock on the store folder. The guard is passed by value, so if the store lock fails it is
// released on return.
Result<Hold> Blender::hold(std::optional<vok_os::sync::Mutex<>::Guard> busy) {
  std::error_code ec;
  // The error code is not looked at, because opening the folder on the next line fails if it could
  // not be made.
  std::filesystem::create_directories(root_, ec);
  auto root = VOK_TRY(Directory::root(root_, false));
  auto lock = VOK_TRY(vok_cad::storage::lock_store(root, kInUse));
  return Hold{.lock = std::move(lock), .busy = std::move(busy)};
}

Result<Hold> Blender::wait(const vok_os::sync::CancelToken& cancel) {
  // The token ends only the wait for the mutex. An empty result is reported as a cancelled job.
  auto busy = busy_.lock(cancel);
  if (!busy) return std::unexpected(Error("Blender job cancelled"));
  return hold(std::move(*busy));
}

Result<Hold> Blender::try_hold() {
  auto busy = busy_.try_lock();
  if (!busy) return std::unexpected(Error("Blender is busy. Retry when it finishes"));
  return hold(std::move(*busy));
}

// A quick test that reads two small files and looks for the program without hashing it. Use
// proved() before running the engine.
bool Blender::ready() const {
  return program().has_value();
}

Result<std::filesystem::path> Blender::program() const {
  auto root = VOK_TRY(Directory::root(root_, false));
  auto engine = VOK_TRY(root.child(engine_folder(), false));
  const std::string verified = VOK_TRY(engine.read("VERIFIED", 64));
  // The comparison is exact, so an engine recorded for another pinned version counts as not
  // installed.
  if (verified != pins_.version) return std::unexpected(Error("Blender is not installed"));
  // The recorded path may lie outside the engine folder, as it does for a system program.
  const std::filesystem::path program = VOK_TRY(engine.read("program", 4096));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(program, ec))
    return std::unexpected(Error("Blender is not installed"));
  return program;
}

// Hashes the whole program again, so a file changed since setup is refused even though its
// VERIFIED record still matches. The price is one full read of the program for each call.
Result<std::filesystem::path> Blender::proved() const {
  const std::filesystem::path program = VOK_TRY(this->program());
  const auto [size, digest] = VOK_TRY(measure(program));
  if (size != pins_.size || digest != pins_.sha256)
    return std::unexpected(Error("Blender is not installed. Request blender.prepare first"));
  return program;
}

// Removes what interrupted setups and renders left behind. It takes no lock and would delete the
// stage of a running job, so the caller must have the Hold. A store folder that cannot be opened
// counts as having nothing to remove.
Result<void> Blender::clean() const {
  auto root = Directory::root(root_, false);
  if (!root) return {};
  const auto names = VOK_TRY(Directory::names_capped(root->fd(), std::nullopt));
  for (const auto& name : names)
    if (name.starts_with(kSetupPrefix) || name == "jobs") VOK_TRY(root->remove_child(name));
  return {};
}

Result<Value> Blender::prepare(const vok_os::sync::CancelToken& cancel) {
  if (ready()) return Value{{"ready", true}, {"changed", false}};
  std::error_code ec;
  std::filesystem::create_directories(root_, ec);
  // This has to come before the new stage is made, because it removes every folder with the setup
  // prefix.
  VOK_TRY(clean());
  auto root = VOK_TRY(Directory::root(root_, false));
  auto [stage_name, stage] = VOK_TRY(vok_cad::storage::temp_child(root, kSetupPrefix));
  // Removes the stage on every return below. After success the engine folder has already been
  // moved out of it.
  vok_cad::storage::RemoveOnDrop stage_gone(root, stage_name);

  // The program to prove: the downloaded bytes, or the system's program.
  std::filesystem::path candidate;
  if (pins_.download) {
    const auto [size, digest] = VOK_TRY(download(pins_, stage, "blender", cancel));
    // Nothing may run the candidate before this test has passed; tool() below starts it outside
    // the sandbox that renders use.
    VOK_TRY(pinned(pins_, size, digest));
    candidate = stage.path() / "blender";
    if (::fchmodat(stage.fd(), "blender", 0700, 0) != 0)
      return std::unexpected(Error::last_os_error());
  } else {
    // Links are resolved first, so the file measured, started and recorded is the same real path.
    auto canonical = vok_os::dirs::canonicalize(pins_.program);
    if (!canonical) return std::unexpected(Error(canonical.error()));
    const auto [size, digest] = VOK_TRY(measure(*canonical));
    VOK_TRY(pinned(pins_, size, digest));
    candidate = *canonical;
  }
  const std::string version = VOK_TRY(tool(candidate, {"--factory-startup", "--version"}));
  // Only the beginning is compared, since more text may follow the version.
  if (!version.starts_with("Blender " + pins_.version))
    return std::unexpected(Error("Blender setup is incomplete. Retry setup"));

  const std::string folder = engine_folder();
  // The engine folder is put together inside the stage under its final name, so a single rename
  // can bring it into place complete.
  auto engine = VOK_TRY(stage.child(folder, true));
  std::filesystem::path program = candidate;
  if (pins_.download) {
    if (::renameat(stage.fd(), "blender", engine.fd(), "blender") != 0)
      return std::unexpected(Error::last_os_error());
    // The path is recorded before the move, so it must already be the final one. A store folder
    // /s/blender and an engine folder e give /s/blender/e/blender.
    program = root_ / folder / "blender";
  }
  VOK_TRY(engine.write("program", program.string()));
  VOK_TRY(engine.write("VERIFIED", pins_.version));
  // A rename cannot replace a folder that has files in it, so the former engine goes first.
  VOK_TRY(root.remove_child(folder));
  const std::string from = stage_name + "/" + folder;
  if (::renameat(root.fd(), from.c_str(), root.fd(), folder.c_str()) != 0)
    return std::unexpected(Error::last_os_error());
  VOK_TRY(root.sync());
  if (!ready()) return std::unexpected(Error("Blender setup is incomplete. Retry setup"));
  return Value{{"ready", true}, {"version", pins_.version}, {"changed", true}};
}

// For a system program only the record in the engine folder goes, and the program itself stays.
// The answer is the same when nothing was installed.
Result<Value> Blender::remove() {
  VOK_TRY(clean());
  if (auto root = Directory::root(root_, false); root) VOK_TRY(root->remove_child(engine_folder()));
  return Value{{"removed", true}};
}

}  // namespace vok_blender
