// The build's guard against GCC 12's code hoisting fault (the top-level CMakeLists.txt turns
// the pass off): a std::expected whose error holds a string with its own buffer, moved into an
// empty std::optional through a move constructor the compiler does not inline, must leave the
// optional owning the buffer. With the pass on, at -O2, the temporary's destructor read the
// buffer's pointer from before the move and freed it under the optional.
#include <cstring>
#include <expected>
#include <new>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A text laid out as std::string is: a pointer, a length, and a buffer for short texts that
// shares its place with the capacity of a long one.
struct HoistedText {
  char* p;
  unsigned long n;
  union {
    char local[16];
    unsigned long cap;
  };
  explicit HoistedText(const char* s) : p(local), n(std::strlen(s)) {
    if (n > 15) {
      p = new char[n + 1];
      cap = n;
    }
    std::memcpy(p, s, n + 1);
  }
  __attribute__((noinline)) HoistedText(HoistedText&& o) noexcept : p(local), n(o.n) {
    if (o.p == o.local) {
      std::memcpy(local, o.local, o.n + 1);
    } else {
      p = o.p;
      cap = o.cap;
    }
    o.p = o.local;
    o.n = 0;
    o.local[0] = 0;
  }
  __attribute__((noinline)) HoistedText& operator=(HoistedText&& o) noexcept {
    this->~HoistedText();
    new (this) HoistedText(static_cast<HoistedText&&>(o));
    return *this;
  }
  HoistedText(const HoistedText&) = delete;
  HoistedText& operator=(const HoistedText&) = delete;
  ~HoistedText() {
    if (p != local) delete[] p;
  }
};

struct HoistedError {
  int kind;
  HoistedText message;
};
using HoistedList = std::expected<std::vector<HoistedText>, HoistedError>;

__attribute__((noinline)) HoistedList failed_list() {
  return std::unexpected(HoistedError{1, HoistedText("models: HTTP 401")});
}
__attribute__((noinline)) void assign_failed_list(std::optional<HoistedList>& out) {
  out = failed_list();
}

TEST(CodeHoisting, AnErrorMovedIntoAnEmptyOptionalKeepsItsText) {
  std::optional<HoistedList> out;
  assign_failed_list(out);
  ASSERT_TRUE(out && !out->has_value());
  EXPECT_STREQ(out->error().message.p, "models: HTTP 401");
}

}  // namespace
