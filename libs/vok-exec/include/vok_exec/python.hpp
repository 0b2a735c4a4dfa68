// The Python runtimes of the code-run tool.
//
// `Python` is the uv road: a private Python 3.12 environment that uv builds in a folder of its
// own on first use, with eight pinned data-analysis packages, a warmed Matplotlib font cache
// and the DuckDB "excel" extension. A marker file names the version, pins and extensions it
// was built for; any change makes the environment "not ready" and it is rebuilt in full.
//
// `SystemPython` stands in where uv cannot be had: a virtual environment over the computer's
// own Python ("/usr/bin/python3") with its system site packages, so the data-analysis
// packages of the operating system (Debian's python3-pandas, -numpy, -matplotlib, -openpyxl,
// -xlsxwriter) are there without downloading anything. Its description and its skill name
// only the packages that are present.
//
// Both keep no readiness in memory: every `ready` and `available` looks at the disk again.
// `ready` serialises setups through a lock, so two first calls set up once.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_exec/runtime.hpp"
#include "vok_os/sync/mutex.hpp"

namespace vok_exec::python {

inline constexpr std::string_view PYTHON_VERSION = "3.12";
inline constexpr std::array<std::string_view, 8> PACKAGES = {
    "pandas==3.0.6",     "numpy==2.5.3",           "matplotlib==3.11.2", "openpyxl==3.1.5",
    "xlsxwriter==3.2.9", "python-calamine==0.8.2", "duckdb==1.5.6",      "pyarrow==25.0.1"};
inline constexpr std::array<std::string_view, 1> DUCKDB_EXTENSIONS = {"excel"};
// The computer's own Python interpreter.
inline constexpr std::string_view kSystemInterpreter = "/usr/bin/python3";
inline constexpr std::string_view kUvDocs =
    "https://docs.astral.sh/uv/getting-started/installation/";

// Which of the data-analysis libraries a runtime offers; the skill names only these.
struct Offers {
  bool pandas = true;
  bool numpy = true;
  bool matplotlib = true;
  bool openpyxl = true;
  bool xlsxwriter = true;
  bool calamine = true;
  bool duckdb = true;
  bool pyarrow = true;
};

// The "data-analysis" skill text for a runtime that offers `offers`.
std::string data_analysis_skill(const Offers& offers);

// The interpreter folder a launch may read, from the text of a pyvenv.cfg: the trimmed value
// of its first "home" line, the parent when its last component is "bin"; none without one.
std::optional<std::filesystem::path> home_of_pyvenv(std::string_view cfg);

class Python final : public Runtime {
 public:
  // Finds uv: `which("uv")`, else $HOME/.local/bin/uv, else $HOME/.cargo/bin/uv (regular
  // files only). Creates nothing on disk.
  explicit Python(std::filesystem::path root);

  // The uv program may be replaced after creation (the desktop puts the one beside its own
  // executable there).
  void set_uv(std::optional<std::filesystem::path> uv);
  std::optional<std::filesystem::path> uv() const;

  std::string name() const override { return "python"; }
  std::string says() const override;
  std::optional<std::string> available() const override;
  Result<Launch> ready(const vok_os::sync::CancelToken& cancel) override;
  std::vector<Skill> skills() const override;

  std::filesystem::path python() const { return root_ / "venv/bin/python"; }
  std::vector<std::pair<std::string, std::string>> env() const;
  static std::string wanted();
  bool is_ready() const;

 private:
  std::optional<std::string> install(const std::filesystem::path& uv);
  Launch launch() const;

  std::filesystem::path root_;
  mutable std::mutex uv_mutex_;
  std::optional<std::filesystem::path> uv_;
  vok_os::sync::Mutex<> setup_lock_;
};

class SystemPython final : public Runtime {
 public:
  // Over the interpreter at `interpreter`; the environment lives in `root`. Creates nothing on
  // disk; the interpreter is asked for its version and packages once, when first needed.
  explicit SystemPython(std::filesystem::path root,
                        std::filesystem::path interpreter = kSystemInterpreter);

  std::string name() const override { return "python"; }
  std::string says() const override;
  std::optional<std::string> available() const override;
  Result<Launch> ready(const vok_os::sync::CancelToken& cancel) override;
  std::vector<Skill> skills() const override;

  std::filesystem::path python() const { return root_ / "venv/bin/python"; }
  // "system python {version}", line feed, then each present package on a line of its own.
  std::string wanted() const;
  bool is_ready() const;

  // What the interpreter reported: its "major.minor" version (empty when it could not be
  // asked) and the data-analysis modules it has. Asked once per process and interpreter.
  struct Found {
    std::string version;
    std::vector<std::string> modules;
    Offers offers;
  };
  const Found& found() const;

 private:
  std::optional<std::string> install();
  Launch launch() const;

  std::filesystem::path root_;
  std::filesystem::path interpreter_;
  vok_os::sync::Mutex<> setup_lock_;
};

// Starts asking `interpreter`, when it is there and nobody asked it yet, what
// `SystemPython::found` would ask, on a thread of its own, and returns at once; the answer is
// kept for the process, and whoever needs it first waits for it.
void ask_ahead(const std::filesystem::path& interpreter = kSystemInterpreter);

// The runtime the application offers for Python: the uv road when uv is found or its
// environment is ready in `root`, else the computer's own Python in `system_root` when its
// interpreter is there, else the uv road (which then says it needs uv).
std::shared_ptr<Runtime> choose(const std::filesystem::path& root,
                                const std::filesystem::path& system_root);

}  // namespace vok_exec::python
