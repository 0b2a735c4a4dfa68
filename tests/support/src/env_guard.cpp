// Environment guards of tests (see env_guard.hpp).
#include "vok_test/env_guard.hpp"

#include <cstdlib>

namespace vok_test {

// Records an environment variable before each change and puts the recorded values back on
// destruction, unsetting those that were absent.
EnvGuard::EnvGuard(std::initializer_list<const char*> names) {
  for (const char* name : names) save(name);
}

EnvGuard::~EnvGuard() {
  // Newest first, so a name saved twice ends at its oldest value: "a" set to "b" and then "c" goes
  // back to "b", then "a".
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

EnvGuard& EnvGuard::set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

EnvGuard& EnvGuard::unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
  return *this;
}

void EnvGuard::save(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

}  // namespace vok_test
