// The self-update (native.hpp).
#include "vok_update/native.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_core/json/doc.hpp"
#include "vok_net/http/client.hpp"
#include "vok_os/log.hpp"
#include "vok_update/bundle.hpp"

namespace vok_update::native {

namespace fs = std::filesystem;
namespace http = vok_net::http;

namespace {

// Upper bounds on what is held in memory: 64 KiB for the release record and 512 MiB for the
// package.
constexpr std::size_t kRecordBytes = 65'536;
constexpr std::size_t kPackageBytes = 536'870'912;

// The status and the listener have separate locks. set takes them one after the other and never
// nested, so a listener may call status() while it runs.
std::mutex& status_lock() {
  static std::mutex m;
  return m;
}
Status& status_cell() {
  static Status s;
  return s;
}
std::mutex& listener_lock() {
  static std::mutex m;
  return m;
}
std::function<void(const Value&)>& listener_cell() {
  static std::function<void(const Value&)> l;
  return l;
}
// True while a check_and_install run is under way in this process; finish clears it.
std::atomic<bool>& active() {
  static std::atomic<bool> a{false};
  return a;
}

std::string_view failure_text(Failure f) {
  switch (f) {
    case Failure::check:
      return "check";
    case Failure::download:
      return "download";
    case Failure::verification:
      return "verification";
    case Failure::install:
      return "install";
  }
  // Reached only by a value outside the enumeration.
  return "check";
}

// The code is a parameter so that callers can save errno before cleanup calls overwrite it.
UpdateError system_error(const std::string& what, int code) {
  return UpdateError(what + ": " + std::generic_category().message(code));
}

// Reads leading dot-separated numbers and stops at the first thing that is not one: "1.20.3-beta"
// gives 1, 20, 3, and "v1.2" gives nothing. A part too large for 64 bits also ends the list.
std::vector<std::uint64_t> numbers(std::string_view version) {
  std::vector<std::uint64_t> out;
  while (!version.empty()) {
    std::uint64_t n = 0;
    const auto [end, err] = std::from_chars(version.data(), version.data() + version.size(), n);
    if (err != std::errc()) break;
    out.push_back(n);
    version.remove_prefix(static_cast<std::size_t>(end - version.data()));
    if (version.empty() || version.front() != '.') break;
    version.remove_prefix(1);
  }
  return out;
}

// The steps are separate, and install checks no signature itself, so prove must have succeeded on
// the same bytes before install is called.
class ReleaseUpdater final : public Updater {
 public:
  explicit ReleaseUpdater(UpdaterSettings s) : s_(std::move(s)) {
    // The record has the whole time limit; the package, which may be large, has it for every
    // wait for its next bytes.
    http::ClientOptions options;
    options.idle_timeout = s_.timeout;
    options.schemes = http::Schemes::https_only;
    // A redirect comes back as an ordinary response, so the status checks in check and download
    // turn it into an error.
    options.redirects = http::Redirects::returned;
    options.ca_file = s_.ca_file;
    client_ = std::make_unique<http::Client>(std::move(options));
  }

