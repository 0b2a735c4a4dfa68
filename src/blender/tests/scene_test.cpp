// The scene request from a table of cases: one valid scene, each case changing one place of it
// and naming the message the parse must answer (empty: accepted); the budgets, the world limit,
// the driver request and the schema.
#include "vok_blender/scene.hpp"

#include <string>

#include <gtest/gtest.h>

#include "vok_core/json/value.hpp"

namespace {

using vok_blender::scene::Scene;
using Value = nlohmann::ordered_json;

// The valid request that the cases alter, built anew on each call so that no change leaks into the
// next. Its box counts as 8 vertices and 12 triangles and its sphere as 1024 and 2048. There is
// one material, so 0 is the sole index that exists. The light's target equals its position, which
// a point light may have; a case that turns it into a sun is refused for just that.
Value base() {
  return Value::parse(R"({
    "name": "castle",
    "scene": {
      "version": 1, "units": "meters",
      "objects": [
        {"material": 0, "transform": {"position": [0, 0, 0], "rotation": [0, 0, 0], "scale": [1, 1, 1]},
         "shape": {"type": "box", "dimensions": [1, 1, 1]}},
        {"material": 0, "transform": {"position": [2, 0, 0], "rotation": [0, 0, 0], "scale": [1, 1, 1]},
         "shape": {"type": "sphere", "radius": 0.5}}
      ],
      "materials": [{"color": [0.8, 0.2, 0.2, 1], "roughness": 0.5, "metallic": 0}],
      "camera": {"position": [6, -6, 4], "target": [0, 0, 0], "focal_length_mm": 35},
      "lights": [{"type": "point", "position": [3, -3, 5], "target": [3, -3, 5], "energy": 800, "size": 0.2}],
      "render": {"width": 64, "height": 64, "samples": 1}
    }
  })");
}

// Parses the request as compact JSON and gives back the error's message, or an empty string when
// the scene is accepted. Callers can therefore test acceptance and refusal with the same
// comparison.
std::string outcome(const Value& request) {
  auto parsed = Scene::parse(request.dump());
  return parsed ? std::string() : parsed.error().message();
}

