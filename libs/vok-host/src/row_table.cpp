// The rows table (rows.hpp) and the page's records, gathered once from the features.
#include "vok_host/rows.hpp"

#include <vector>

#include "feature_rows.hpp"
#include "models.hpp"
#include "plugins.hpp"
#include "resource/call.hpp"
#include "waiting.hpp"

namespace vok_host::rows {

// The table is built on the first call and then kept: the language runs a local static's
// initialiser once, even when several threads arrive together. The vector is const and never grows
// afterwards, so the returned span, and the row pointers `find` takes from it, stay good until the
// program's static objects are destroyed.
std::span<const Row> all() {
  static const std::vector<Row> table = [] {
    std::vector<Row> out;
    // The braced list compiles only while its gatherers all return the same span type. Its order
    // settles ties: `find` takes the first exact row of a name and replaces a prefix row only by a
    // strictly longer one, so of two equal prefixes the earlier feature's answers.
    for (const auto& feature :
         {handler_rows(),  welcome_rows(),       conversation_rows(),    turn_rows(),
          view_rows(),     device_rows(),        exchange_rows(),        dictation_rows(),
          worker_rows(),   agent_rows(),         attention_rows(),       terminal_rows(),
          upload_rows(),   chat_rows(),          group_rows(),           place_rows(),
          frame_rows(),    models::model_rows(), plugins::plugin_rows(), copy_rows(),
          computer_rows(), held_owner_rows(),    terminal_open_rows(),   waiting()})
      out.insert(out.end(), feature.begin(), feature.end());
    return out;
  }();
  return table;
}

std::span<const PageRecord> page_records() {
  static const std::vector<PageRecord> table = [] {
    std::vector<PageRecord> out;
    // Records keep this order, and a type name declared by two features would be listed twice.
    // `schedule_records`, for one, adds four in a row: ScheduleView, RunView, CalendarEvent,
    // CalendarDocument.
    for (const auto& feature : {welcome_records(),
                                conv_records(),
                                summary_records(),
                                agent_records(),
                                terminal_records(),
                                device_records(),
                                copy_records(),
                                skill_records(),
                                group_records(),
                                board_records(),
                                work_records(),
                                artifact_records(),
                                catalog_records(),
                                models::model_records(),
                                worker_records(),
                                process_records(),
                                file_records(),
                                snapshot_records(),
                                upload_records(),
                                attention_records(),
                                plugins::plugin_records(),
                                place_records(),
                                computer_records(),
                                schedule_records(),
                                resource::schedule_kind_records(),
                                resource::automation_records(),
                                resource::automation_edit_records(),
                                resource::webhook_records(),
                                exchange_records(),
                                turn_view_records()})
      out.insert(out.end(), feature.begin(), feature.end());
    return out;
  }();
  return table;
}

}  // namespace vok_host::rows
