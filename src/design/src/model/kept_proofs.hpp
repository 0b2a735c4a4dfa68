// Records proved once and shared when the same bytes are read again: the last few proofs of
// one kind of record, kept per process under a key that names the bytes (their SHA-256, with
// whatever else the proof depends on). A proof is a pure function of what its key names, so a
// kept one is the proof that reading again would make; refusals are never kept.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "vok_design/error.hpp"

namespace vok_design::model::detail {

template <class T>
class KeptProofs {
 public:
  // A record may grow to 64 MiB and the kept ones live as long as the process: only records of
  // up to this size are kept (what the few kept take stays bounded), a larger one is proved
  // each time.
  static constexpr std::size_t kKept = 4;
  static constexpr std::size_t kMostKeptBytes = 2 * 1024 * 1024;

  // The kept proof under `key`, else `prove()`'s, kept when the record's `size` allows.
  template <class Prove>
  Result<std::shared_ptr<const T>> read(std::string key, std::size_t size, Prove&& prove) {
    {
      const std::lock_guard held(mutex_);
      for (const auto& [k, proof] : kept_)
        if (k == key) return proof;
    }
    auto proof = std::make_shared<const T>(VOK_TRY(prove()));
    if (size > kMostKeptBytes) return proof;
    const std::lock_guard held(mutex_);
    if (kept_.size() == kKept) kept_.pop_front();
    kept_.emplace_back(std::move(key), proof);
    return proof;
  }

 private:
  std::mutex mutex_;
  std::deque<std::pair<std::string, std::shared_ptr<const T>>> kept_;
};

}  // namespace vok_design::model::detail
