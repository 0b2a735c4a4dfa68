// The CAD tool's state, its lease, setup and removal (cad.hpp).
#include "vok_cad/cad.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "vok_cad/commands.hpp"
#include "vok_cad/process/sandbox.hpp"
#include "vok_cad/programs.hpp"
#include "vok_cad/publish.hpp"
#include "vok_cad/storage/store_lock.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/fs/contained.hpp"

namespace vok_cad {

namespace {

// Keeps a private CAD environment in a store folder and decides whether it may be used. Work goes
// through a lease, which joins a gate inside this process with a lock file shared between
// processes; setup and removal hold it to their end. Setup writes ready.json last and removal
// deletes it first, so a half-finished environment does not count as ready. Readiness is worked
// out afresh from that record at each question, and phase changes and the end of a lease send the
// new state to the attached emitter.
constexpr std::string_view kReady = "ready.json";

// The notices written into the environment at every setup.
constexpr std::string_view kNotices = R"md(# Optional CAD dependencies

The CAD software is not part of VOK. VOK uses the FreeCAD command-line program that this
computer's system packages installed (FreeCAD 0.20, built on Open CASCADE Technology), runs
it in a sandbox of its own and keeps this private CAD environment beside it. The licence,
COPYING and NOTICE files installed with those packages must not be stripped. This file
records the tested version; it is no legal opinion.

| Component | Licence |
|---|---|
| FreeCAD | GNU Lesser General Public License 2.0 or later |
| Open CASCADE Technology | GNU Lesser General Public License 2.1 with the Open CASCADE exception 1.0 |
| Python 3 (the system's interpreter FreeCAD embeds) | Python Software Foundation License |

The programs and their libraries stay separate from VOK's own executable; nothing is linked
into it statically. People may inspect and modify the installation; a modified FreeCAD no
longer matches the pinned build and makes this environment read as not ready until it is set
up again with approval. Models and their sources in projects are never removed by a repair.
)md";

// A failure at any step, from a missing store to a record over 4096 bytes, gives null, and text
// that is not JSON gives a discarded value instead of an exception. Callers must therefore test
// is_object() before looking anything up.
Value read_record(const std::filesystem::path& store) {
  auto dir = storage::Directory::root(store, false);
  if (!dir) return nullptr;
  auto env = dir->child(kProfile, false);
  if (!env) return nullptr;
  auto text = env->read(kReady, 4096);
  if (!text) return nullptr;
  return Value::parse(*text, nullptr, false);
}

}  // namespace

// Adds up regular files recursively by symlink_status, so links are neither followed nor counted:
// a 100-byte file, a link and a subfolder holding 50 bytes give 150. A folder that cannot be
// opened counts as 0.
std::uint64_t size(const std::filesystem::path& path) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (std::filesystem::is_directory(status)) {
      total += size(it->path());
    } else if (std::filesystem::is_regular_file(status)) {
      std::error_code size_ec;
      const auto n = std::filesystem::file_size(it->path(), size_ec);
      if (!size_ec) total += n;
    }
  }
  return total;
}

// ready() compares this whole object with the stored contract, so a change to the text of an
// embedded program or to a pin makes an existing environment read as not ready until prepare()
// runs again.
Value wanted(const Pins& pins) {
  std::string programs(programs::generation());
  programs += programs::exporter();
  programs += programs::sheets();
  programs += programs::warm(pins.version);
  Value out = Value::object();
  out["profile"] = std::string(kProfile);
  out["program"] = pins.program.string();
  out["freecad"] = pins.version;
  out["freecad_binary"] = pins.sha256;
  out["warm"] = digest(programs);
  out["platform"] = "linux-x86_64";
  return out;
}

Lease::~Lease() {
  if (!cad_) return;
  (void)lock_.close();  // closing releases the lock; nothing to do about a failed close
  // Busy is cleared before emit() so that the event reports the idle state, and the gate opens
  // last: a waiting thread let in earlier could set busy to true and have it overwritten here.
  cad_->busy_.store(false);
  cad_->emit();
  gate_.reset();
}

std::shared_ptr<Cad> Cad::create(const std::filesystem::path& store_root, Pins pins) {
  return std::shared_ptr<Cad>(new Cad(store_root / "exec", std::move(pins)));
}

bool Cad::ready() const {
  auto store = storage::Directory::root(store_, false);
  if (!store) return false;
  auto env = store->child(kProfile, false);
  if (!env) return false;
  auto text = env->read(kReady, 4096);
  if (!text) return false;
  const Value record = Value::parse(*text, nullptr, false);
  if (!record.is_object()) return false;
  auto contract = record.find("contract");
  if (contract == record.end() || *contract != wanted(pins_)) return false;
  auto interpreter = record.find("interpreter");
  if (interpreter == record.end() || *interpreter != pins_.sha256) return false;
  if (!pinned_program(pins_)) return false;
  return env->current() && store->current();
}

