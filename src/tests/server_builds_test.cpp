// The server build for the other Linux processor, from a loopback stand-in of the release
// service: downloaded once into the store's "server-builds" folder through its ".part" file and
// used only with the digest this program carries for it; a cached build is reused without a
// request, a wrong one fetched again; a build that does not match, a failed answer and a stop
// are refused with their words, leaving the cached file as it was.
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/resource.h>

#include "vok_core/hash.hpp"
#include "vok_desktop/computers/contract.hpp"
#include "vok_test/serving.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace computers = vok_desktop::computers;
using vok_os::sync::CancelToken;

// The application's version, which `--version` prints ("vok-desktop 0.21.0"): the release
// service publishes the builds under it.
constexpr std::string_view kRelease = "0.21.0";

// The release service: one build file for the other processor, its bytes and status set by
// the test; the requests counted.
class ReleaseService {
 public:
  explicit ReleaseService(std::string path) {
    server_.Get(path, [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      std::lock_guard lock(lock_);
      res.status = status_;
      res.set_content(bytes_, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ReleaseService() {
    vok_test::stop_serving(server_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/reduzuv"; }
  void serve(int status, std::string bytes) {
    std::lock_guard lock(lock_);
    status_ = status;
    bytes_ = std::move(bytes);
  }
  std::atomic<int> requests{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  int status_ = 200;
  std::string bytes_;
};

std::string other_triple() {
  return computers::this_triple() == "x86_64-unknown-linux-gnu" ? "aarch64-unknown-linux-gnu"
                                                                : "x86_64-unknown-linux-gnu";
}

vok_reach::setup::Facts facts_of(const std::string& triple) {
  vok_reach::setup::Facts f;
  f.os = "linux";
  f.arch = triple.substr(0, triple.find('-'));
  f.uname = "Linux " + f.arch;
  return f;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ServerBuilds, TheOtherProcessorsBuildComesFromTheReleaseServiceWithItsDigest) {
  const std::string triple = other_triple();
  ReleaseService releases("/reduzuv/" + std::string(kRelease) + "/vok-desktop-" + triple);
  const std::string good = "#!/bin/sh\necho the build for " + triple + "\n";
  const std::string pin = vok_core::hash::sha256_hex(good);
  vok_test::TempDir dir;
  const fs::path store = dir / "store";
  const auto source = computers::build_for(store, "/nonexistent/vok-desktop",
                                           {.base = releases.base(), .pinned = {{triple, pin}}});
  const fs::path cache =
      store / "server-builds" / ("vok-desktop-" + std::string(kRelease) + "-" + triple);
  const fs::path part = cache.string() + ".part";
  const CancelToken never = CancelToken::never();

  releases.serve(200, good);
  auto build = source(facts_of(triple), never);
  ASSERT_TRUE(build) << build.error().chain();
  EXPECT_EQ(build->path, cache);
  EXPECT_EQ(build->sha256, pin);
  EXPECT_EQ(build->version, computers::version());
  EXPECT_TRUE(build->companions.empty());
  EXPECT_EQ(read(cache), good);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(releases.requests.load(), 1);

  // Cached: no request.
  ASSERT_TRUE(source(facts_of(triple), never));
  EXPECT_EQ(releases.requests.load(), 1);

  // A failed answer leaves the cached file as it was; a changed file is fetched again.
  { std::ofstream(cache, std::ios::binary | std::ios::trunc) << "tampered"; }
  releases.serve(404, "");
  const auto missing = source(facts_of(triple), never);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), releases.base() + "/" + std::string(kRelease) +
                                           "/vok-desktop-" + triple + " answered 404 Not Found");
  EXPECT_EQ(read(cache), "tampered");
  releases.serve(200, good);
  ASSERT_TRUE(source(facts_of(triple), never));
  EXPECT_EQ(read(cache), good);

  // A build that is not the one this program carries the digest of is not installed.
  { std::ofstream(cache, std::ios::binary | std::ios::trunc) << "tampered"; }
  releases.serve(200, "something else");
  const auto wrong = source(facts_of(triple), never);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "The build did not match; nothing was installed");

  // The program's stop ends the download.
  vok_os::sync::CancelToken stopping;
  stopping.cancel();
  const auto stopped = source(facts_of(triple), stopping);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "the download stopped");
}

TEST(ServerBuilds, WithoutADigestOrForAnotherSystemNothingIsFetched) {
  const std::string triple = other_triple();
  ReleaseService releases("/reduzuv/" + std::string(kRelease) + "/vok-desktop-" + triple);
  releases.serve(200, "a build");
  vok_test::TempDir dir;
  const auto source = computers::build_for(dir / "store", "/nonexistent/vok-desktop",
                                           {.base = releases.base(), .pinned = {}});
  const auto unpinned = source(facts_of(triple), CancelToken::never());
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().message(), "The build did not match; nothing was installed");
  vok_reach::setup::Facts risc;
  risc.os = "linux";
  risc.arch = "riscv64";
  risc.uname = "Linux riscv64";
  const auto other = source(risc, CancelToken::never());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "VOK runs on Linux x86_64 and arm64, and macOS arm64; this computer is Linux riscv64");
  vok_reach::setup::Facts mac;
  mac.os = "macos";
  mac.arch = "aarch64";
  mac.uname = "Darwin arm64";
  const auto from_here = source(mac, CancelToken::never());
  ASSERT_FALSE(from_here);
  EXPECT_EQ(from_here.error().message(),
            "A Mac is set up from a Mac: this computer cannot make the program for it");
  EXPECT_EQ(releases.requests.load(), 0);
  EXPECT_FALSE(fs::exists(dir / "store"));
}

// This processor's build is a copy of the program under the same version as the release's.
TEST(ServerBuilds, ThisProcessorsCopyIsNamedForTheApplicationsVersion) {
  vok_test::TempDir dir;
  const fs::path program = dir / "vok-desktop";
  std::ofstream(program, std::ios::binary) << "#!/bin/sh\necho vok-desktop 0.21.0\n";
  const auto source = computers::build_for(dir / "store", program, {});
  const std::string triple(computers::this_triple());
  const auto copied = source(facts_of(triple), CancelToken::never());
  ASSERT_TRUE(copied) << copied.error().chain();
  EXPECT_EQ(copied->path, dir / "store" / "server-builds" /
                              ("vok-desktop-" + std::string(kRelease) + "-" + triple));
  EXPECT_EQ(copied->version, "vok-desktop " + std::string(kRelease));
}

// A copy of this processor's program that cannot be written is refused with the system's
// reason for it, not with the words of the clean-up after it, and leaves no partial file.
TEST(ServerBuilds, ACopyThatCannotBeWrittenSaysWhy) {
  vok_test::TempDir dir;
  const fs::path program = dir / "vok-desktop";
  std::ofstream(program, std::ios::binary) << std::string(64 * 1024, 'x');
  const auto source = computers::build_for(dir / "store", program, {});
  // Files of this process may grow to 4 KiB only: the copy's writes fail with EFBIG.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto copied = source(facts_of(std::string(computers::this_triple())), CancelToken::never());
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(copied);
  // The system's words for the failed write (the kernel's copy says EIO or EFBIG), never the
  // "Success" of the clean-up that followed it.
  const std::string said = copied.error().message();
  EXPECT_TRUE(said.starts_with(program.string() + ": ")) << said;
  EXPECT_NE(said, program.string() + ": " + std::error_code().message());
  for (const auto& entry : fs::directory_iterator(dir / "store" / "server-builds"))
    ADD_FAILURE() << "left behind: " << entry.path();
}

}  // namespace