// Each case alters one place of a fresh base scene, so a refusal can be put down to that value
// alone. Limits are mostly tested in pairs, the last value accepted and one just beyond it.
TEST(BlenderScene, OneChangeAtATime) {
  struct Case {
    const char* pointer;
    Value value;
    std::string message;  // empty: accepted; else the message's beginning
  };
  // The base box reaches 0.5 from its centre: at x = 9999.6 its far side lies at 10000.1 and
  // breaks the world limit, at 9999.5 it lies at 10000 and passes, while 10000.5 is already
  // refused as a coordinate. Material 64 is outside the range an index may have, whereas 1 is
  // inside it but the scene has one material, so the two answer differently. The mesh with
  // vertices at x = 0, 1 and 2 on one line has valid indices and no area. An index written 2.0 is
  // refused although its value is whole.
  const Case cases[] = {
      {"/scene/objects/0/transform/position/0", 9999.6,
       "Transformed geometry exceeds the 10000 metre world limit"},
      {"/scene/objects/0/transform/position/0", 9999.5, ""},
      {"/scene/objects/0/transform/position/0", 10000.5, "Invalid Coordinate"},
      {"/scene/objects/1/shape/radius", 0, "Invalid Size"},
      {"/scene/objects/1/shape/radius", 0.0009, "Invalid Size"},
      {"/scene/objects/1/shape/radius", 0.001, ""},
      {"/scene/materials/0/color/0", 1.01, "Invalid Unit"},
      {"/scene/materials/0/color", Value::array({0.1, 0.2, 0.3}),
       "invalid length 3, expected an array of length 4"},
      {"/scene/objects/0/transform/rotation/2", 6.283185307179586, ""},
      {"/scene/objects/0/transform/rotation/2", 6.3, "Invalid Angle"},
      {"/scene/camera/focal_length_mm", 11.999, "Invalid Lens"},
      {"/scene/camera/focal_length_mm", 200, ""},
      {"/scene/lights/0/energy", 0, "Invalid Energy"},
      {"/scene/render/width", 1921, "Use an integer from 64 to 1920"},
      {"/scene/render/height", 63, "Use an integer from 64 to 1080"},
      {"/scene/render/samples", 0, "Use an integer from 1 to 64"},
      {"/scene/version", 2, "Use an integer from 1 to 1"},
      {"/scene/objects/0/material", 64, "Use an integer from 0 to 63"},
      {"/scene/objects/0/material", 1, "Material reference does not exist"},
      {"/scene/lights", Value::array(), "Provide at least one entry"},
      {"/name", "a b", "Use a name with up to 60 letters, numbers, hyphens or underscores"},
      {"/name", "-", ""},
      {"/name", std::string(61, 'a'),
       "Use a name with up to 60 letters, numbers, hyphens or underscores"},
      {"/scene/objects/0/shape", Value::parse(R"({"dimensions": [1, 1, 1], "type": "box"})"), ""},
      {"/scene/objects/0/shape", Value::parse(R"({"type": "box", "dimensions": [1, 1]})"),
       "invalid length 2, expected an array of length 3"},
      {"/scene/objects/0/shape", Value::parse(R"({"type": "Box", "dimensions": [1, 1, 1]})"),
       "unknown variant `Box`"},
      {"/scene/objects/0/shape", Value::parse(R"({"type": "box"})"), "missing field `dimensions`"},
      {"/scene/objects/0/shape",
       Value::parse(R"({"type": "box", "dimensions": [1, 1, 1], "radius": 1})"),
       "unknown field `radius`"},
      {"/scene/objects/0/shape", Value::parse(R"({"type": "cylinder", "depth": 1})"),
       "missing field `radius`"},
      {"/scene/objects/0/shape",
       Value::parse(
           R"({"type": "mesh", "vertices": [[0,0,0],[1,0,0],[0,1,0]], "triangles": [[0,1,5]]})"),
       "Triangle references invalid vertices"},
      {"/scene/objects/0/shape",
       Value::parse(
           R"({"type": "mesh", "vertices": [[0,0,0],[1,0,0],[2,0,0]], "triangles": [[0,1,2]]})"),
       "Triangle has zero area"},
      {"/scene/objects/0/shape",
       Value::parse(
           R"({"type": "mesh", "vertices": [[0,0,0],[1,0,0],[0,1,0]], "triangles": [[0,1,2.0]]})"),
       "invalid type"},
      {"/scene/objects/0/shape",
       Value::parse(
           R"({"type": "mesh", "vertices": [[0,0,0],[1,0,0],[0,1,0]], "triangles": [[0,1,200000]]})"),
       "Use an integer from 0 to 199999"},
      {"/scene/units", "feet", "unknown variant `feet`"},
      {"/scene/camera/target", Value::array({6, -6, 4}),
       "Camera and directed lights need distinct position and target"},
      {"/scene/lights/0/type", "sun",
       "Camera and directed lights need distinct position and target"},
      {"/scene/lights/0/type", "spot", "unknown variant `spot`"},
      {"/scene/extra", 1, "unknown field `extra`"},
      {"/scene/objects/0/shape", Value::parse(R"({"type": 1, "dimensions": [1, 1, 1]})"),
       "invalid type: integer `1`, expected variant identifier"},
      {"/scene/objects/0/shape", "box", "invalid type: string \"box\", expected internally tagged"},
      {"/scene/objects/0/shape", Value::parse(R"({"type": "box", "dimensions": [1, 1, 1, 1]})"),
       "invalid length"},
      {"/scene/objects/0/name", "tower", "unknown field `name`"},
      {"/scene/lights/0/energy", 100000, ""},
      {"/scene/lights/0/energy", 100000.5, "Invalid Energy"},
      {"/scene/camera/focal_length_mm", 200.001, "Invalid Lens"},
      {"/scene/lights/0/type", "Point", "unknown variant `Point`"},
      {"/name", "a.b", "Use a name with up to 60 letters, numbers, hyphens or underscores"},
      {"/name", "a/b", "Use a name with up to 60 letters, numbers, hyphens or underscores"},
      {"/name", "\u00e9t\u00e9",
       "Use a name with up to 60 letters, numbers, hyphens or underscores"},
      {"/name", "scene_01", ""},
  };
  for (const auto& c : cases) {
    Value request = base();
    // The JSON pointer replaces a value that exists and adds a member that does not, which is how
    // the cases with an unknown field come about.
    request[Value::json_pointer(c.pointer)] = c.value;
    const std::string got = outcome(request);
    if (c.message.empty()) {
      EXPECT_EQ(got, "") << c.pointer << " = " << c.value.dump();
    } else {
      // A prefix is enough here, since a reading error goes on with the expected names or the line
      // and column. An accepted request gives an empty string, which fails this check too.
      EXPECT_TRUE(got.starts_with(c.message))
          << c.pointer << " = " << c.value.dump() << ": " << got;
    }
  }
}

