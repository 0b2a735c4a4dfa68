// The journal's digests hold no text: the canonical text of a design or of a history is
// streamed into the hash, so a call allocates nothing near the text's size, and nothing it
// allocated outlives it. Measured by this program's own allocator, which marks each block
// with the probe it was allocated under.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>

#include "design_fixture.hpp"
#include "vok_design/history/journal.hpp"

// Named, not anonymous: the tests compile in batches of sources, where another file's
// helpers may have the same names.
namespace digest_memory_alloc {

// What the blocks allocated while a probe is open came to.
struct Probe {
  bool open = false;
  std::int64_t held = 0;    // bytes allocated under the probe and not yet freed
  std::size_t largest = 0;  // the largest block asked for under the probe
};
Probe probe;

// Each block is preceded by its size and whether the probe was open when it was allocated;
// 16 bytes keep the block aligned as `operator new` must.
struct alignas(16) Header {
  std::size_t size;
  bool probed;
};
static_assert(sizeof(Header) == 16);

void* allocate(std::size_t size) {
  auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (header == nullptr) return nullptr;
  header->size = size;
  header->probed = probe.open;
  if (probe.open) {
    probe.held += static_cast<std::int64_t>(size);
    probe.largest = std::max(probe.largest, size);
  }
  return header + 1;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  Header* header = static_cast<Header*>(p) - 1;
  if (header->probed) probe.held -= static_cast<std::int64_t>(header->size);
  std::free(header);
}

void* allocate_or_throw(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}

}  // namespace digest_memory_alloc

void* operator new(std::size_t size) {
  return digest_memory_alloc::allocate_or_throw(size);
}
void* operator new[](std::size_t size) {
  return digest_memory_alloc::allocate_or_throw(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return digest_memory_alloc::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return digest_memory_alloc::allocate(size);
}
void operator delete(void* p) noexcept {
  digest_memory_alloc::release(p);
}
void operator delete[](void* p) noexcept {
  digest_memory_alloc::release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  digest_memory_alloc::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  digest_memory_alloc::release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  digest_memory_alloc::release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  digest_memory_alloc::release(p);
}

namespace digest_memory_test {

using digest_memory_alloc::Probe;
using digest_memory_alloc::probe;
using namespace design_test;
using namespace vok_design::history;
namespace op = vok_design::model::operations;

const Actor kPerson{actors::Person{}};

// A screen of 2,000 texts of 2 KiB each: about 4.5 MB of canonical text.
Document large_design() {
  Builder b;
  b.page("p1");
  b.screen("p1", "s1");
  std::string text(2048, 'a');
  for (int i = 0; i < 2000; ++i) {
    std::fill(text.begin(), text.end(), static_cast<char>('a' + i % 26));
    b.child("s1", "t" + std::to_string(i), text_kind(text));
  }
  return b.doc;
}

Command set_text(const Document& d, const std::string& command_id, const std::string& id,
                 std::string text) {
  return Command{command_id, d.document_id, d.revision, {Operation{op::SetText{id, text}}}};
}

// 80 history entries, each changing 8 of the large design's texts: about 2.7 MB of text.
std::vector<HistoryEntry> entries(const Document& d) {
  std::vector<HistoryEntry> out;
  const std::string text(2048, 'z');
  for (int k = 0; k < 80; ++k) {
    Document next = d;
    next.revision = d.revision + 1;
    for (int i = 0; i < 8; ++i)
      std::get<NodeKind::Text>(next.nodes.at("t" + std::to_string(k * 8 + i)).kind.value).text =
          text;
    auto delta = between(d, next);
    EXPECT_TRUE(delta.has_value());
    if (delta) out.push_back(HistoryEntry{"h" + std::to_string(k), std::move(*delta)});
  }
  return out;
}

TEST(DesignDigestMemory, ADigestHoldsNoTextAndKeepsNothing) {
  const Document design = large_design();
  const Journal journal = *Journal::create(design);
  const std::vector<HistoryEntry> undo = entries(design);
  const std::uint64_t design_text = text_of(design).size();
  // Whatever the first digest of the process sets up once (the hash library's providers) is
  // set up before the probes.
  {
    const Journal small = *Journal::create(one_screen().doc);
    ASSERT_TRUE(small.apply(set_text(small.document, "w1", "t1", "Warm"), kPerson));
    ASSERT_TRUE(history_digest(small.undo, small.redo));
  }
  struct Case {
    const char* what;
    std::function<bool()> call;
    std::uint64_t text;
  };
  const std::vector<Case> cases{
      {"an edit's document digest",
       [&] { return journal.apply(set_text(design, "c1", "t7", "Edited"), kPerson).has_value(); },
       design_text},
      {"a document digest", [&] { return document_digest(design, kRequestBound).has_value(); },
       design_text},
      {"a history digest", [&] { return history_digest(undo, {}).has_value(); },
       text_of(undo).size()},
  };
  for (const Case& c : cases) {
    probe = Probe{.open = true};
    const bool done = c.call();
    probe.open = false;
    const Probe seen = probe;
    EXPECT_TRUE(done) << c.what;
    EXPECT_GT(c.text, 2'000'000u) << c.what;
    // No block the size of the text, nor a tenth of it, and nothing left over.
    EXPECT_LT(seen.largest, c.text / 10) << c.what;
    EXPECT_EQ(seen.held, 0) << c.what;
  }
}

}  // namespace digest_memory_test
