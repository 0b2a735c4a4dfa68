// One PNG render, from a render plan (taken whole: pass it moved when it is not needed again)
// to verified PNG bytes: a render permit (two per process), the slot staged on a worker thread,
// the supervisor started with its exact environment and descriptors, the request sent and the
// pixels read, the supervisor's exit judged, and the pixels encoded and verified. Every waiting
// step has a time limit and ends when the caller cancels. After every kind of ending the slot
// is either cleaned, or kept out of use by a background holder until its helpers are proven
// gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vok_design/error.hpp"
#include "vok_design_export/values/render_plan.hpp"
#include "vok_design_render/slots/slot.hpp"

namespace vok_design_render {

// The caller's cancel: one-shot, shared with the render; `cancel` may be called from any
// thread, and dropping the caller's handle without calling it is not a cancel.
class CancelSignal {
 public:
  CancelSignal();
  ~CancelSignal();
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // A descriptor that becomes readable once cancelled (for poll).
  int fd() const { return fd_; }

 private:
  std::atomic<bool> cancelled_{false};
  int fd_ = -1;
};

struct RenderedPng {
  std::string document_id;
  std::string document_digest;
  std::string screen_id;
  std::uint64_t revision = 0;
  std::string png;
  std::string sha256;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Time limits of the waiting steps, in milliseconds: the program keeps these, the tests shorten
// them.
struct RenderLimitsForTesting {
  int permit_ms = 30000;
  int staging_ms = 30000;
  int exchange_ms = 30000;
  int verify_ms = 30000;
  int exit_ms = 5000;
};

Result<RenderedPng> render_owned(vok_design_export::PngRenderPlan plan,
                                 const std::filesystem::path& renderer_root,
                                 const std::optional<std::filesystem::path>& replacement_renderer,
                                 std::shared_ptr<CancelSignal> cancel,
                                 const RenderLimitsForTesting& limits = {},
                                 const IdentitySources& sources = {});

// How many of the process's two render permits are free now (the tests).
int free_render_permits_for_testing();

}  // namespace vok_design_render