// The request has two faults, and the answer shows which check runs first. Index 5 with a single
// material would otherwise give the message about the material reference.
TEST(BlenderScene, TheCameraIsCheckedBeforeTheObjects) {
  Value request = base();
  request["scene"]["camera"]["target"] = request["scene"]["camera"]["position"];
  request["scene"]["objects"][0]["material"] = 5;
  EXPECT_EQ(outcome(request), "Camera and directed lights need distinct position and target");
}

// Three separate limits: the bytes of the text, the summed geometry and the number of objects.
// Each is passed by one step while the others are kept, so the message tells which one refused.
TEST(BlenderScene, SizeAndGeometryBudgets) {
  // One byte more than 8 * 1024 * 1024. The text is nothing but spaces, so an answer about size
  // rather than syntax shows that the length is checked before the JSON is read.
  EXPECT_EQ(Scene::parse(std::string(8388609, ' ')).error().message(),
            "Scene request exceeds 8 MiB");
  Value request = base();
  // A copy, needed because the array it comes from is emptied two lines further down.
  Value sphere = request["scene"]["objects"][1];
  auto& objects = request["scene"]["objects"];
  objects = Value::array();
  // 195 spheres give 195 * 1024 = 199680 vertices and 195 * 2048 = 399360 triangles, just under
  // 200000 and 400000. One more makes 200704 and 401408, past both.
  for (int i = 0; i < 195; ++i) objects.push_back(sphere);
  auto ok = Scene::parse(request.dump());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->vertices, 199680u);
  EXPECT_EQ(ok->triangles, 399360u);
  objects.push_back(sphere);
  EXPECT_EQ(outcome(request), "Scene geometry exceeds its aggregate budget");
  Value many = base();
  Value box = many["scene"]["objects"][0];
  many["scene"]["objects"] = Value::array();
  // 257 boxes are only 2056 vertices and 3084 triangles, far inside the geometry budget, so the
  // entry count is what refuses them.
  for (int i = 0; i < 257; ++i) many["scene"]["objects"].push_back(box);
  // The reader stops after the object past the last.
  const std::string text = many.dump();
  // find counts from 0 and columns from 1, so the index of the closing bracket equals the column
  // of the brace before it, the end of the 257th object.
  EXPECT_EQ(outcome(many), "At most 256 entries are allowed at line 1 column " +
                               std::to_string(text.find(R"(],"materials")")));
}

// The counts are the box and the sphere together: 8 + 1024 vertices and 12 + 2048 triangles. The
// rest fixes what the driver is handed: the order of the scene's keys, how its numbers are written
// and the limits sent along with it.
TEST(BlenderScene, CountsAndDriverRequest) {
  auto parsed = Scene::parse(base().dump());
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->vertices, 1032u);
  EXPECT_EQ(parsed->triangles, 2060u);
  const auto request = parsed->driver_request();
  ASSERT_TRUE(request);
  const Value& scene = (*request)["scene"];
  // The ordered JSON type keeps keys in the order they were inserted, so this list shows the
  // written order and not an alphabetical one.
  std::vector<std::string> keys;
  for (const auto& [key, value] : scene.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "units", "objects", "materials", "camera",
                                            "lights", "render"}));
  // The request wrote the dimensions as integers; they come back as 1.0 because they were read
  // into floating-point numbers.
  EXPECT_EQ(scene["objects"][0]["shape"].dump(), R"({"type":"box","dimensions":[1.0,1.0,1.0]})");
  // Compared as text, so a changed limit, a new key or another order fails here. The vertex and
  // triangle limits are the same totals that the budget tests run up against.
  EXPECT_EQ((*request)["limits"].dump(),
            R"({"vertices":200000,"triangles":400000,"sphere_segments":32,"sphere_rings":16,)"
            R"("cylinder_segments":32,"clip_start":0.01,"clip_end":100000.0,"threads":2,)"
            R"("world_limit":10000.0})");
}

