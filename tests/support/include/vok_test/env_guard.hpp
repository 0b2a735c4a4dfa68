// Environment variables a test changes, put back as they were when the guard ends.
//
//   vok_test::EnvGuard env{"HOME"};                 // saved now, changed by the test itself
//   env.set("OPENAI_API_KEY", "k").unset("OPENAI_BASE_URL");
//
// Variables are restored in the reverse order they were saved, so a name saved twice ends
// with the value it had before the guard first touched it.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vok_test {

class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(std::initializer_list<const char*> names);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  EnvGuard& set(const std::string& name, const std::string& value);
  EnvGuard& unset(const std::string& name);

 private:
  void save(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vok_test
