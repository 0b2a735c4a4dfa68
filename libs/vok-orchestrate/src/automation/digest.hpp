// The one way the automation records fingerprint themselves: a version prefix and the BLAKE3
// hex of compact JSON streamed straight into the hasher, with no text built in between.
#pragma once

#include <string>
#include <string_view>

#include "vok_core/hash.hpp"
#include "vok_core/json/writer.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_orchestrate::automation::detail {

// `prefix` and the hex of what `write` writes; the writer's error (text that is not UTF-8) as
// a JSON error.
template <class F>
Result<std::string> digest(std::string_view prefix, F&& write) {
  vok_core::hash::Blake3Sink sink;
  vok_core::json::TextWriter w(sink);
  if (auto written = write(static_cast<vok_core::json::Writer&>(w)); !written)
    return std::unexpected(OrchError(std::move(written).error()));
  return std::string(prefix) + sink.hex();
}

}  // namespace vok_orchestrate::automation::detail