// The schema has to agree with the parser: both names are required and foreign keys are refused at
// both levels. The four shapes are box, sphere, cylinder and mesh, and the bounds of Size match
// the radius cases above, where 0.001 passes and 0.0009 does not.
TEST(BlenderScene, SchemaRequiresNameAndSceneAndRefusesOthers) {
  const auto schema = vok_blender::scene::schema();
  ASSERT_TRUE(schema);
  EXPECT_EQ((*schema)["required"], (Value{"name", "scene"}));
  EXPECT_EQ((*schema)["additionalProperties"], false);
  EXPECT_EQ((*schema)["$defs"]["SceneData"]["additionalProperties"], false);
  EXPECT_EQ((*schema)["$defs"]["Shape"]["oneOf"].size(), 4u);
  EXPECT_EQ((*schema)["$defs"]["Size"],
            (Value{{"type", "number"}, {"minimum", 0.001}, {"maximum", 1000.0}}));
}

// A box of edge 2 at x = 9999 reaches the world limit exactly; turned about z its corners
// pass it. A mesh's triangle names three different vertices of its list.
TEST(BlenderScene, ObjectValidation) {
  namespace scene = vok_blender::scene;
  // Built directly, without the reader, so that validate is tested alone. Its argument is the
  // number of materials in the scene: with 3 of them index 2 is the last valid one. Its result is
  // the pair of vertex and triangle counts.
  scene::Object box{
      .material = 2,
      .transform = {.position = {9999, 0, 0}, .rotation = {0, 0, 0}, .scale = {1, 1, 1}},
      .shape = {scene::Box{{2, 2, 2}}}};
  EXPECT_EQ(box.validate(3).value(), (std::pair<std::uint64_t, std::uint64_t>{8, 12}));
  box.material = 3;
  EXPECT_EQ(box.validate(3).error().message(), "Material reference does not exist");
  // The index is made valid again so that the rotation is the only fault left.
  box.material = 0;
  // An eighth of a turn brings the corners to about 1.414 from the centre, so x reaches about
  // 10000.41. The check must use the rotated corners; the unrotated extent would still pass.
  box.transform.rotation[2] = 0.7853981633974483;
  EXPECT_EQ(box.validate(1).error().message(),
            "Transformed geometry exceeds the 10000 metre world limit");
  scene::Object cylinder{
      .material = 0,
      .transform = {.position = {0, 0, 0}, .rotation = {0, 0, 0}, .scale = {1, 1, 1}},
      .shape = {scene::Cylinder{.radius = 900, .depth = 0.01}}};
  // The counts do not follow the size: the cylinder of radius 1 and depth 1 in the budget test
  // also adds 128 and 256.
  EXPECT_EQ(cylinder.validate(1).value(), (std::pair<std::uint64_t, std::uint64_t>{128, 256}));
  // The first triangle uses index 3 in a list of three vertices; the other two name one vertex
  // twice. Both kinds get the same message.
  for (const std::array<std::uint32_t, 3> triangle :
       {std::array<std::uint32_t, 3>{0, 1, 3}, {0, 0, 1}, {2, 1, 2}}) {
    scene::Object mesh{
        .material = 0,
        .transform = {.position = {0, 0, 0}, .rotation = {0, 0, 0}, .scale = {1, 1, 1}},
        .shape = {
            scene::Mesh{.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, .triangles = {triangle}}}};
    EXPECT_EQ(mesh.validate(1).error().message(), "Triangle references invalid vertices");
  }
  // Indices 1 and 2 differ but their points coincide, so the index check passes and the area check
  // refuses.
  scene::Object same{
      .material = 0,
      .transform = {.position = {0, 0, 0}, .rotation = {0, 0, 0}, .scale = {1, 1, 1}},
      .shape = {
          scene::Mesh{.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}}, .triangles = {{0, 1, 2}}}}};
  EXPECT_EQ(same.validate(1).error().message(), "Triangle has zero area");
  // Inside the limit locally, outside once scaled: refused before any triangle is looked at.
  same.transform.scale = {2, 1, 1};
  // 9000 is within the limit until the scale of 2 makes it 18000. The three points still lie on
  // one line, so an area check that ran first would have answered instead.
  std::get<scene::Mesh>(same.shape.kind).vertices[1] = {9000, 0, 0};
  EXPECT_EQ(same.validate(1).error().message(),
            "Transformed geometry exceeds the 10000 metre world limit");
}

