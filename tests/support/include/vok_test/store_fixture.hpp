// Stores for tests: opening one in a test's folder, and the store's helper process.
//
//   vok_test::TempDir dir;
//   vok_store::Store store = vok_test::open_store(dir.path());
//   auto child = vok_test::store_child({"open", dir.path().string()});
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The store's records hold JSON values; their full type comes before the store's headers.
#include <nlohmann/json.hpp>

#include "vok_store/store.hpp"
#include "vok_test/child_process.hpp"

namespace vok_test {

// The primary open of `root`. A failed open throws, which ends the calling test as failed
// with the store's message: a test cannot go on without its store.
vok_store::Store open_store(const std::filesystem::path& root, vok_store::OpenOptions options = {});

// The store's helper program (vok_store_test_child, built beside the store's tests) with
// `args`; see libs/vok-store/tests/helpers/store_child.cpp for what it does.
ChildProcess store_child(const std::vector<std::string>& args);

}  // namespace vok_test
