// The handle of the opened host (host.hpp).
#include "vok_desktop/ui/host.hpp"

#include <chrono>
#include <utility>

#include "vok_desktop/ui/host_record.hpp"

namespace vok_desktop::ui {

OpenedHost::OpenedHost(Record record) : record_(new Record(std::move(record))) {}

OpenedHost::OpenedHost(const OpenedHost& other)
    : record_(other.record_ ? new Record(*other.record_) : nullptr) {}

OpenedHost::OpenedHost(OpenedHost&& other) noexcept
    : record_(std::exchange(other.record_, nullptr)) {}

OpenedHost& OpenedHost::operator=(const OpenedHost& other) {
  if (this != &other) *this = OpenedHost(other);
  return *this;
}

OpenedHost& OpenedHost::operator=(OpenedHost&& other) noexcept {
  if (this != &other) {
    delete record_;
    record_ = std::exchange(other.record_, nullptr);
  }
  return *this;
}

OpenedHost::~OpenedHost() {
  delete record_;
}

const vok_server::ServedHost& OpenedHost::served() const {
  return *record_->host;
}

bool OpenedHost::stop_ms(long long grace_ms, const vok_os::sync::CancelToken& cancel) const {
  return record_->stop(std::chrono::milliseconds(grace_ms < 0 ? 0 : grace_ms), cancel);
}

bool OpenedHost::has_computer() const {
  return record_->has_computer;
}

const OpenedHost::Record& OpenedHost::record() const {
  return *record_;
}

}  // namespace vok_desktop::ui