// A list reads at most N values: one value more is refused by the count, whatever it is; a
// faulty value inside the first N answers its own message.
TEST(BlenderScene, ListsCountBeforeTheyReadTheValueAfterTheLast) {
  Value request = base();
  Value vertices = Value::array();
  // Small repeating coordinates keep every vertex within the limits. The first three are (0, 0,
  // 0), (1, 3, 1) and (2, 1, 2), which do not lie on one line, so the single triangle has an area.
  for (int i = 0; i < 200000; ++i) vertices.push_back(Value::array({i % 7, (i * 3) % 5, i % 3}));
  Value& shape = request["scene"]["objects"][0]["shape"];
  shape = {{"type", "mesh"}, {"vertices", vertices}, {"triangles", Value::array({{0, 1, 2}})}};
  // The sphere has to go: its 1024 vertices on top of 200000 would break the aggregate budget.
  // Erasing the second object leaves the first in place, so the reference to its shape stays
  // valid.
  request["scene"]["objects"].erase(1);
  EXPECT_EQ(outcome(request), "");
  // Value 200001 has the wrong type on purpose: a message about the count shows that its content
  // was not judged. With its quotes it is 14 characters long, hence the 14 added to its position
  // for the column of its last character.
  shape["vertices"].push_back("not a triple");
  // The reader stops after the value it passed over, or after the value it refused.
  EXPECT_EQ(outcome(request), "At most 200000 entries are allowed at line 1 column " +
                                  std::to_string(request.dump().find(R"("not a triple")") + 14));
  // Back to exactly 200000 entries, so the next two faults sit in the last value that is still
  // read.
  shape["vertices"].erase(200000);
  shape["vertices"][199999] = Value::array({0, 0, 10000.5});
  // The column is that of the number's last digit: its position counted from 0 plus its 7
  // characters.
  EXPECT_EQ(outcome(request), "Invalid Coordinate at line 1 column " +
                                  std::to_string(request.dump().find("10000.5") + 7));
  shape["vertices"][199999] = Value::array({0, 0});
  EXPECT_TRUE(outcome(request).starts_with("invalid length 2, expected an array of length 3"));
}

// The request's size bound, its end, and the scene's seven keys named when one is foreign.
TEST(BlenderScene, TheTextIsReadWhole) {
  std::string text = base().dump();
  // Padding with spaces brings the text to exactly 8 MiB, which shows both that the bound itself
  // is allowed and that blanks after the value are accepted.
  text.resize(8388608, ' ');
  EXPECT_TRUE(Scene::parse(text)) << Scene::parse(text).error().message();
  EXPECT_TRUE(outcome(base()).empty());
  // After the closing brace only blanks may follow; a second JSON value and a stray letter are
  // both refused.
  EXPECT_FALSE(Scene::parse(base().dump() + " {}"));
  EXPECT_FALSE(Scene::parse(base().dump() + "x"));
  std::string twice = base().dump();
  // The repeated key is made in the text because a JSON object in memory cannot hold the same key
  // twice. The 12 is the length of the compact pair being replaced.
  twice.replace(twice.find(R"("type":"box")"), 12, R"("type":"box","type":"box")");
  EXPECT_TRUE(Scene::parse(twice).error().message().starts_with("duplicate field `type`"))
      << Scene::parse(twice).error().message();
  Value eighth = base();
  eighth["scene"]["sky"] = 1;
  EXPECT_TRUE(outcome(eighth).starts_with(
      "unknown field `sky`, expected one of `version`, `units`, `objects`, `materials`, "
      "`camera`, `lights`, `render`"))
      << outcome(eighth);
  // Writes a parsed scene back to JSON: the shape's type comes first and whole numbers such as 6
  // return as 6.0.
  const auto written = vok_blender::scene::to_json(Scene::parse(base().dump())->request.scene);
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["objects"][1]["shape"].dump(), R"({"type":"sphere","radius":0.5})");
  EXPECT_EQ((*written)["camera"]["position"].dump(), "[6.0,-6.0,4.0]");
}

