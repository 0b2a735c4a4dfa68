// Acquisition results and Sources: the first provider that knows a need answers for it.
#include "vok_runtime/capability/acquire.hpp"

#include <fmt/format.h>

#include "vok_tools/adapter.hpp"

namespace vok_runtime::acquire {

namespace {

// Shared answer of find, propose and acquire when knower returns null, so the three word a miss
// alike.
std::string nothing_matches(std::string_view need) {
  return fmt::format("nothing matches `{}`.", need);
}

}  // namespace

// Callable only on an rvalue. It swaps in the new tool list, keeps the other fields and moves the
// whole result out, so the object it was called on is spent afterwards.
AcquisitionResult AcquisitionResult::with_tools(
    std::vector<std::shared_ptr<vok_tools::Adapter>> replacement) && {
  tools = std::move(replacement);
  return std::move(*this);
}

Sources::Sources(std::vector<std::shared_ptr<AcquisitionProvider>> providers)
    : providers_(std::move(providers)) {}

// List order is precedence: the first provider to say yes hides later ones that know the same
// need. The pointer is borrowed from providers_, and null means no provider knows it.
AcquisitionProvider* Sources::knower(std::string_view need) const {
  for (const auto& p : providers_)
    if (p->knows(need)) return p.get();
  return nullptr;
}

std::string Sources::find(std::string_view need, const vok_os::sync::CancelToken& cancel) {
  AcquisitionProvider* p = knower(need);
  return p ? p->find(need, cancel) : nothing_matches(need);
}

std::string Sources::propose(std::string_view need, const vok_os::sync::CancelToken& cancel) {
  AcquisitionProvider* p = knower(need);
  return p ? p->propose(need, cancel) : nothing_matches(need);
}

AcquisitionResult Sources::acquire(std::string_view need, bool approved,
                                   const vok_os::sync::CancelToken& cancel) {
  AcquisitionProvider* p = knower(need);
  if (!p) return AcquisitionResult{nothing_matches(need), {}, false};
  return p->acquire(need, approved, cancel);
}

bool Sources::active() {
  for (const auto& p : providers_)
    if (p->active()) return true;
  return false;
}

// Inactive providers and those without a text are skipped. Texts "a" and "b" give "a\nb", with no
// trailing newline, and nullopt means that no active provider had a text.
std::optional<std::string> Sources::offer() {
  std::optional<std::string> joined;
  for (const auto& p : providers_) {
    if (!p->active()) continue;
    auto text = p->offer();
    if (!text) continue;
    if (joined)
      *joined += '\n';
    else
      joined.emplace();
    *joined += *text;
  }
  return joined;
}

bool Sources::knows(std::string_view need) {
  return knower(need) != nullptr;
}

// A need that no provider knows answers false.
bool Sources::asks_a_person(std::string_view need) {
  AcquisitionProvider* p = knower(need);
  return p && p->asks_a_person(need);
}

}  // namespace vok_runtime::acquire
