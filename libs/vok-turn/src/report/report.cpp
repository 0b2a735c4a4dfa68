// The report document's builders and JSON forms (see report.hpp and tone.hpp).
#include "vok_turn/report/report.hpp"

#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"

namespace vok_turn::report {

namespace {

namespace json = vok_core::json;

// Builds report documents through chained calls and maps them to and from JSON. The constexpr
// tables tie members to their JSON names, and the codec macros below turn those tables into the
// codecs of the types. The Report builders append to one list of blocks and return the same
// report, so the order of the calls is the order of the document. Fields and actions are the
// exception: they join the last block when it is of their kind.
constexpr auto kTone = json::vocabulary<Tone>({
    {"normal", Tone::Normal},
    {"muted", Tone::Muted},
    {"accent", Tone::Accent},
    {"success", Tone::Success},
    {"warning", Tone::Warning},
    {"error", Tone::Error},
});

constexpr auto kAlign = json::vocabulary<Align>({{"left", Align::Left}, {"right", Align::Right}});

constexpr auto kCell = json::record<Cell>("struct Cell", json::field("text", &Cell::text),
                                          json::field("tone", &Cell::tone).optional());

constexpr auto kField = json::record<Field>("struct Field", json::field("label", &Field::label),
                                            json::field("value", &Field::value),
                                            json::field("tone", &Field::tone).optional());

constexpr auto kColumn = json::record<Column>("struct Column", json::field("title", &Column::title),
                                              json::field("align", &Column::align).or_default());

constexpr auto kRow = json::record<Row>("struct Row", json::field("cells", &Row::cells),
                                        json::field("tone", &Row::tone).optional(),
                                        json::field("command", &Row::command).optional());

constexpr auto kAction = json::record<Action>("struct Action", json::field("label", &Action::label),
                                              json::field("command", &Action::command));

constexpr auto kTable = json::record<Table>("struct Table", json::field("columns", &Table::columns),
                                            json::field("rows", &Table::rows));

using blocks::Heading;
using blocks::TableBlock;

// A table block writes its table's two lists as members of the block itself.
struct TableColumns {
  static json::Status write(json::Writer& w, const Table& t) { return json::write(w, t.columns); }
  // Fills one list and leaves the other alone, so the two reads can work on the same Table one
  // after the other without wiping each other's result.
  static json::Status read(const json::In& in, Table& t) { return json::read(in, t.columns); }
};
struct TableRows {
  static json::Status write(json::Writer& w, const Table& t) { return json::write(w, t.rows); }
  static json::Status read(const json::In& in, Table& t) { return json::read(in, t.rows); }
};

// The value under "type" picks the variant, and its fields sit beside it in the same object. For a
// table, "columns" and "rows" both point at the one member TableBlock::table, each with a codec
// that handles a single list. The block therefore has the shape
// {"type":"table","columns":[...],"rows":[...]}, with no nested table object.
constexpr auto kBlock = json::tagged<Block::Kind>(
    "internally tagged enum Block", "type",
    json::variant<Heading>("heading", json::record<Heading>("struct variant Block::Heading",
                                                            json::field("text", &Heading::text))),
    json::variant<blocks::Text>(
        "text", json::record<blocks::Text>("struct variant Block::Text",
                                           json::field("text", &blocks::Text::text),
                                           json::field("tone", &blocks::Text::tone).optional())),
    json::variant<blocks::Fields>(
        "fields", json::record<blocks::Fields>("struct variant Block::Fields",
                                               json::field("fields", &blocks::Fields::fields))),
    json::variant<TableBlock>(
        "table", json::record<TableBlock>(
                     "struct variant Block::Table",
                     json::field("columns", &TableBlock::table).with_codec<TableColumns>(),
                     json::field("rows", &TableBlock::table).with_codec<TableRows>())),
    json::variant<blocks::Code>(
        "code", json::record<blocks::Code>("struct variant Block::Code",
                                           json::field("text", &blocks::Code::text))),
    json::variant<blocks::Meter>(
        "meter", json::record<blocks::Meter>("struct variant Block::Meter",
                                             json::field("label", &blocks::Meter::label),
                                             json::field("used", &blocks::Meter::used),
                                             json::field("total", &blocks::Meter::total))),
    json::variant<blocks::Actions>(
        "actions",
        json::record<blocks::Actions>("struct variant Block::Actions",
                                      json::field("actions", &blocks::Actions::actions))));

}  // namespace

namespace {

constexpr auto kData = json::record<Data>("struct Data", json::field("view", &Data::view),
                                          json::field("value", &Data::value));

constexpr auto kReport = json::record<Report>(
    "struct Report", json::field("title", &Report::title).optional(),
    json::field("blocks", &Report::blocks), json::field("data", &Report::data).optional());

}  // namespace

VOK_JSON_CODEC_FROM(Tone, kTone)
VOK_JSON_CODEC_FROM(Align, kAlign)
VOK_JSON_CODEC_FROM(Cell, kCell)
VOK_JSON_CODEC_FROM(Field, kField)
VOK_JSON_CODEC_FROM(Column, kColumn)
VOK_JSON_CODEC_FROM(Row, kRow)
VOK_JSON_CODEC_FROM(Action, kAction)
VOK_JSON_CODEC_FROM(Table, kTable)
VOK_JSON_CODEC_FROM(Data, kData)
VOK_JSON_CODEC_FROM(Report, kReport)

json::Status json_write(json::Writer& w, const Block& v) {
  // The table works on the variant inside the block, so this pair is written by hand and Block
  // itself adds no level to the JSON.
  return kBlock.write(w, v.kind);
}
json::Status json_read(const json::In& in, Block& out) {
  return kBlock.read(in, out.kind);
}

std::string_view tone_name(Tone tone) {
  // Looks the name up in the table the JSON codec uses, so a changed spelling there changes both.
  return kTone.text(tone);
}

Table Table::with_header(std::vector<std::string> titles) {
  Table t;
  // The titles are taken by value, so each string can be moved into its column. The columns start
  // left-aligned; align_right changes single ones afterwards.
  for (auto& title : titles)
    t.columns.push_back(Column{.title = std::move(title), .align = Align::Left});
  return t;
}

Table Table::plain(std::size_t n) {
  Table t;
  // Gives the table its width without naming columns: n default-built columns, and no columns at
  // all for n = 0.
  t.columns.assign(n, Column{});
  return t;
}

// Callable on an rvalue, so it chains straight after with_header; a named table has to be passed
// through std::move. The result is a new Table moved out of this one, not a reference to a
// temporary that is about to end.
Table Table::align_right(std::size_t index) && {
  // The index counts from zero and one out of range is ignored: with two columns, 1 aligns the
  // second and 2 changes nothing.
  if (index < columns.size()) columns[index].align = Align::Right;
  return std::move(*this);
}

Report& Report::heading(std::string t) {
  blocks.push_back(Block{blocks::Heading{std::move(t)}});
  return *this;
}

Report& Report::text(std::string t) {
  return say(Tone::Normal, std::move(t));
}

Report& Report::say(Tone tone, std::string t) {
  // Each call makes a block of its own, even right after another text; lines of text are not
  // merged the way fields are.
  blocks.push_back(Block{blocks::Text{.text = std::move(t), .tone = tone}});
  return *this;
}

Report& Report::warning(std::string t) {
  return say(Tone::Warning, std::move(t));
}

Report& Report::field(std::string label, std::string value) {
  return field_toned(std::move(label), std::move(value), Tone::Normal);
}

// Neighbouring fields share one block. Two fields, a text and a third field give three blocks:
// Fields with two entries, the Text, and a new Fields with one.
Report& Report::field_toned(std::string label, std::string value, Tone tone) {
  Field f{.label = std::move(label), .value = std::move(value), .tone = tone};
  // back() on an empty vector is undefined, so the check has to come first.
  if (!blocks.empty()) {
    if (auto* last = std::get_if<blocks::Fields>(&blocks.back().kind)) {
      // f is moved from here just before returning, so the push below still finds it whole when
      // this branch is not taken.
      last->fields.push_back(std::move(f));
      return *this;
    }
  }
  blocks.push_back(Block{blocks::Fields{{std::move(f)}}});
  return *this;
}

Report& Report::code(std::string t) {
  blocks.push_back(Block{blocks::Code{std::move(t)}});
  return *this;
}

Report& Report::meter(std::string label, std::uint64_t used, std::uint64_t total) {
  // The figures are stored as given, zero included; nothing here compares used with total.
  blocks.push_back(Block{blocks::Meter{.label = std::move(label), .used = used, .total = total}});
  return *this;
}

Report& Report::action(std::string label, std::string command) {
  Action a{.label = std::move(label), .command = std::move(command)};
  // Groups like field_toned: an action joins the block before it when that holds actions, and any
  // other block in between starts a new group.
  if (!blocks.empty()) {
    if (auto* last = std::get_if<blocks::Actions>(&blocks.back().kind)) {
      last->actions.push_back(std::move(a));
      return *this;
    }
  }
  blocks.push_back(Block{blocks::Actions{{std::move(a)}}});
  return *this;
}

Report& Report::table(Table t) {
  blocks.push_back(Block{blocks::TableBlock{std::move(t)}});
  return *this;
}

Report& Report::block(Block b) {
  // Appends the block as it is, without merging. A Fields or Actions block added this way can
  // still be extended by the next field or action call.
  blocks.push_back(std::move(b));
  return *this;
}

Report& Report::with_data_value(std::string view, vok_core::json::Value value) {
  // A report has one data slot, so a later call replaces the view and value of an earlier one.
  data = Data{.view = std::move(view), .value = std::move(value)};
  return *this;
}

Report& Report::with_written_data(std::string view, vok_core::json::ValueWriter& w, bool written) {
  // When written is false the writer's content is not taken, and the view is still set, with a
  // default Value beside it.
  return with_data_value(std::move(view), written ? w.take() : vok_core::json::Value());
}

}  // namespace vok_turn::report