  UpdateResult<std::optional<Update>> check(const vok_os::sync::CancelToken& cancel) override {
    VOK_TRY(https(s_.endpoint));
    http::Request req;
    req.url = s_.endpoint;
    req.timeout = s_.timeout;
    auto sent = client_->send(std::move(req), cancel);
    if (!sent) return std::unexpected(UpdateError(sent.error().text()));
    if (sent->status() != 200)
      return std::unexpected(
          UpdateError(fmt::format("release record answered {}", sent->status())));
    auto body = sent->read_all(kRecordBytes);
    if (!body) return std::unexpected(UpdateError(body.error().text()));
    auto parsed = vok_core::json::parse(*body);
    if (!parsed || !parsed->is_object())
      return std::unexpected(UpdateError("the release record is not a JSON object"));
    // A missing key and a value of another type both count as absent.
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = parsed->find(key);
      if (it == parsed->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    const auto version = text("version");
    const auto url = text("url");
    const auto signature = text("signature");
    if (!version || !url || !signature || numbers(*version).empty())
      return std::unexpected(UpdateError("the release record lacks its version, url or signature"));
    VOK_TRY(https(*url));
    // With downgrades allowed, any version whose text differs is offered, even one with equal
    // numbers such as "1.2.0-beta" against "1.2.0". An empty optional is a success that means
    // there is nothing to install.
    if (!newer(*version, s_.current) && !(s_.allow_downgrades && *version != s_.current))
      return std::optional<Update>();
    return std::optional(Update{*version, *url, *signature});
  }

  UpdateResult<std::string> download(
      const Update& update,
      const std::function<void(std::size_t, std::optional<std::uint64_t>)>& chunk,
      const vok_os::sync::CancelToken& cancel) override {
    http::Request req;
    req.url = update.url;
    auto sent = client_->send(std::move(req), cancel);
    if (!sent) return std::unexpected(UpdateError(sent.error().text()));
    if (sent->status() < 200 || sent->status() > 299)
      return std::unexpected(
          UpdateError(fmt::format("Download request failed with status: {}", sent->status())));
    // Stays empty when the header is absent or does not start with a number. The limit on received
    // bytes in the read callback then still applies, but the completeness check is skipped.
    std::optional<std::uint64_t> total;
    if (auto length = sent->header("content-length")) {
      std::uint64_t n = 0;
      if (std::from_chars(length->data(), length->data() + length->size(), n).ec == std::errc())
        total = n;
    }
    if (total && *total > kPackageBytes)
      return std::unexpected(UpdateError("the release package is too large"));
    std::string package;
    bool too_large = false;
    auto read = sent->read_each([&](std::string_view piece) {
      // Subtracting from the limit cannot wrap, because the package never grows past it. With
      // 536,870,900 bytes held, a piece of 12 still fits and one of 13 stops the read.
      if (piece.size() > kPackageBytes - package.size()) {
        too_large = true;
        return false;
      }
      package.append(piece);
      chunk(piece.size(), total);
      return true;
    });
    // Tested before the read result so that a stop made by the callback is reported as a size
    // error.
    if (too_large) return std::unexpected(UpdateError("the release package is too large"));
    if (!read) return std::unexpected(UpdateError(read.error().text()));
    if (total && package.size() != *total)
      return std::unexpected(UpdateError("the download ended before the whole package came"));
    return package;
  }

  UpdateResult<void> prove(const Update& update, std::string_view package) override {
    return verify_signature(s_.public_key, package, update.signature);
  }

  // All files are made in the program's own folder because a rename replaces its target atomically
  // only within one file system. Until the last rename succeeds, the program's path still names
  // the old file.
  UpdateResult<void> install(std::string_view package) override {
    const auto& program = s_.program;
    const auto dir = program.parent_path();
    const auto name = program.filename().string();
    // For "app" and process 42 this is ".app.update-42", which carries the prefix that sweep looks
    // for. O_EXCL makes the open fail if the name is already taken.
    const auto aside = dir / fmt::format(".{}.update-{}", name, ::getpid());
    // 1. The new program beside the old one, synced.
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0) return std::unexpected(system_error(aside.string(), errno));
    std::size_t done = 0;
    while (done < package.size()) {
      // A write may take only part of the data, so the loop continues from what was accepted, and
      // an interrupted call is simply repeated.
      const auto n = ::write(fd, package.data() + done, package.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, since close and unlink may change errno.
        const int e = errno;
        ::close(fd);
        ::unlink(aside.c_str());
        return std::unexpected(system_error(aside.string(), e));
      }
      done += static_cast<std::size_t>(n);
    }
    // The mode given to open is reduced by the umask (077 would leave 0700), so it is set again
    // here. Syncing before the rename keeps a crash from leaving the program's name on data that
    // never reached the disk.
    if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(aside.c_str());
      return std::unexpected(system_error(aside.string(), e));
    }
    ::close(fd);
    // 2. The running program kept as "{name}.previous" (a second name for the same file).
    const auto previous = dir / (name + ".previous");
    // link refuses an existing target, so the second name is made under a temporary one and then
    // renamed over any older ".previous" file. This temporary name also matches the prefix in
    // sweep.
    const auto previous_new = dir / fmt::format(".{}.update-{}.previous", name, ::getpid());
    ::unlink(previous_new.c_str());
    if (::link(program.c_str(), previous_new.c_str()) != 0 ||
        ::rename(previous_new.c_str(), previous.c_str()) != 0) {
      const int e = errno;
      ::unlink(previous_new.c_str());
      ::unlink(aside.c_str());
      return std::unexpected(system_error(previous.string(), e));
    }
    // 3. One rename puts the new program in place.
    if (::rename(aside.c_str(), program.c_str()) != 0) {
      const int e = errno;
      ::unlink(aside.c_str());
      return std::unexpected(system_error(program.string(), e));
    }
    VOK_TRY(sync_folder(dir));
    return {};
  }

