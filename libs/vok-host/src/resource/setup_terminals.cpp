#include "resource/setup_terminals.hpp"

#include <iterator>
#include <utility>

namespace vok_host::resource {

void SetupTerminals::own(std::string terminal, std::string session) {
  std::lock_guard lock(owners_mutex_);
  owners_.insert_or_assign(std::move(terminal), std::move(session));
}

void SetupTerminals::share(std::string terminal, std::string session) {
  std::lock_guard lock(sharing_mutex_);
  sharing_[std::move(terminal)].insert(std::move(session));
}

bool SetupTerminals::owns(std::string_view terminal, std::string_view session) const {
  {
    std::lock_guard lock(owners_mutex_);
    if (auto it = owners_.find(terminal); it != owners_.end() && it->second == session) return true;
  }
  std::lock_guard lock(sharing_mutex_);
  auto it = sharing_.find(terminal);
  return it != sharing_.end() && it->second.contains(session);
}

std::vector<std::string> SetupTerminals::owned_by(std::string_view session) const {
  std::vector<std::string> out;
  std::lock_guard lock(owners_mutex_);
  for (const auto& [terminal, owner] : owners_)
    if (owner == session) out.push_back(terminal);
  return out;
}

void SetupTerminals::disown(std::string_view terminal) {
  std::lock_guard lock(owners_mutex_);
  if (auto it = owners_.find(terminal); it != owners_.end()) owners_.erase(it);
}

void SetupTerminals::leave(std::string_view session) {
  std::lock_guard lock(sharing_mutex_);
  for (auto it = sharing_.begin(); it != sharing_.end();) {
    if (auto in = it->second.find(session); in != it->second.end()) it->second.erase(in);
    it = it->second.empty() ? sharing_.erase(it) : std::next(it);
  }
}

void SetupTerminals::forget(std::string_view terminal) {
  disown(terminal);
  std::lock_guard lock(sharing_mutex_);
  if (auto it = sharing_.find(terminal); it != sharing_.end()) sharing_.erase(it);
}

}  // namespace vok_host::resource
