// One read of an accessibility tree, for a snapshot or a live locator query: how long it may
// take, which evidence to read for the root and for every descendant, how much it may read
// at most and how deep it may go. The platform tree reader validates the request before it
// touches the platform and labels what it read with the ObservationSource it started from,
// which supplies the process, window and path identity of every ref made from it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "drovik_core/locator/query.hpp"
#include "drovik_core/refs/ref_entry.hpp"
#include "drovik_core/snapshot/options.hpp"
#include "drovik_core/system/records.hpp"
#include "drovik_core/wait/deadline.hpp"

namespace drovik_core {

class NativeElement;

struct ObservationBudget {
  std::uint64_t max_nodes = 50'000;
  std::uint64_t max_edges = 100'000;
  std::uint64_t max_children_per_node = 4096;
  std::uint64_t max_field_bytes = 65'536;
  std::uint64_t max_text_bytes = 8'388'608;

  // "{name} must be between 1 and {max}, got {value}" for the first field out of range,
  // then "max_field_bytes cannot exceed max_text_bytes".
  Result<void> validate() const;
  static ObservationBudget maxima() { return {}; }
};

// What to read for the root and for every descendant.
struct EvidencePlan {
  EvidenceRequirements root;
  EvidenceRequirements descendants;

  // Role evidence on in both sets; the root set covering the descendant set.
  Result<void> validate() const;
  static EvidencePlan uniform(EvidenceRequirements r) { return {r, r}; }
};

struct ObservationRequest {
  explicit ObservationRequest(const Deadline& d) : deadline(d) {}

  Deadline deadline;
  EvidencePlan evidence;
  ObservationBudget budget;
  bool skeleton = false;
  std::uint8_t platform_option = 0;
  SnapshotSurface surface = SnapshotSurface::window;
  std::uint8_t max_raw_depth = 50;
  std::uint8_t max_depth = 50;

  // The full-snapshot request: every evidence flag, the budget maxima, raw depth 50, the
  // options' depth (at most 3 for a skeleton).
  static ObservationRequest snapshot(const SnapshotOptions& options, const Deadline& deadline);
  Result<void> validate() const;
  // The two evidence sets differ and the root set asks for names or values.
  bool hydrates_root_name_from_children() const;
};

// Where an observation starts: a window, or a live element together with the entry it was
// resolved from (the handle is borrowed for the call).
struct ObservationRoot {
  struct Element {
    const NativeElement* handle = nullptr;
    RefEntry entry;
    std::optional<std::string> label;
  };
  std::variant<WindowInfo, Element> root;

  static ObservationRoot window(WindowInfo w) { return {std::move(w)}; }
  static ObservationRoot element(const NativeElement& handle, RefEntry entry,
                                 std::optional<std::string> label = std::nullopt) {
    return {Element{&handle, std::move(entry), std::move(label)}};
  }
  const WindowInfo* as_window() const { return std::get_if<WindowInfo>(&root); }
  const Element* as_element() const { return std::get_if<Element>(&root); }
  ProcessId pid() const;
  const std::optional<std::string>& process_instance() const;
};

// The observation's origin carried by the observed tree.
struct ObservationSource {
  struct Window {
    WindowInfo window;
    SnapshotSurface surface = SnapshotSurface::window;
  };
  struct Element {
    std::unique_ptr<RefEntry> entry;
    std::optional<std::string> label;
  };
  std::variant<Window, Element> source;

  static ObservationSource from_root(const ObservationRoot& root, SnapshotSurface surface);
};

}  // namespace drovik_core