 private:
  UpdaterSettings s_;
  std::unique_ptr<http::Client> client_;
};

}  // namespace

// The keys depend on the state: "checking" and "current" carry only the first two. While
// downloading, a null total means the size is unknown.
Value status_json(const Status& s) {
  Value out = {{"state", s.state}, {"current", s.current}};
  if (s.state == "downloading") {
    out["version"] = s.version.value_or("");
    out["downloaded"] = s.downloaded;
    out["total"] = s.total ? Value(*s.total) : Value(nullptr);
  } else if (s.state == "installing" || s.state == "ready") {
    out["version"] = s.version.value_or("");
  } else if (s.state == "failed") {
    out["kind"] = std::string(failure_text(s.kind));
  }
  return out;
}

// The listener runs with listener_lock held, so it must not call set or events, which would lock
// the same mutex again. A slow listener also delays whoever is publishing.
void set(Status s) {
  {
    std::lock_guard lock(status_lock());
    status_cell() = s;
  }
  std::lock_guard lock(listener_lock());
  if (listener_cell()) listener_cell()(status_json(s));
}

Status status() {
  std::lock_guard lock(status_lock());
  return status_cell();
}

// The listener hears the current status at once, before it is stored and without the lock held.
// Passing an empty function removes the listener.
void events(std::function<void(const Value&)> listener) {
  const auto now = status();
  if (listener) listener(status_json(now));
  std::lock_guard lock(listener_lock());
  listener_cell() = std::move(listener);
}

// Creating and removing a real file tests the very rights the install needs in that folder. A bare
// name such as "app" has no parent path and is refused.
UpdateResult<void> replacement_location(const fs::path& program) {
  const auto dir = program.parent_path();
  if (dir.empty()) return std::unexpected(UpdateError("the program has no enclosing folder"));
  const auto probe = dir / fmt::format(".vok-update-{}", ::getpid());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(system_error(probe.string(), errno));
  ::close(fd);
  if (::unlink(probe.c_str()) != 0) return std::unexpected(system_error(probe.string(), errno));
  return {};
}

// The shorter list is padded with zeros, so "1.2" equals "1.2.0", and parts compare as numbers, so
// "1.10" is newer than "1.9". Suffixes are ignored: "1.2.0-beta" is not newer than "1.2.0".
bool newer(std::string_view offered, std::string_view running) {
  auto a = numbers(offered);
  auto b = numbers(running);
  const auto n = std::max(a.size(), b.size());
  a.resize(n, 0);
  b.resize(n, 0);
  return a > b;
}

std::unique_ptr<Updater> release_updater(UpdaterSettings settings) {
  return std::make_unique<ReleaseUpdater>(std::move(settings));
}