// Exactly the budget passes: 195 spheres, 2 cylinders and a mesh of 64 vertices and 128
// triangles; one box more fails it.
TEST(BlenderScene, TheBudgetItselfPasses) {
  Value request = base();
  Value sphere = request["scene"]["objects"][1];
  Value box = request["scene"]["objects"][0];
  // Starting from the box keeps a valid material and transform; only the shape is replaced. The
  // mesh is made the same way.
  Value cylinder = box;
  cylinder["shape"] = {{"type", "cylinder"}, {"radius", 1}, {"depth", 1}};
  Value mesh = box;
  Value vertices = Value::array();
  for (int i = 0; i < 64; ++i) vertices.push_back(Value::array({i, i * i % 17, 0}));
  Value triangles = Value::array();
  // i % 62 runs from 0 to 61, so the indices reach at most 63, the last of the 64 vertices. From i
  // = 62 on the triangles repeat earlier ones, which is accepted and counted again.
  for (int i = 0; i < 128; ++i) triangles.push_back(Value::array({0, 1 + i % 62, 2 + i % 62}));
  mesh["shape"] = {{"type", "mesh"}, {"vertices", vertices}, {"triangles", triangles}};
  auto& objects = request["scene"]["objects"];
  objects = Value::array();
  // Vertices: 195 * 1024 + 2 * 128 + 64 = 200000. Triangles: 195 * 2048 + 2 * 256 + 128 = 400000.
  // The box added at the end brings 8 and 12 more.
  for (int i = 0; i < 195; ++i) objects.push_back(sphere);
  objects.push_back(cylinder);
  objects.push_back(cylinder);
  objects.push_back(mesh);
  auto ok = Scene::parse(request.dump());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->vertices, 200000u);
  EXPECT_EQ(ok->triangles, 400000u);
  objects.push_back(box);
  EXPECT_EQ(outcome(request), "Scene geometry exceeds its aggregate budget");
}

// The request as a person might write it, one record a line.
constexpr std::string_view kWritten = R"({
  "name": "castle",
  "scene": {
    "version": 1, "units": "meters",
    "objects": [
      {"material": 0, "transform": {"position": [0, 0, 0], "rotation": [0, 0, 0], "scale": [1, 1, 1]}, "shape": {"type": "box", "dimensions": [1, 1, 1]}}
    ],
    "materials": [{"color": [0.8, 0.2, 0.2, 1], "roughness": 0.5, "metallic": 0}],
    "camera": {"position": [6, -6, 4], "target": [0, 0, 0], "focal_length_mm": 35},
    "lights": [{"type": "point", "position": [3, -3, 5], "target": [3, -3, 5], "energy": 800, "size": 0.2}],
    "render": {"width": 64, "height": 64, "samples": 1}
  }
})";

