// Declares the JSON codec of a record or vocabulary type in the type's header without
// pulling in the codec: VOK_JSON_CODEC(Type) declares the two functions the codec finds by
// argument-dependent lookup, which the type's .cpp defines (usually from a field table with
// VOK_JSON_CODEC_FROM, see record.hpp). Code that reads or writes JSON includes codec.hpp.
#pragma once

#include "vok_core/json/error.hpp"

namespace vok_core::json {

class Writer;
class In;

}  // namespace vok_core::json

#define VOK_JSON_CODEC(Type)                                                       \
  ::vok_core::json::Status json_write(::vok_core::json::Writer& w, const Type& v); \
  ::vok_core::json::Status json_read(const ::vok_core::json::In& in, Type& out)
