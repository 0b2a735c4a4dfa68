// The names of the id types (ids.hpp), for headers that only name an id: a parameter or a
// result taken by reference. A header that makes, compares, prints or hashes ids includes
// ids.hpp, which holds their definitions.
#pragma once

#include <cstddef>

namespace vok_core::ids {

template <class Tag, std::size_t ShortLen>
class Id;
template <class Tag, std::size_t ShortLen>
class RandomId;
class ArtifactId;

struct SessionTag;
struct ProjectTag;
struct InvocationTag;
struct NoteTag;
struct ArtifactTag;

using SessionId = RandomId<SessionTag, 8>;
using ProjectId = RandomId<ProjectTag, 0>;
using InvocationId = RandomId<InvocationTag, 8>;
using NoteId = RandomId<NoteTag, 0>;

}  // namespace vok_core::ids

namespace vok_core {
using ids::ArtifactId;
using ids::InvocationId;
using ids::NoteId;
using ids::ProjectId;
using ids::SessionId;
}  // namespace vok_core
