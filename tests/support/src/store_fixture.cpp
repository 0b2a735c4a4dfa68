// Stores for tests (see store_fixture.hpp).
#include "vok_test/store_fixture.hpp"

#include <stdexcept>
#include <utility>

namespace vok_test {

// Opens a store for a test, turning an error result into an exception, and starts the store's
// helper program from the folder of the running test's executable.
vok_store::Store open_store(const std::filesystem::path& root, vok_store::OpenOptions options) {
  auto store = vok_store::Store::open(root, std::move(options));
  if (!store) throw std::runtime_error("store open failed: " + store.error().message());
  return std::move(*store);
}

ChildProcess store_child(const std::vector<std::string>& args) {
  return ChildProcess(beside_test("vok_store_test_child"), args);
}

}  // namespace vok_test
