// Shapes: their codec.
#include "vok_design/model/shape.hpp"

#include "model/read_forms.hpp"

namespace vok_design::model {

namespace json = vok_core::json;

namespace {

// The kind text picks the alternative, so an alternative added to Shape::value needs a row here to
// be written and read. Only the path row passes detail::kClosed and carries a field; for a
// rectangle or an ellipse the kind is the whole content.
constexpr auto kShapeTable = json::tagged<decltype(Shape::value)>(
    "internally tagged enum Shape", "kind",
    json::variant<Shape::Rectangle>(
        "rectangle", json::record<Shape::Rectangle>("struct variant Shape::Rectangle")),
    json::variant<Shape::Ellipse>("ellipse",
                                  json::record<Shape::Ellipse>("struct variant Shape::Ellipse")),
    json::variant<Shape::Path>(
        "path", json::record<Shape::Path>("struct variant Shape::Path", detail::kClosed,
                                          json::field("data", &Shape::Path::data))));

}  // namespace

json::Status json_write(json::Writer& w, const Shape& v) {
  return kShapeTable.write(w, v.value);
}
json::Status json_read(const json::In& in, Shape& out) {
  return kShapeTable.read(in, out.value);
}

}  // namespace vok_design::model
