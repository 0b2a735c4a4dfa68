// The scene request of `blender.render`: one bounded JSON document describing a whole scene
// (objects with their shapes and transforms, materials, one camera, lights and the render
// settings), every number bounded by its type and refused, never clamped, while the JSON is
// read.
//
// Lengths are metres, angles radians, colour channels and fractions 0 to 1. The bounds:
//   Coordinate -10000..10000 "Invalid Coordinate"     Size 0.001..1000 "Invalid Size"
//   Unit 0..1 "Invalid Unit"                          Angle -2pi..2pi "Invalid Angle"
//   Lens 12..200 "Invalid Lens"                       Energy 0.001..100000 "Invalid Energy"
//   integers "Use an integer from {lo} to {hi}", lists "Provide at least one entry" and
//   "At most {N} entries are allowed", names "Use a name with up to 60 letters, numbers,
//   hyphens or underscores".
// Records admit exactly their keys (the reader's "missing field", "duplicate field",
// "unknown field" messages); a shape is internally tagged by "type" (box, sphere, cylinder,
// mesh).
//
// `Scene::parse` reads a request of at most 8 MiB (a reading failure's text followed by " at
// line {} column {}", where the reader stopped) and then checks, in order, the aim rule
// (camera, then area and sun lights: "Camera and directed lights need distinct position and
// target"), each object (its material, the world limit after its transform, a mesh's
// triangles) and the geometry budget after each object (200000 vertices, 400000 triangles:
// "Scene geometry exceeds its aggregate budget"). The first failure is the answer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vok_cad/error.hpp"

namespace vok_blender::scene {

using vok_cad::Error;
template <class T>
using Result = vok_cad::Result<T>;
using Value = nlohmann::ordered_json;
using Vec3 = std::array<double, 3>;

struct Box {
  Vec3 dimensions{};
};
struct Sphere {
  double radius = 0;
};
struct Cylinder {
  double radius = 0;
  double depth = 0;
};
struct Mesh {
  std::vector<Vec3> vertices;
  std::vector<std::array<std::uint32_t, 3>> triangles;
};
struct Shape {
  std::variant<Box, Sphere, Cylinder, Mesh> kind;
};

struct Transform {
  Vec3 position{};
  Vec3 rotation{};
  Vec3 scale{};
  // The world point of a local point: position + Rz Ry Rx (scale . point); "Transformed
  // geometry exceeds the 10000 metre world limit" past the limit or when not finite.
  Result<Vec3> apply(const Vec3& local) const;
};

struct Object {
  std::uint32_t material = 0;
  Transform transform;
  Shape shape;
  // The object's vertex and triangle counts (box 8/12, sphere 1024/2048, cylinder 128/256,
  // a mesh its list lengths) after checking its material against `materials`, its geometry
  // against the world limit and a mesh's triangles.
  Result<std::pair<std::uint64_t, std::uint64_t>> validate(std::size_t materials) const;
};

struct Material {
  std::array<double, 4> color{};
  double roughness = 0;
  double metallic = 0;
};

struct Camera {
  Vec3 position{};
  Vec3 target{};
  double focal_length_mm = 0;
};

enum class LightKind : std::uint8_t { point, area, sun };

struct Light {
  LightKind type = LightKind::point;
  Vec3 position{};
  Vec3 target{};
  double energy = 0;
  double size = 0;
};

struct Render {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t samples = 0;
};

enum class Units : std::uint8_t { meters };

struct SceneData {
  std::uint32_t version = 0;
  Units units = Units::meters;
  std::vector<Object> objects;
  std::vector<Material> materials;
  Camera camera;
  std::vector<Light> lights;
  Render render;
};

struct Request {
  std::string name;
  SceneData scene;
};

inline constexpr std::size_t kMaxRequest = 8388608;
inline constexpr std::uint64_t kMaxVertices = 200000;
inline constexpr std::uint64_t kMaxTriangles = 400000;

// A parsed request that passed the whole-scene checks.
struct Scene {
  Request request;
  std::string bytes;  // the request text exactly as parsed
  std::uint64_t vertices = 0;
  std::uint64_t triangles = 0;

  static Result<Scene> parse(std::string_view text);
  // {"scene": the SceneData as JSON, "limits": the nine limits of the driver program}.
  Result<Value> driver_request() const;
};

// The JSON Schema (draft 2020-12) of Request, with every named type under "$defs".
Result<Value> schema();

// The JSON of a scene description (the seven keys in order, numbers of the scalar types as
// floating-point numbers).
Result<Value> to_json(const SceneData& scene);

}  // namespace vok_blender::scene
