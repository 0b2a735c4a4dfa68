// Helpers the desktop tests share: window roots, snapshots through the engine, refs by role
// and name, and xdotool as a second opinion on X11.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <iterator>
#include <string>

#include "desktop.hpp"
#include "drovik_core/locator/observation.hpp"
#include "drovik_core/observe/snapshot.hpp"
#include "drovik_macos/atspi/object_ref.hpp"

namespace drovik_test {

// A walk that a test needs whole gets the time a loaded machine takes for the list window's
// 2,008 nodes under the sanitizers (over 15 s beside a full suite): the deadline ends the wait
// only when the walk has not come back, so a quick walk waits no longer. A test of the deadline
// passes its own.
inline constexpr std::uint64_t kWholeWalkMs = 120'000;

inline drovik_core::Result<drovik_core::ObservedTree> observe(const drovik_core::WindowInfo& window,
                                                              std::uint64_t ms = kWholeWalkMs) {
  drovik_core::SnapshotOptions options;
  return Desktop::get().platform().observe_tree(
      drovik_core::ObservationRoot::window(window),
      drovik_core::ObservationRequest::snapshot(options, deadline_ms(ms)));
}

inline drovik_core::snapshot::SnapshotResult snapshot(const drovik_core::WindowInfo& window) {
  drovik_core::SnapshotOptions options;
  options.include_bounds = true;
  auto r = drovik_core::snapshot::build(Desktop::get().platform(), options, window.app_name,
                                        window.id, deadline_ms(kWholeWalkMs));
  if (!r) throw std::runtime_error("snapshot: " + r.error().message());
  return std::move(*r);
}

// The entries of a snapshot's refs with that role and name (name empty: no name).
inline std::vector<const drovik_core::RefEntry*> refs_of(
    const drovik_core::snapshot::SnapshotResult& s, const std::string& role,
    const std::string& name) {
  std::vector<const drovik_core::RefEntry*> out;
  for (const auto& [ref, entry] : s.refs.entries()) {
    if (entry->identity.role != role) continue;
    if (entry->identity.name.value_or("") != name) continue;
    out.push_back(entry);
  }
  return out;
}

inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A suite whose cases share one running test application, started before the first case and
// ended after the last: with `Suite::kArgs` and `Suite::kWindows` where the suite declares
// them, else the default scenes.
template <class Suite>
class WithTestAppOf : public testing::Test {
 protected:
  // A suite whose set-up throws has its cases reported skipped: a start that failed is kept
  // and fails each case with its reason instead.
  static void SetUpTestSuite() {
    try {
      if constexpr (requires { Suite::kArgs; })
        app_ = TestApp::launch({std::begin(Suite::kArgs), std::end(Suite::kArgs)}, Suite::kWindows)
                   .release();
      else
        app_ = TestApp::launch().release();
    } catch (const std::exception& e) {
      launch_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
    launch_error_.clear();
  }
  void SetUp() override {
    if (!app_) FAIL() << "the test application did not start: " << launch_error_;
  }
  static inline TestApp* app_ = nullptr;
  static inline std::string launch_error_;
};

struct DefaultScenes;
using WithTestApp = WithTestAppOf<DefaultScenes>;

inline const drovik_macos::atspi::ObjectRef& object(const drovik_core::NativeHandle& h) {
  return *drovik_macos::atspi::object_of(*h);
}

}  // namespace drovik_test
