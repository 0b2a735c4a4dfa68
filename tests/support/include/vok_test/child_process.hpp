// A second process for tests that need one (a lock held elsewhere, a writer killed in the
// middle of its work): a helper program started with pipes on its standard input and
// output. It reports on its output; closing its input tells it to finish; dropping the
// handle kills it.
//
//   vok_test::ChildProcess child(vok_test::beside_test("vok_store_test_child"), {"open", root});
//   EXPECT_EQ(child.line(), "ready");
//   child.finish();
//
// Helper programs are built beside the test programs that run them, so they are found next
// to the running test's own executable rather than through a path fixed at build time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vok_test {

// `name` in the folder of the running program (/proc/self/exe).
std::filesystem::path beside_test(const std::string& name);

// The first ancestor folder of the running program holding `relative`, joined with it; none
// when no ancestor does. Build folders sit inside the source folder, so a test finds both
// another program of the build ("libs/vok-model/vok_model_fake_cli") and the sources' own
// files ("libs/vok-files/tests/corpus") this way, with no path fixed at build time: a path
// compiled in would differ between two checkouts and cost every cached compile of the test.
std::optional<std::filesystem::path> find_upwards(const std::filesystem::path& relative);

class ChildProcess {
 public:
  // Starts `program` with `args`. A program that cannot be started gives a handle whose
  // line() is empty and whose finish() reports the status of a process that never ran.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next line of the child's output, without its line end; "" once the output ended.
  std::string line();
  // Closes the child's input, waits for it to exit and gives its wait status.
  int finish();
  // Kills the child with SIGKILL and reaps it.
  void kill();

 private:
  int wait();
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace vok_test
