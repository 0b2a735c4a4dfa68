// The system's JSON value by name only, at the least cost: for an interface that most of the
// upper layers include and that takes or gives the value (the host's served interface).
//
// value_fwd.hpp names it through <nlohmann/json_fwd.hpp>, whose <map> (needed only for the
// default of `nlohmann::json`, which this system never uses) makes up most of its 60k
// preprocessed lines. Here the library's class templates are declared without their
// defaults and the value is named with every template argument spelled out, the same type as
// `nlohmann::ordered_json` (tests/json_value_decl_test.cpp checks that they are one type). The
// declaration matches the template of one library version; with any other version this
// header is value_fwd.hpp.
#pragma once

#include <nlohmann/detail/abi_macros.hpp>

#if NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR == 11 && \
    NLOHMANN_JSON_VERSION_PATCH == 2

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

NLOHMANN_JSON_NAMESPACE_BEGIN

template <typename T, typename SFINAE>
struct adl_serializer;

template <template <typename U, typename V, typename... Args> class ObjectType,
          template <typename U, typename... Args> class ArrayType, class StringType,
          class BooleanType, class NumberIntegerType, class NumberUnsignedType,
          class NumberFloatType, template <typename U> class AllocatorType,
          template <typename T, typename SFINAE = void> class JSONSerializer, class BinaryType>
class basic_json;

template <class Key, class T, class IgnoredLess, class Allocator>
struct ordered_map;

NLOHMANN_JSON_NAMESPACE_END

namespace vok_core::json {

using Value = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool,
                                   std::int64_t, std::uint64_t, double, std::allocator,
                                   nlohmann::adl_serializer, std::vector<std::uint8_t>>;

}  // namespace vok_core::json

#else

#include "vok_core/json/value_fwd.hpp"

#endif
