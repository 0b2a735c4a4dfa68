// vok-pdf-text: the PDF text reader the files component runs in a child process, so that a
// hostile or broken PDF can hang, exhaust or crash only this program.
//
//   vok-pdf-text MOST_PAGES CPU_SECONDS    (the PDF on descriptor 3)
//
// Before it reads a byte it limits itself: processor time, 1 GiB of address space, no file
// written, few descriptors. It writes "pages {n}\n" and then, per page, "{length}\n" and the
// page's text (UTF-8, in reading order) to standard output. Exit codes: 0 done, 2 wrong use,
// 3 the bytes are not a PDF poppler can open, 4 the PDF needs a password, 5 more pages than
// MOST_PAGES (after the "pages" line), 6 out of memory.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitized build of the tests runs this program too; leak checks cannot run in its
// sandbox, and the address space limit below is left out for the sanitizer's shadow memory.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}
#endif

namespace {

bool write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The soft limit at `value` and the hard one a little above, so that running out of processor
// time is the signal SIGXCPU rather than a SIGKILL that could mean anything.
void limit(int resource, rlim_t value, rlim_t slack = 0) {
  const rlimit r{value, value + slack};
  ::setrlimit(resource, &r);
}

std::optional<unsigned long> number(const char* text) {
  unsigned long n = 0;
  const std::string_view s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

void quiet(const std::string&, void*) {}

int run(unsigned long most_pages) {
  struct stat st {};
  if (::fstat(3, &st) != 0 || st.st_size < 0) return 2;
  std::vector<char> data(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  while (have < data.size()) {
    const ssize_t n = ::pread(3, data.data() + have, data.size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 2;
    have += static_cast<std::size_t>(n);
  }
  ::close(3);
  poppler::set_debug_error_function(quiet, nullptr);
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
  if (!doc) return 3;
  if (doc->is_locked()) return 4;
  const int pages = doc->pages();
  if (pages < 0) return 3;
  if (!write_all("pages " + std::to_string(pages) + "\n")) return 2;
  if (static_cast<unsigned long>(pages) > most_pages) return 5;
  for (int i = 0; i < pages; ++i) {
    std::string text;
    if (std::unique_ptr<poppler::page> page(doc->create_page(i)); page) {
      const auto utf8 =
          page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      text.assign(utf8.begin(), utf8.end());
    }
    if (!write_all(std::to_string(text.size()) + "\n") || !write_all(text)) return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const auto most_pages = number(argv[1]);
  const auto cpu = number(argv[2]);
  if (!most_pages || !cpu) return 2;
  limit(RLIMIT_CPU, *cpu, 1);
  limit(RLIMIT_FSIZE, 0);
  limit(RLIMIT_NOFILE, 64);
  limit(RLIMIT_CORE, 0);
#if !defined(__SANITIZE_ADDRESS__)
  limit(RLIMIT_AS, rlim_t{1} << 30);
#endif
  try {
    return run(*most_pages);
  } catch (const std::bad_alloc&) {
    return 6;
  }
}
