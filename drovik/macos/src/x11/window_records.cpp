#include "drovik_macos/x11/window_records.hpp"

#include <algorithm>
#include <bit>
#include <map>
#include <thread>
#include <tuple>

#include "drovik_macos/process/process_identity.hpp"
#include "util/decimal.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_macos::x11 {
namespace {

namespace json = vok_core::json;
using drovik_core::AdapterError;
using drovik_core::ErrorCode;
using drovik_core::Result;

constexpr auto kPause = std::chrono::milliseconds(5);

AdapterError inventory_timeout() {
  return AdapterError(ErrorCode::timeout, "CoreGraphics window inventory timed out")
      .with_suggestion("The target application may be busy or unresponsive");
}

bool kept_type(WindowType t) {
  return t != WindowType::other;
}

using Key = std::tuple<pid_t, std::int64_t, std::string, std::optional<std::string>, std::uint64_t,
                       std::uint64_t, std::uint64_t, std::uint64_t, bool, bool, std::string>;
Key key_of(const WindowRecord& r) {
  return {r.pid,
          r.number,
          r.owner_name,
          r.title,
          std::bit_cast<std::uint64_t>(r.bounds.x),
          std::bit_cast<std::uint64_t>(r.bounds.y),
          std::bit_cast<std::uint64_t>(r.bounds.width),
          std::bit_cast<std::uint64_t>(r.bounds.height),
          r.on_screen,
          r.minimized,
          r.instance.value_or("")};
}

bool same_capture(const std::vector<WindowRecord>& a, const std::vector<WindowRecord>& b) {
  if (a.size() != b.size()) return false;
  std::vector<Key> ka, kb;
  for (const auto& r : a) ka.push_back(key_of(r));
  for (const auto& r : b) kb.push_back(key_of(r));
  std::sort(ka.begin(), ka.end());
  std::sort(kb.begin(), kb.end());
  return ka == kb;
}

std::optional<WindowRecord> record_of(const WindowFacts& f) {
  if (!kept_type(f.type) || !f.pid || *f.pid < 1) return std::nullopt;
  WindowRecord r;
  r.number = static_cast<std::int64_t>(f.id);
  r.pid = *f.pid;
  r.title = f.title;
  r.client = f.client;
  r.bounds = f.frame ? *f.frame : f.client;
  r.on_screen = f.viewable && !f.hidden;
  r.minimized = f.hidden;
  r.modal = f.modal;
  r.transient_for = f.transient_for;
  return r;
}

// Owner names and instance tokens, one identity read per pid.
Result<void> attach_owners(std::vector<WindowRecord>& records,
                           const drovik_core::Deadline& deadline) {
  std::map<pid_t, std::pair<std::string, std::string>> owners;
  for (auto& r : records) {
    if (deadline.is_expired()) return std::unexpected(inventory_timeout());
    auto it = owners.find(r.pid);
    if (it == owners.end()) {
      auto live = process::capture(r.pid);
      if (!live) return std::unexpected(live.error());
      if (!*live) return std::unexpected(inventory_error("Window owner exited during inventory"));
      auto name = process::executable_name(r.pid);
      if (!name) return std::unexpected(inventory_error("Window owner exited during inventory"));
      it = owners.emplace(r.pid, std::make_pair(*name, process::token(**live))).first;
    }
    r.owner_name = it->second.first;
    r.instance = it->second.second;
  }
  return {};
}

}  // namespace

bool WindowFilter::keeps(pid_t p) const {
  switch (kind) {
    case Kind::all:
      return true;
    case Kind::pid:
      return p == pid;
    case Kind::pids:
      return pids.count(p) != 0;
  }
  return false;
}

AdapterError inventory_error(std::string message) {
  return AdapterError(ErrorCode::app_unresponsive, std::move(message))
      .with_suggestion("Retry after WindowServer finishes updating the window inventory")
      .with_details(json::Value{
          {"kind", "inventory_source"}, {"source", "x11_windows"}, {"retryable", true}});
}

AdapterError exact_window_source_error(std::string message, std::int64_t number) {
  return AdapterError(ErrorCode::app_unresponsive, std::move(message))
      .with_suggestion("Retry after WindowServer finishes updating the window inventory")
      .with_details(json::Value{{"kind", "exact_window_inventory_source"},
                                {"source", "x11_exact_window"},
                                {"window_id", window_id(number)},
                                {"complete", false},
                                {"retryable", true}});
}

