// Builds an ordered JSON object member by member in time linear in its size. A key given
// again keeps its first position and takes the new value (what ordered_json's operator[]
// does); ordered_json finds a key by a linear search, which makes an object of n distinct
// keys cost n²/2 comparisons, so past a few members the builder keeps a hash index of the
// keys instead; and it grows the members itself, moving their values (see `grow`).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace vok_core::json::detail {

class ObjectBuilder {
 public:
  // `object` must hold a JSON object, which is only added to through this builder.
  explicit ObjectBuilder(nlohmann::ordered_json& object)
      : members_(&object.get_ref<nlohmann::ordered_json::object_t&>()) {}

  // The member `key`, added (as null) at the end when the object does not hold it yet. The
  // reference is valid until the next call.
  nlohmann::ordered_json& slot(std::string_view key) {
    if (index_.empty()) {
      for (auto& [k, v] : *members_)
        if (k == key) return v;
      nlohmann::ordered_json& added = append(key);
      if (members_->size() >= kLinear) build_index();
      return added;
    }
    const auto [at, inserted] = index_.try_emplace(std::string(key), members_->size());
    if (!inserted) return (members_->begin() + static_cast<std::ptrdiff_t>(at->second))->second;
    return append(key);
  }

 private:
  // Objects up to this size are searched linearly; the index pays off only beyond that.
  static constexpr std::size_t kLinear = 16;

  nlohmann::ordered_json& append(std::string_view key) {
    if (members_->size() == members_->capacity()) grow();
    members_->emplace_back(std::string(key), nullptr);
    return members_->back().second;
  }
  // A member is a pair with a constant key, which the vector cannot move without a chance of
  // throwing, so its own growth copies every member's value, subtrees and all. Grown here,
  // the keys are copied and the values moved.
  void grow() {
    nlohmann::ordered_json::object_t bigger;
    bigger.reserve(members_->empty() ? 4 : members_->capacity() * 2);
    for (auto& [k, v] : *members_) bigger.emplace_back(k, std::move(v));
    members_->swap(bigger);
  }
  void build_index() {
    index_.reserve(members_->size() * 2);
    std::size_t i = 0;
    for (const auto& member : *members_) index_.emplace(member.first, i++);
  }

  nlohmann::ordered_json::object_t* members_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace vok_core::json::detail