// Matches leftovers of every process id, so it must not run while an install is writing in that
// folder. The ".previous" copy lacks the leading dot and is kept.
void sweep(const fs::path& program) {
  const auto prefix = "." + program.filename().string() + ".update-";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(program.parent_path(), ec))
    if (entry.path().filename().string().starts_with(prefix)) fs::remove(entry.path(), ec);
}

// The published state goes from "checking" to "current", or through "downloading" and "installing"
// to "ready"; a failing step ends in "failed". Both the check and the download use the same cancel
// token.
Status check_and_install(Updater& updater, const std::string& current, const fs::path& program,
                         const vok_os::sync::CancelToken& cancel,
                         const std::function<void(const Status&)>& on_ready) {
  bool expected = false;
  // A second call during a run starts nothing, does not call on_ready and returns the status last
  // published.
  if (!active().compare_exchange_strong(expected, true)) return status();
  // Publishes before clearing the flag, so this run's final status cannot overwrite the "checking"
  // of a following run. Each return below must come after a call to it, or later updates stay
  // blocked.
  auto finish = [&](Status s) {
    set(s);
    active().store(false);
    return s;
  };
  Status s;
  s.current = current;
  // Done before any network request, so an unwritable folder fails at once and not after a long
  // download.
  if (auto location = replacement_location(program); !location) {
    vok_os::log::warn("vok_update", "native update needs a writable app location",
                      {{"error", location.error().message()}});
    s.state = "failed";
    s.kind = Failure::install;
    return finish(s);
  }
  s.state = "checking";
  set(s);
  auto found = updater.check(cancel);
  // Two layers: an error means the check failed, while a success holding no update means the
  // program is current.
  if (!found || !*found) {
    if (!found) {
      vok_os::log::warn("vok_update", "native update check failed",
                        {{"error", found.error().message()}});
      s.state = "failed";
      s.kind = Failure::check;
    } else {
      s.state = "current";
    }
    return finish(s);
  }
  const Update update = **found;
  s.state = "downloading";
  s.version = update.version;
  s.downloaded = 0;
  s.total.reset();
  set(s);
  // Called on the spot, so an early return from a failed step leaves only the lambda and reaches
  // the shared error handling below.
  auto installed = [&]() -> UpdateResult<void> {
    const auto package = VOK_TRY(updater.download(
        update,
        [&](std::size_t n, std::optional<std::uint64_t> total) {
          // The count stops at the maximum instead of wrapping to a small number.
          s.downloaded = n > UINT64_MAX - s.downloaded ? UINT64_MAX : s.downloaded + n;
          if (total) s.total = total;
          set(s);
        },
        cancel));
    // Set before the proof, so "installing" covers verification too. The classification below
    // reads this state to tell a late failure from a download failure.
    s.state = "installing";
    set(s);
    VOK_TRY(updater.prove(update, package));
    return updater.install(package);
  }();
  if (!installed) {
    // The kind is chosen from the message text: "signature verification failed" gives
    // verification, whatever the state. Other messages give install or download by state, so
    // rewording an error can change the reported kind.
    std::string lower = installed.error().message();
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto kind =
        lower.find("signature") != std::string::npos || lower.find("verif") != std::string::npos
            ? Failure::verification
        : s.state == "installing" ? Failure::install
                                  : Failure::download;
    vok_os::log::error("vok_update", "native update was not installed",
                       {{"error", installed.error().message()}});
    Status f;
    f.state = "failed";
    f.current = current;
    f.kind = kind;
    return finish(f);
  }
  vok_os::log::info("vok_update", "native update is ready for restart",
                    {{"version", update.version}});
  Status ready;
  ready.state = "ready";
  ready.current = current;
  ready.version = update.version;
  // Finishing first means that on_ready runs with the ready status published and the flag already
  // clear.
  finish(ready);
  if (on_ready) on_ready(ready);
  return ready;
}

}  // namespace vok_update::native
