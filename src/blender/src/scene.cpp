// The scene request: its JSON codecs (the record codec's field tables, with a codec per
// bounded value type), the whole-scene checks and the schema (scene.hpp).
#include "vok_blender/scene.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/unreadable.hpp"

#include "read_place.hpp"

namespace vok_blender::scene {

namespace {

namespace json = vok_core::json;

// The angle codec and the schema both take their bounds from this constant, so they admit the same
// range: one full turn either way, in radians, as Transform::apply hands the angles straight to
// std::cos and std::sin.
constexpr double kTwoPi = 2 * std::numbers::pi;
constexpr std::string_view kWorldLimit = "Transformed geometry exceeds the 10000 metre world limit";
constexpr std::string_view kAim = "Camera and directed lights need distinct position and target";

// The innermost value of the request whose reading failed: each codec below marks the value
// it read when a failure passes out through it, and only the first mark counts. Marks are
// taken only while `Scene::parse` reads its own document.
struct Mark {
  // A value is marked only if it belongs to this document, so reading some other document on the
  // same thread leaves the mark alone.
  const json::Doc* doc = nullptr;
  // Stays empty until a failure is marked. If nothing was marked, read_request falls back to the
  // root of the document.
  std::optional<std::uint32_t> node;
};
// One pointer per thread, so parses on different threads keep separate marks. While it is null,
// outside read_request, the codecs read as usual and record nothing.
thread_local Mark* t_mark = nullptr;

// Passes the status through unchanged. The mark goes on the value being read unless the caller
// names another node, as the shape codec does for its tag.
json::Status marked(const json::In& in, json::Status status,
                    std::optional<std::uint32_t> node = std::nullopt) {
  // The same failure comes through here again at every enclosing codec, and the test for an empty
  // node keeps the innermost one. For a sphere of radius 0 the Size codec marks the number; the
  // shape, the object, the list and the scene then find the mark taken.
  if (!status && t_mark != nullptr && !t_mark->node && &in.doc() == t_mark->doc)
    t_mark->node = node.value_or(in.index());
  return status;
}

// ---- the value types' codecs ----

// A 64-bit float within [lo, hi], refused with its type's message alone.
template <class Bounds>
struct Scalar {
  static json::Status write(json::Writer& w, const double& v) { return w.f64(v); }
  // Wrapping value() here marks each of its failing returns in one place. The integer, tuple, list
  // and name codecs below are split in the same way.
  static json::Status read(const json::In& in, double& out) { return marked(in, value(in, out)); }
  static json::Status value(const json::In& in, double& out) {
    double v = 0;
    switch (in.kind()) {
      // A number written without a fraction arrives as an integer kind, so a size written 1 has to
      // be accepted as well as one written 1.0.
      case json::Kind::u64:
        v = static_cast<double>(in.node().num.u);
        break;
      case json::Kind::i64:
        v = static_cast<double>(in.node().num.i);
        break;
      case json::Kind::f64:
        v = in.node().num.f;
        break;
      default:
        return std::unexpected(json::invalid_type(in, "f64"));
    }
    // The finite test is needed for NaN, which compares false with both bounds and would otherwise
    // pass. The bounds themselves are inside the range.
    if (!std::isfinite(v) || v < Bounds::lo || v > Bounds::hi)
      return std::unexpected(json::Error::data(std::string(Bounds::message)));
    // Written only once the checks have passed, so a refused number leaves the caller's value as
    // it was.
    out = v;
    return {};
  }
};

// schema() repeats the numbers of these bounds by hand, except for the angle, so a changed limit
// has to be changed there too.
struct CoordinateBounds {
  static constexpr double lo = -10000, hi = 10000;
  static constexpr std::string_view message = "Invalid Coordinate";
};
// Radii, box dimensions, cylinder depth, light size and the scale of a transform all use this
// range. Its positive lower end keeps a scale from flattening an object to nothing or mirroring
// it.
struct SizeBounds {
  static constexpr double lo = 0.001, hi = 1000;
  static constexpr std::string_view message = "Invalid Size";
};
struct UnitBounds {
  static constexpr double lo = 0, hi = 1;
  static constexpr std::string_view message = "Invalid Unit";
};
struct AngleBounds {
  static constexpr double lo = -kTwoPi, hi = kTwoPi;
  static constexpr std::string_view message = "Invalid Angle";
};
struct LensBounds {
  static constexpr double lo = 12, hi = 200;
  static constexpr std::string_view message = "Invalid Lens";
};
struct EnergyBounds {
  static constexpr double lo = 0.001, hi = 100000;
  static constexpr std::string_view message = "Invalid Energy";
};
using Coordinate = Scalar<CoordinateBounds>;
using Size = Scalar<SizeBounds>;
using Unit = Scalar<UnitBounds>;
using Angle = Scalar<AngleBounds>;
using Lens = Scalar<LensBounds>;
using Energy = Scalar<EnergyBounds>;

// An unsigned 32-bit integer within [Lo, Hi].
template <std::uint32_t Lo, std::uint32_t Hi>
struct Integer {
  static json::Status write(json::Writer& w, const std::uint32_t& v) { return w.u64(v); }
  static json::Status read(const json::In& in, std::uint32_t& out) {
    return marked(in, value(in, out));
  }
  static json::Status value(const json::In& in, std::uint32_t& out) {
    std::uint32_t v = 0;
    // A value that is not an unsigned 32-bit integer fails here with the library codec's own text;
    // the message below is for integers outside the range.
    VOK_TRY(json::Codec<std::uint32_t>::read(in, v));
    if (v < Lo || v > Hi)
      return std::unexpected(
          json::Error::data(fmt::format("Use an integer from {} to {}", Lo, Hi)));
    out = v;
    return {};
  }
};

// A fixed-length tuple of N values of the element codec E.
template <class E, std::size_t N, class T>
struct Tuple {
  static json::Status write(json::Writer& w, const std::array<T, N>& v) {
    VOK_TRY(w.begin_array());
    for (const auto& item : v) VOK_TRY(E::write(w, item));
    return w.end_array();
  }
  static json::Status read(const json::In& in, std::array<T, N>& out) {
    return marked(in, value(in, out));
  }
  static json::Status value(const json::In& in, std::array<T, N>& out) {
    if (in.kind() != json::Kind::array)
      return std::unexpected(json::invalid_type(in, fmt::format("an array of length {}", N)));
    // Counts every element, including those past N that are not read, so the failure can state the
    // real length. With N = 3, [1, 2, 3, 4] has its first three values read and is then refused
    // with length 4.
    std::size_t i = 0;
    VOK_TRY(in.each([&](const json::In& item) -> json::Status {
      // Elements are written into the caller's array one by one, so after a failure it may hold
      // some new values. Callers must not use it unless the read succeeded.
      if (i < N) VOK_TRY(E::read(item, out[i]));
      ++i;
      return {};
    }));
    if (i != N)
      return std::unexpected(json::invalid_length(i, fmt::format("an array of length {}", N)));
    return {};
  }
};
template <class E>
using Triple = Tuple<E, 3, double>;

// One to N values of the element codec E; a value past the N-th is not read as E.
template <class E, std::size_t N, class T>
struct List {
  static json::Status write(json::Writer& w, const std::vector<T>& v) {
    VOK_TRY(w.begin_array());
    for (const auto& item : v) VOK_TRY(E::write(w, item));
    return w.end_array();
  }
  static json::Status read(const json::In& in, std::vector<T>& out) {
    return marked(in, value(in, out));
  }
  static json::Status value(const json::In& in, std::vector<T>& out) {
    if (in.kind() != json::Kind::array)
      return std::unexpected(json::invalid_type(in, fmt::format("one to {} entries", N)));
    // An empty list gets its own message, and this refusal matches the minItems of 1 in the
    // schema.
    if (in.count() == 0) return std::unexpected(json::Error::data("Provide at least one entry"));
    out.clear();
    // The reservation is capped at N, so an array far over the limit cannot ask for more memory
    // than a full list needs.
    out.reserve(std::min<std::size_t>(in.count(), N));
    VOK_TRY(in.each([&](const json::In& item) -> json::Status {
      // The value past the last is passed over, and the reader stops after it.
      if (out.size() == N)
        return marked(
            item,
            std::unexpected(json::Error::data(fmt::format("At most {} entries are allowed", N))));
      T value{};
      VOK_TRY(E::read(item, value));
      out.push_back(std::move(value));
      return {};
    }));
    return {};
  }
};

// A record type's own codec (found by argument-dependent lookup), for the element of a list.
template <class T>
using Own = json::Codec<T>;

struct NameCodec {
  static json::Status write(json::Writer& w, const std::string& v) { return w.string(v); }
  static json::Status read(const json::In& in, std::string& out) {
    return marked(in, value(in, out));
  }
  static json::Status value(const json::In& in, std::string& out) {
    std::string text;
    VOK_TRY(json::Codec<std::string>::read(in, text));
    // The size is in bytes, which equals the number of characters because the loop admits ASCII
    // alone. The render tool uses the name for a folder and for files, so dots, slashes and spaces
    // are refused with everything else outside the set.
    bool ok = !text.empty() && text.size() <= 60;
    for (char c : text)
      ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_');
    if (!ok)
      return std::unexpected(
          json::Error::data("Use a name with up to 60 letters, numbers, hyphens or underscores"));
    out = std::move(text);
    return {};
  }
};

// Applies to each record below, and corresponds to additionalProperties being false in the schema.
constexpr json::Policy kStrict{.refuse_unknown_keys = true};

}  // namespace

// Declared here, in the types' namespace, so the codec finds them by argument-dependent
// lookup.
VOK_JSON_CODEC(Box);
VOK_JSON_CODEC(Sphere);
VOK_JSON_CODEC(Cylinder);
VOK_JSON_CODEC(Mesh);
VOK_JSON_CODEC(Shape);
VOK_JSON_CODEC(Transform);
VOK_JSON_CODEC(Object);
VOK_JSON_CODEC(Material);
VOK_JSON_CODEC(Camera);
VOK_JSON_CODEC(LightKind);
VOK_JSON_CODEC(Light);
VOK_JSON_CODEC(Render);
VOK_JSON_CODEC(Units);
VOK_JSON_CODEC(SceneData);
VOK_JSON_CODEC(Request);

namespace {

// The dimensions are full edge lengths; Object::validate halves them to get the corners around the
// origin.
constexpr auto kBox =
    json::record<Box>("struct variant Shape::Box", kStrict,
                      json::field("dimensions", &Box::dimensions).with_codec<Triple<Size>>());
constexpr auto kSphere =
    json::record<Sphere>("struct variant Shape::Sphere", kStrict,
                         json::field("radius", &Sphere::radius).with_codec<Size>());
// The depth is the full length along the local z axis, centred on the origin: Object::validate
// reaches half of it to either side.
constexpr auto kCylinder =
    json::record<Cylinder>("struct variant Shape::Cylinder", kStrict,
                           json::field("radius", &Cylinder::radius).with_codec<Size>(),
                           json::field("depth", &Cylinder::depth).with_codec<Size>());
using VertexList = List<Triple<Coordinate>, 200000, Vec3>;
using TriangleList =
    List<Tuple<Integer<0, 199999>, 3, std::uint32_t>, 400000, std::array<std::uint32_t, 3>>;
// An index stays below the 200000 vertices a mesh may hold at most. Whether it is below the number
// this mesh really has is checked in Object::validate, once both lists are read.
constexpr auto kMesh =
    json::record<Mesh>("struct variant Shape::Mesh", kStrict,
                       json::field("vertices", &Mesh::vertices).with_codec<VertexList>(),
                       json::field("triangles", &Mesh::triangles).with_codec<TriangleList>());
// The tag sits in the same JSON object as the shape's own keys, as in {"type": "sphere", "radius":
// 0.5}, and selects the table that reads the others.
constexpr auto kShape = json::tagged<decltype(Shape::kind)>(
    "internally tagged enum Shape", "type", json::variant<Box>("box", kBox),
    json::variant<Sphere>("sphere", kSphere), json::variant<Cylinder>("cylinder", kCylinder),
    json::variant<Mesh>("mesh", kMesh));

constexpr auto kTransform = json::record<Transform>(
    "struct Transform", kStrict,
    json::field("position", &Transform::position).with_codec<Triple<Coordinate>>(),
    json::field("rotation", &Transform::rotation).with_codec<Triple<Angle>>(),
    json::field("scale", &Transform::scale).with_codec<Triple<Size>>());
// The range 0 to 63 follows from the limit of 64 materials. It does not prove that the material
// exists; Object::validate compares the index with the actual count.
constexpr auto kObject = json::record<Object>(
    "struct Object", kStrict,
    json::field("material", &Object::material).with_codec<Integer<0, 63>>(),
    json::field("transform", &Object::transform), json::field("shape", &Object::shape));
constexpr auto kMaterial = json::record<Material>(
    "struct Material", kStrict,
    json::field("color", &Material::color).with_codec<Tuple<Unit, 4, double>>(),
    json::field("roughness", &Material::roughness).with_codec<Unit>(),
    json::field("metallic", &Material::metallic).with_codec<Unit>());
constexpr auto kCamera = json::record<Camera>(
    "struct Camera", kStrict,
    json::field("position", &Camera::position).with_codec<Triple<Coordinate>>(),
    json::field("target", &Camera::target).with_codec<Triple<Coordinate>>(),
    json::field("focal_length_mm", &Camera::focal_length_mm).with_codec<Lens>());
constexpr auto kLightKind = json::vocabulary<LightKind>(
    {{"point", LightKind::point}, {"area", LightKind::area}, {"sun", LightKind::sun}});
// A point light has a target like the others, but Scene::parse leaves it out of the aim check.
constexpr auto kLight =
    json::record<Light>("struct Light", kStrict, json::field("type", &Light::type),
                        json::field("position", &Light::position).with_codec<Triple<Coordinate>>(),
                        json::field("target", &Light::target).with_codec<Triple<Coordinate>>(),
                        json::field("energy", &Light::energy).with_codec<Energy>(),
                        json::field("size", &Light::size).with_codec<Size>());
constexpr auto kRender = json::record<Render>(
    "struct Render", kStrict, json::field("width", &Render::width).with_codec<Integer<64, 1920>>(),
    json::field("height", &Render::height).with_codec<Integer<64, 1080>>(),
    json::field("samples", &Render::samples).with_codec<Integer<1, 64>>());
constexpr auto kUnits = json::vocabulary<Units>({{"meters", Units::meters}});
// Integer<1, 1> makes 1 the one version accepted. The list limits given here appear again in the
// schema, both as numbers and inside the names of its definitions.
constexpr auto kSceneData = json::record<SceneData>(
    "struct SceneData", kStrict,
    json::field("version", &SceneData::version).with_codec<Integer<1, 1>>(),
    json::field("units", &SceneData::units),
    json::field("objects", &SceneData::objects).with_codec<List<Own<Object>, 256, Object>>(),
    json::field("materials", &SceneData::materials).with_codec<List<Own<Material>, 64, Material>>(),
    json::field("camera", &SceneData::camera),
    json::field("lights", &SceneData::lights).with_codec<List<Own<Light>, 8, Light>>(),
    json::field("render", &SceneData::render));
constexpr auto kRequest = json::record<Request>(
    "struct Request", kStrict, json::field("name", &Request::name).with_codec<NameCodec>(),
    json::field("scene", &Request::scene));

}  // namespace

// These four use the general macro and not the marking one below. A shape's keys and its tag share
// one JSON object, and the shape's json_read marks that object.
VOK_JSON_CODEC_FROM(Box, kBox)
VOK_JSON_CODEC_FROM(Sphere, kSphere)
VOK_JSON_CODEC_FROM(Cylinder, kCylinder)
VOK_JSON_CODEC_FROM(Mesh, kMesh)
json::Status json_write(json::Writer& w, const Shape& v) {
  return kShape.write(w, v.kind);
}
json::Status json_read(const json::In& in, Shape& out) {
  // The result is kept instead of returned at once, because the text of a failure decides where
  // its mark belongs.
  auto read = kShape.read(in, out.kind);
  // A tag the shape cannot take stops the reader at the tag's value.
  const std::string_view message = read ? std::string_view() : read.error().message();
  std::optional<std::uint32_t> tag;
  // The choice rests on the reader's wording; a text that matches none of these marks the whole
  // object. An inner value that failed with "invalid value" has set its mark already, so the tag
  // found here is then ignored.
  if (in.kind() == json::Kind::object &&
      (message.starts_with("unknown variant") || message.ends_with("variant identifier") ||
       message.starts_with("invalid value")))
    (void)in.each([&](const json::In& member) -> json::Status {
      // Takes the first "type" if the key occurs more than once. The callback cannot fail, hence
      // the discarded result of the walk.
      if (!tag && member.key() == "type") tag = member.index();
      return {};
    });
  // The message is a view into the error held by read, so read may be moved only here, after the
  // last look at the text.
  return marked(in, std::move(read), tag);
}

// The codecs of the records and choices, each marking the value it read when it fails.
#define VOK_SCENE_CODEC(Type, table)                        \
  json::Status json_write(json::Writer& w, const Type& v) { \
    return (table).write(w, v);                             \
  }                                                         \
  json::Status json_read(const json::In& in, Type& out) {   \
    return marked(in, (table).read(in, out));               \
  }
// The two vocabularies use the same macro as the records, so a refused light type or unit is
// marked at its own value.
VOK_SCENE_CODEC(Transform, kTransform)
VOK_SCENE_CODEC(Object, kObject)
VOK_SCENE_CODEC(Material, kMaterial)
VOK_SCENE_CODEC(Camera, kCamera)
VOK_SCENE_CODEC(LightKind, kLightKind)
VOK_SCENE_CODEC(Light, kLight)
VOK_SCENE_CODEC(Render, kRender)
VOK_SCENE_CODEC(Units, kUnits)
VOK_SCENE_CODEC(SceneData, kSceneData)
VOK_SCENE_CODEC(Request, kRequest)
#undef VOK_SCENE_CODEC

Result<Vec3> Transform::apply(const Vec3& local) const {
  // Scale comes first, then the rotations about x, y and z in that order, then the position;
  // another order gives other points. With scale (2, 1, 1), a quarter turn about z and position
  // (0, 0, 5), the local point (1, 0, 0) becomes (2, 0, 0), then (0, 2, 0), then (0, 2, 5), apart
  // from rounding.
  const double x1 = local[0] * scale[0], y1 = local[1] * scale[1], z1 = local[2] * scale[2];
  const double x2 = x1;
  const double y2 = y1 * std::cos(rotation[0]) - z1 * std::sin(rotation[0]);
  const double z2 = y1 * std::sin(rotation[0]) + z1 * std::cos(rotation[0]);
  const double x3 = x2 * std::cos(rotation[1]) + z2 * std::sin(rotation[1]);
  const double z3 = z2 * std::cos(rotation[1]) - x2 * std::sin(rotation[1]);
  const double y3 = y2;
  const double x4 = x3 * std::cos(rotation[2]) - y3 * std::sin(rotation[2]);
  const double y4 = x3 * std::sin(rotation[2]) + y3 * std::cos(rotation[2]);
  const double z4 = z3;
  const Vec3 world{position[0] + x4, position[1] + y4, position[2] + z4};
  // The value codecs cannot guarantee this limit, since a coordinate of 10000 with a scale of 1000
  // reaches ten million. Exactly 10000 passes. The finite test catches NaN, for which the
  // comparison would be false.
  for (double c : world)
    if (!std::isfinite(c) || std::abs(c) > 10000)
      return std::unexpected(Error(std::string(kWorldLimit)));
  return world;
}

Result<std::pair<std::uint64_t, std::uint64_t>> Object::validate(std::size_t materials) const {
  // The parameter is the number of materials, so valid indices end one below it: with two
  // materials, index 2 is refused.
  if (material >= materials) return std::unexpected(Error("Material reference does not exist"));
  // Checks the eight corners of a box around the shape. The transform is affine, so if all corners
  // are within the limit, everything between them is too. For round shapes this is stricter than
  // the surface: a sphere of radius 100 at x = 9900 passes unrotated, but turned 45 degrees about
  // z its box reaches about 10041 and is refused.
  auto corners = [&](const Vec3& half) -> Result<void> {
    for (int sx : {-1, 1})
      for (int sy : {-1, 1})
        for (int sz : {-1, 1}) VOK_TRY(transform.apply({sx * half[0], sy * half[1], sz * half[2]}));
    return {};
  };
  if (const auto* box = std::get_if<Box>(&shape.kind)) {
    VOK_TRY(corners({box->dimensions[0] / 2, box->dimensions[1] / 2, box->dimensions[2] / 2}));
    // The pair is the number of vertices and of triangles that the object adds to the scene's
    // budget. For the box, sphere and cylinder the pair is fixed, whatever their size.
    return std::pair<std::uint64_t, std::uint64_t>{8, 12};
  }
  if (const auto* sphere = std::get_if<Sphere>(&shape.kind)) {
    VOK_TRY(corners({sphere->radius, sphere->radius, sphere->radius}));
    return std::pair<std::uint64_t, std::uint64_t>{1024, 2048};
  }
  if (const auto* cylinder = std::get_if<Cylinder>(&shape.kind)) {
    VOK_TRY(corners({cylinder->radius, cylinder->radius, cylinder->depth / 2}));
    return std::pair<std::uint64_t, std::uint64_t>{128, 256};
  }
  // Mesh is the one alternative left after the three branches above. A new kind of shape needs a
  // branch of its own before this line, because std::get throws for anything but a Mesh.
  const auto& mesh = std::get<Mesh>(shape.kind);
  std::vector<Vec3> world;
  world.reserve(mesh.vertices.size());
  // Every vertex is transformed, even one that no triangle uses, so a stray vertex beyond the
  // world limit also refuses the object.
  for (const auto& v : mesh.vertices) world.push_back(VOK_TRY(transform.apply(v)));
  const std::size_t n = world.size();
  for (const auto& [a, b, c] : mesh.triangles) {
    // This must come before the lookups below, which index the world list without a check of their
    // own.
    if (a >= n || b >= n || c >= n || a == b || b == c || a == c)
      return std::unexpected(Error("Triangle references invalid vertices"));
    const Vec3 &A = world[a], &B = world[b], &C = world[c];
    const Vec3 u{B[0] - A[0], B[1] - A[1], B[2] - A[2]};
    const Vec3 v{C[0] - A[0], C[1] - A[1], C[2] - A[2]};
    // The cross product of two edges is zero when they are parallel or one has no length.
    // Untransformed points (0,0,0), (1,0,0) and (2,0,0) give edges (1,0,0) and (2,0,0) and are
    // refused, as are different indices with equal coordinates. The comparison is exact, so a very
    // thin triangle passes.
    const Vec3 cross{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                     u[0] * v[1] - u[1] * v[0]};
    if (cross[0] == 0 && cross[1] == 0 && cross[2] == 0)
      return std::unexpected(Error("Triangle has zero area"));
  }
  return std::pair<std::uint64_t, std::uint64_t>{n, mesh.triangles.size()};
}

namespace {

// The key a failure of a record's keys names, between its first two backquotes.
std::optional<detail::Member> member_named(std::string_view message) {
  // Each text comes with the occurrence of the key to look for, counted from zero: an unknown key
  // at its first, a duplicate at its second. The returned name is a view into the message, which
  // must outlive it.
  for (const auto& [start, nth] : {std::pair<std::string_view, int>{"unknown field `", 0},
                                   std::pair<std::string_view, int>{"duplicate field `", 1}}) {
    if (!message.starts_with(start)) continue;
    const std::string_view rest = message.substr(start.size());
    const std::size_t end = rest.find('`');
    if (end == std::string_view::npos) return std::nullopt;
    return detail::Member{rest.substr(0, end), nth};
  }
  return std::nullopt;
}

// The request read with the strict reader; a failure's text is followed by the line and
// column where the reader stopped.
Result<Request> read_request(std::string_view text) {
  auto doc = json::Doc::parse(text, json::ValueErrors::defer);
  if (!doc) {
    // The first parse gives only a message, so the text is parsed again to learn the byte where it
    // fails. If this second parse succeeds, the first message is returned without a position.
    auto located = json::parse_or_locate(text);
    if (located) return std::unexpected(Error(doc.error().message()));
    return std::unexpected(
        Error(located.error().error.message() + detail::at_byte(text, located.error().offset)));
  }
  Mark mark{.doc = &*doc, .node = std::nullopt};
  t_mark = &mark;
  Request out{};
  auto read = json::Codec<Request>::read(json::In(*doc, json::Doc::root, json::Mode::text), out);
  // The mark is a local variable, so the pointer has to be cleared before this function returns; a
  // codec run later on this thread would otherwise follow it to a dead object.
  t_mark = nullptr;
  if (read) return out;
  const std::string& message = read.error().message();
  const std::uint32_t node = mark.node.value_or(json::Doc::root);
  // Only an object has keys to look for. For any other marked value the position is simply taken
  // after the value.
  const auto member =
      doc->node(node).kind == json::Kind::object ? member_named(message) : std::nullopt;
  return std::unexpected(Error(message + detail::after_value(text, node, member)));
}

// Requires a distance of at least a millionth of a metre, since two points that coincide give no
// direction. Points 0.0000001 apart count as the same.
bool aimed(const Vec3& position, const Vec3& target) {
  const double dx = position[0] - target[0], dy = position[1] - target[1],
               dz = position[2] - target[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz) >= 0.000001;
}

}  // namespace

Result<Scene> Scene::parse(std::string_view text) {
  // Comes before any parsing, so an oversized text costs no more than this comparison. A text of
  // exactly the limit is accepted.
  if (text.size() > kMaxRequest) return std::unexpected(Error("Scene request exceeds 8 MiB"));
  auto read = read_request(text);
  if (!read) return std::unexpected(std::move(read.error()));
  // The request text is kept byte for byte beside the parsed values. The two counts start at zero
  // and grow in the loop over the objects.
  Scene scene{
      .request = std::move(*read), .bytes = std::string(text), .vertices = 0, .triangles = 0};
  // Refers into the scene being built, so the scene must not be moved before the checks below are
  // done.
  const SceneData& data = scene.request.scene;
  if (!aimed(data.camera.position, data.camera.target))
    return std::unexpected(Error(std::string(kAim)));
  for (const auto& light : data.lights)
    if (light.type != LightKind::point && !aimed(light.position, light.target))
      return std::unexpected(Error(std::string(kAim)));
  for (const auto& object : data.objects) {
    const auto [vertices, triangles] = VOK_TRY(object.validate(data.materials.size()));
    // Written as a subtraction so that the test itself cannot wrap around, as testing the finished
    // sum could.
    if (vertices > std::numeric_limits<std::uint64_t>::max() - scene.vertices)
      return std::unexpected(Error("Scene vertex budget overflow"));
    scene.vertices += vertices;
    if (triangles > std::numeric_limits<std::uint64_t>::max() - scene.triangles)
      return std::unexpected(Error("Scene triangle budget overflow"));
    scene.triangles += triangles;
    // The codecs limit a single mesh, not the sum over up to 256 objects. Checking after each
    // object stops at the first one that goes over.
    if (scene.vertices > kMaxVertices || scene.triangles > kMaxTriangles)
      return std::unexpected(Error("Scene geometry exceeds its aggregate budget"));
  }
  return scene;
}

Result<Value> to_json(const SceneData& scene) {
  auto value = json::to_value(scene);
  if (!value) return std::unexpected(Error(value.error().message()));
  return std::move(*value);
}

Result<Value> Scene::driver_request() const {
  Value out = Value::object();
  // Built from the parsed values rather than from the kept text, so the driver receives what the
  // checks above were applied to.
  out["scene"] = VOK_TRY(to_json(request.scene));
  // The world limit repeats the 10000 in Transform::apply, and the two budgets are the constants
  // Scene::parse enforces. Keep them equal, or the driver is told other limits than the request
  // was checked against.
  out["limits"] = {{"vertices", kMaxVertices}, {"triangles", kMaxTriangles},
                   {"sphere_segments", 32},    {"sphere_rings", 16},
                   {"cylinder_segments", 32},  {"clip_start", 0.01},
                   {"clip_end", 100000.0},     {"threads", 2},
                   {"world_limit", 10000.0}};
  return out;
}

namespace {

Value ref(std::string_view name) {
  return {{"$ref", fmt::format("#/$defs/{}", name)}};
}
Value number(double lo, double hi) {
  return {{"type", "number"}, {"minimum", lo}, {"maximum", hi}};
}
Value integer(std::uint32_t lo, std::uint32_t hi) {
  return {{"type", "integer"}, {"minimum", lo}, {"maximum", hi}};
}
Value tuple(std::string_view item, std::size_t n) {
  return {{"type", "array"}, {"items", ref(item)}, {"minItems", n}, {"maxItems", n}};
}
// Takes a whole schema and not a definition's name, so that a list can hold an inline tuple as
// well as a reference. The lower limit of one entry agrees with the List codec.
Value list(Value items, std::size_t n) {
  return {{"type", "array"}, {"items", std::move(items)}, {"minItems", 1}, {"maxItems", n}};
}
// Every property given here also becomes required, so this helper cannot describe an optional key.
Value object(std::initializer_list<std::pair<const char*, Value>> properties) {
  Value props = Value::object();
  Value required = Value::array();
  for (const auto& [key, schema] : properties) {
    props[key] = schema;
    required.push_back(key);
  }
  return {{"type", "object"},
          {"additionalProperties", false},
          {"properties", std::move(props)},
          {"required", std::move(required)}};
}
// The tag is required and constant, so the branches of the shape's oneOf exclude each other: no
// value can match two of them.
Value variant(const char* tag, std::initializer_list<std::pair<const char*, Value>> fields) {
  Value props = Value::object();
  Value required = Value::array({"type"});
  props["type"] = {{"type", "string"}, {"const", tag}};
  for (const auto& [key, schema] : fields) {
    props[key] = schema;
    required.push_back(key);
  }
  return {{"type", "object"},
          {"properties", std::move(props)},
          {"required", std::move(required)},
          {"additionalProperties", false}};
}

}  // namespace

// This is written by hand beside the codecs, so a change to a field, a limit or a vocabulary must
// be made in both. It cannot express the checks between values: existing materials, distinct aim
// points, triangle indices and area, the world limit and the total budget remain with
// Scene::parse.
Result<Value> schema() {
  Value defs = Value::object();
  // The same rule as NameCodec: 1 to 60 characters from the same set.
  defs["SceneName"] = {{"type", "string"}, {"pattern", "^[A-Za-z0-9_-]{1,60}$"}};
  defs["SceneData"] = object({{"version", ref("Integer_1_1")},
                              {"units", ref("Units")},
                              {"objects", ref("List_Object_256")},
                              {"materials", ref("List_Material_64")},
                              {"camera", ref("Camera")},
                              {"lights", ref("List_Light_8")},
                              {"render", ref("Render")}});
  defs["Units"] = {{"type", "string"}, {"enum", {"meters"}}};
  defs["Coordinate"] = number(-10000.0, 10000.0);
  defs["Size"] = number(0.001, 1000.0);
  defs["Unit"] = number(0.0, 1.0);
  defs["Angle"] = number(-kTwoPi, kTwoPi);
  defs["Lens"] = number(12.0, 200.0);
  defs["Energy"] = number(0.001, 100000.0);
  defs["Integer_0_63"] = integer(0, 63);
  defs["Integer_1_1"] = integer(1, 1);
  defs["Integer_1_64"] = integer(1, 64);
  defs["Integer_64_1080"] = integer(64, 1080);
  defs["Integer_64_1920"] = integer(64, 1920);
  defs["Integer_0_199999"] = integer(0, 199999);
  defs["List_Array_size_3_of_Coordinate_200000"] = list(tuple("Coordinate", 3), 200000);
  defs["List_Array_size_3_of_Integer_0_199999_400000"] = list(tuple("Integer_0_199999", 3), 400000);
  defs["Shape"] = {
      {"oneOf",
       {variant("box", {{"dimensions", tuple("Size", 3)}}),
        variant("sphere", {{"radius", ref("Size")}}),
        variant("cylinder", {{"radius", ref("Size")}, {"depth", ref("Size")}}),
        variant("mesh", {{"vertices", ref("List_Array_size_3_of_Coordinate_200000")},
                         {"triangles", ref("List_Array_size_3_of_Integer_0_199999_400000")}})}}};
  defs["Transform"] = object({{"position", tuple("Coordinate", 3)},
                              {"rotation", tuple("Angle", 3)},
                              {"scale", tuple("Size", 3)}});
  defs["Object"] = object({{"material", ref("Integer_0_63")},
                           {"transform", ref("Transform")},
                           {"shape", ref("Shape")}});
  defs["List_Object_256"] = list(ref("Object"), 256);
  defs["Material"] =
      object({{"color", tuple("Unit", 4)}, {"roughness", ref("Unit")}, {"metallic", ref("Unit")}});
  defs["List_Material_64"] = list(ref("Material"), 64);
  defs["Camera"] = object({{"position", tuple("Coordinate", 3)},
                           {"target", tuple("Coordinate", 3)},
                           {"focal_length_mm", ref("Lens")}});
  defs["LightKind"] = {{"type", "string"}, {"enum", {"point", "area", "sun"}}};
  defs["Light"] = object({{"type", ref("LightKind")},
                          {"position", tuple("Coordinate", 3)},
                          {"target", tuple("Coordinate", 3)},
                          {"energy", ref("Energy")},
                          {"size", ref("Size")}});
  defs["List_Light_8"] = list(ref("Light"), 8);
  defs["Render"] = object({{"width", ref("Integer_64_1920")},
                           {"height", ref("Integer_64_1080")},
                           {"samples", ref("Integer_1_64")}});
  // The root has keys that object() does not produce, so it spells out the strict form itself. The
  // definitions must end up under $defs, where the references made by ref() point.
  Value root = {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
                {"title", "Request"},
                {"type", "object"},
                {"additionalProperties", false},
                {"properties", {{"name", ref("SceneName")}, {"scene", ref("SceneData")}}},
                {"required", {"name", "scene"}},
                {"$defs", std::move(defs)}};
  return root;
}

}  // namespace vok_blender::scene