// A reading failure names the line and column where the reader stopped: just after the value
// it could not take, after the key it refused, or after the object that lacks a key; a syntax
// fault at its byte. The whole-scene checks name no place.
TEST(BlenderScene, ReadFailuresNameWhereTheReaderStopped) {
  struct Case {
    std::string_view from, to;  // the change to the written request
    std::string message;
  };
  const Case cases[] = {
      {R"("type": "point")", R"("type": "spot")",
       "unknown variant `spot`, expected one of `point`, `area`, `sun` at line 10 column 30"},
      {R"("energy": 800)", R"("energy": 0)", "Invalid Energy at line 10 column 90"},
      {R"("energy": 800)", R"("energy": 800, "energy": 800)",
       "duplicate field `energy` at line 10 column 102"},
      {R"("energy": 800)", R"("power": 800)",
       "unknown field `power`, expected one of `type`, `position`, `target`, `energy`, `size` at "
       "line 10 column 86"},
      {R"(, "size": 0.2)", "", "missing field `size` at line 10 column 93"},
      {R"("samples": 1)", R"("samples": 65)", "Use an integer from 1 to 64 at line 11 column 55"},
      {R"("focal_length_mm": 35)", R"("focal_length_mm": "35")",
       "invalid type: string \"35\", expected f64 at line 9 column 83"},
      {R"("version": 1)", R"("version": 1, "sky": 1)",
       "unknown field `sky`, expected one of `version`, `units`, `objects`, `materials`, "
       "`camera`, `lights`, `render` at line 4 column 23"},
      {R"("type": "box")", R"("type": "Box")",
       "unknown variant `Box`, expected one of `box`, `sphere`, `cylinder`, `mesh` at line 6 "
       "column 126"},
      {R"("type": "box")", R"("type": 1)",
       "invalid type: integer `1`, expected variant identifier at line 6 column 122"},
      {R"("type": "box")", R"("type": "box", "type": "box")",
       "duplicate field `type` at line 6 column 134"},
      {R"("dimensions": [1, 1, 1])", R"("dimensions": [1, 1])",
       "invalid length 2, expected an array of length 3 at line 6 column 148"},
      {R"("dimensions": [1, 1, 1])", R"("dimensions": [1, 1, 0])",
       "Invalid Size at line 6 column 150"},
      {R"("dimensions": [1, 1, 1])", R"("radius": 1)",
       "unknown field `radius`, expected `dimensions` at line 6 column 136"},
      {R"("units": "meters")", R"("units": "feet")",
       "unknown variant `feet`, expected `meters` at line 4 column 33"},
      {R"("name": "castle")", R"("name": "a b")",
       "Use a name with up to 60 letters, numbers, hyphens or underscores at line 2 column 15"},
      {R"("materials": [{"color": [0.8, 0.2, 0.2, 1], "roughness": 0.5, "metallic": 0}])",
       R"("materials": [])", "Provide at least one entry at line 8 column 19"},
      {R"("color": [0.8, 0.2, 0.2, 1])", R"("color": [0.8, 0.2, 0.2])",
       "invalid length 3, expected an array of length 4 at line 8 column 43"},
      {R"("render": {"width": 64, "height": 64, "samples": 1})", R"("render": 7)",
       "invalid type: integer `7`, expected struct Render at line 11 column 15"},
      {R"("samples": 1)", R"("samples": 1e999)", "number out of range at line 11 column 58"},
      // A key written with an escape names the same member.
      {R"("name": "castle")", R"("n\u0061me": "castle", "name": "castle")",
       "duplicate field `name` at line 2 column 31"},
      {R"("name": "castle")", R"("name": "c\"a")",
       "Use a name with up to 60 letters, numbers, hyphens or underscores at line 2 column 16"},
      {R"("samples": 1})", R"("samples": 1)", "EOF while parsing an object at line 13 column 2"},
      {R"("material": 0)", R"("material": 1)", "Material reference does not exist"},
      {R"("target": [0, 0, 0])", R"("target": [6, -6, 4])",
       "Camera and directed lights need distinct position and target"},
  };
  for (const auto& c : cases) {
    std::string text(kWritten);
    const auto at = text.find(c.from);
    // Guards the table: if the written request is edited and a fragment no longer occurs in it,
    // the case stops here instead of running without its change.
    ASSERT_NE(at, std::string::npos) << c.from;
    // Only the first occurrence is replaced, so a fragment must be long enough to hit the intended
    // place first.
    text.replace(at, c.from.size(), c.to);
    auto parsed = Scene::parse(text);
    // The whole message is compared, place included, unlike the table of single changes above,
    // which checks only the beginning.
    EXPECT_EQ(parsed ? std::string() : parsed.error().message(), c.message) << c.to;
  }
  // The render job parses the action's input written again as compact JSON: all on line 1.
  Value request = base();
  request["scene"]["lights"][0]["type"] = "spot";
  // The value with its quotes is 6 characters, so its position plus 6 is the column of the closing
  // quote.
  EXPECT_EQ(outcome(request),
            "unknown variant `spot`, expected one of `point`, `area`, `sun` at line 1 column " +
                std::to_string(request.dump().find(R"("spot")") + 6));
}

}  // namespace