Result<std::vector<WindowRecord>> capture_records(XConnection& x, const WindowFilter& filter,
                                                  const drovik_core::Deadline& deadline) {
  if (deadline.is_expired()) return std::unexpected(inventory_timeout());
  auto ids = x.client_windows();
  if (!ids) return std::unexpected(ids.error());
  std::vector<WindowRecord> records;
  for (const auto id : *ids) {
    auto facts = x.window(id);
    if (!facts) return std::unexpected(inventory_error("X11 window vanished during inventory"));
    auto record = record_of(*facts);
    if (!record || !filter.keeps(record->pid)) continue;
    records.push_back(std::move(*record));
  }
  if (auto owners = attach_owners(records, deadline); !owners)
    return std::unexpected(owners.error());
  if (deadline.is_expired()) return std::unexpected(inventory_timeout());
  return records;
}

Result<std::vector<WindowRecord>> window_records_until(XConnection& x,
                                                       const drovik_core::Deadline& deadline,
                                                       const WindowFilter& filter) {
  std::optional<std::vector<WindowRecord>> previous;
  std::optional<AdapterError> last_failure;
  std::uint64_t attempts = 0, churn = 0;
  while (!deadline.is_expired()) {
    auto capture = capture_records(x, filter, deadline);
    if (capture) {
      if (previous && same_capture(*previous, *capture)) return std::move(*capture);
      if (previous) ++churn;
      previous = std::move(*capture);
      last_failure.reset();
    } else if (capture.error().code() == ErrorCode::app_unresponsive &&
               capture.error().retry() == drovik_core::RetryDisposition::safe) {
      previous.reset();
      last_failure = capture.error();
    } else {
      return std::unexpected(capture.error());
    }
    ++attempts;
    const auto left = deadline.remaining();
    if (left > std::chrono::nanoseconds::zero())
      std::this_thread::sleep_for(std::min<drovik_core::Deadline::Duration>(left, kPause));
  }
  if (attempts == 0) {
    return std::unexpected(
        AdapterError(ErrorCode::timeout,
                     "CoreGraphics window inventory deadline elapsed before any capture attempt")
            .with_suggestion("The target application may be busy or unresponsive"));
  }
  json::Value details{{"kind", "core_graphics_window_inventory_unstable"},
                      {"attempts", attempts},
                      {"churn_events", churn},
                      {"retryable", true}};
  if (last_failure) {
    details["last_failure"] = last_failure->message();
    if (const json::Value* d = last_failure->details()) details["last_failure_details"] = *d;
  }
  return std::unexpected(
      AdapterError(ErrorCode::timeout,
                   "CoreGraphics window inventory did not stabilize before the deadline")
          .with_suggestion("Retry after active window animations and application launches settle")
          .with_details(std::move(details)));
}

Result<std::optional<WindowRecord>> exact_window_record_until(
    XConnection& x, std::int64_t number, const drovik_core::Deadline& deadline) {
  if (deadline.is_expired()) return std::unexpected(inventory_timeout());
  if (number < 0 || number > 0xffffffffLL)
    return std::unexpected(
        exact_window_source_error("Window ID is outside the CoreGraphics range", number));
  if (number == 0) return std::optional<WindowRecord>();
  auto ids = x.client_windows();
  if (!ids) return std::unexpected(ids.error());
  // Only a window the window manager manages is a window of the inventory.
  if (std::find(ids->begin(), ids->end(), static_cast<std::uint64_t>(number)) == ids->end())
    return std::optional<WindowRecord>();
  auto facts = x.window(static_cast<std::uint64_t>(number));
  if (!facts) return std::optional<WindowRecord>();
  auto record = record_of(*facts);
  if (!record) return std::optional<WindowRecord>();
  // An owner that has ended while its window is still listed is the inventory's error (safe
  // to retry), not a window that is gone.
  std::vector<WindowRecord> one{std::move(*record)};
  if (auto owners = attach_owners(one, deadline); !owners) return std::unexpected(owners.error());
  if (deadline.is_expired()) return std::unexpected(inventory_timeout());
  return std::optional<WindowRecord>(std::move(one.front()));
}

std::string window_id(std::int64_t number) {
  return "w-" + std::to_string(number);
}

std::optional<std::int64_t> parse_window_number(std::string_view id) {
  if (id.size() < 3 || id.substr(0, 2) != "w-") return std::nullopt;
  std::string_view digits = id.substr(2);
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const auto value = util::parse_digits<std::int64_t>(digits);
  if (!value || negative || *value <= 0) return std::nullopt;
  return value;
}

Result<drovik_core::WindowInfo> into_window_info(const WindowRecord& record, bool focused,
                                                 bool accessible) {
  auto pid = process::from_pid_t(record.pid);
  if (!pid) return std::unexpected(pid.error());
  drovik_core::WindowInfo w;
  w.id = window_id(record.number);
  w.title = record.display_title();
  w.app_name = record.owner_name;
  w.pid = *pid;
  w.process_instance = record.instance;
  w.bounds = record.bounds;
  w.is_focused = focused;
  w.accessible = accessible;
  w.platform_flag = record.minimized;
  w.visible = record.on_screen;
  return w;
}

}  // namespace drovik_macos::x11