// The byte count is the one stored at setup, 0 without a usable record. `present` asks only
// whether the environment folder exists, so an interrupted setup shows present true and ready
// false.
Value Cad::state() const {
  const Value record = read_record(store_);
  std::uint64_t bytes = 0;
  if (record.is_object()) {
    auto it = record.find("bytes");
    if (it != record.end() && it->is_number_unsigned()) bytes = it->get<std::uint64_t>();
  }
  std::string phase;
  {
    const std::scoped_lock lock(phase_mutex_);
    phase = phase_;
  }
  std::error_code ec;
  Value out = Value::object();
  out["supported"] = true;
  out["ready"] = ready();
  out["busy"] = busy_.load();
  out["phase"] = phase;
  out["bytes"] = bytes;
  out["present"] = std::filesystem::exists(store_ / kProfile, ec);
  return out;
}

void Cad::phase(std::string text) {
  {
    const std::scoped_lock lock(phase_mutex_);
    phase_ = std::move(text);
  }
  // Emitted only after the block has released phase_mutex_, because state() takes the same mutex.
  emit();
}

void Cad::emit() const {
  const std::scoped_lock lock(emitter_mutex_);
  if (emitter_) emitter_->emit(kEvent, state());
}

void Cad::attach(vok_host::Emitter emitter) {
  const std::scoped_lock lock(emitter_mutex_);
  emitter_ = std::move(emitter);
}

// `wait` governs only the gate inside this process; a lock held by another process fails at once
// either way. The gate comes first, and being a local it is released again when opening or locking
// the store fails.
Result<Lease> Cad::lease(bool wait, const vok_os::sync::CancelToken& cancel) {
  auto gate = wait ? gate_.lock(cancel) : gate_.try_lock();
  if (!gate) {
    if (wait) return std::unexpected(Error("Build cancelled"));
    return std::unexpected(Error("CAD is in use. Try again when it finishes"));
  }
  auto root = VOK_TRY(storage::Directory::root(store_, true));
  auto lock = VOK_TRY(storage::lock_store(root, "CAD is in use by another VOK window"));
  busy_.store(true);
  return Lease(shared_from_this(), std::move(root), std::move(lock), std::move(*gate));
}

Result<Value> Cad::prepare(const vok_os::sync::CancelToken& cancel) {
  auto lease = VOK_TRY(this->lease(true, cancel));
  VOK_TRY(publish::recover(store_));
  VOK_TRY(lease.root().remove_child(kJobs));
  if (ready()) return Value{{"ready", true}, {"changed", false}};

  auto env = VOK_TRY(lease.root().child(kProfile, true));
  // The old record goes before anything else in the environment changes, so a failure from here on
  // leaves it not ready.
  VOK_TRY(env.unlink(kReady));
  phase("Checking CAD setup");
  VOK_TRY(pinned_program(pins_));
  VOK_TRY(env.write("THIRD_PARTY_NOTICES.md", kNotices));

  phase("Preparing CAD for first use");
  VOK_TRY(env.remove_child("tmp"));
  auto tmp = VOK_TRY(env.child("tmp", true));
  auto warmed = contained(pins_, programs::warm(pins_.version), tmp.path(), cancel);
  if (!warmed) {
    std::string text = warmed.error().message();
    // contained() puts this prefix before a failed program's output. Cutting it turns "CAD output
    // not changed: no Part" into "CAD setup failed: no Part".
    constexpr std::string_view kProgramFailed = "CAD output not changed: ";
    if (text.starts_with(kProgramFailed)) text = text.substr(kProgramFailed.size());
    return std::unexpected(
        Error("CAD setup failed: " + std::string(vok_core::text::trim_ascii(text))));
  }
  if (warmed->find("CAD ready") == std::string::npos)
    return std::unexpected(Error("CAD setup failed: the warm-up check did not finish"));
  // The warm-up can run for minutes, so the program and both folders are checked again before a
  // record vouches for them.
  VOK_TRY(pinned_program(pins_));
  VOK_TRY(env.current());
  VOK_TRY(lease.root().current());
  // Removed before size() runs, so the warm-up's scratch files stay out of the stored byte count.
  VOK_TRY(env.remove_child("tmp"));

  Value record = Value::object();
  record["contract"] = wanted(pins_);
  record["interpreter"] = pins_.sha256;
  record["bytes"] = size(env.path());
  VOK_TRY(env.write(kReady, record.dump()));
  // The record is already written, so this event can report ready true; busy stays true until the
  // lease ends and emits once more.
  phase("CAD is ready");
  return Value{{"ready", true}, {"changed", true}};
}

Result<Value> Cad::remove(const vok_os::sync::CancelToken& cancel) {
  auto lease = VOK_TRY(this->lease(false, cancel));
  VOK_TRY(publish::recover(store_));
  VOK_TRY(lease.root().current());
  VOK_TRY(lease.root().remove_child(kJobs));
  phase("Removing CAD setup");
  // Without its record the environment reads as not ready even if the removal below stops halfway.
  // A missing folder is skipped here and counts as success below, so removing twice works.
  if (auto env = lease.root().child(kProfile, false); env) VOK_TRY(env->unlink(kReady));
  VOK_TRY(lease.root().remove_child(kProfile));
  phase("CAD setup removed");
  return Value{{"removed", true}};
}

}  // namespace vok_cad
