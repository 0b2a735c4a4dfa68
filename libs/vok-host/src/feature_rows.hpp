// The rows each feature declares in its own source file, gathered once by rows::all.
#pragma once

#include <span>

#include "vok_host/rows.hpp"

namespace vok_host {

std::span<const rows::Row> handler_rows();        // router.cpp
std::span<const rows::Row> welcome_rows();        // welcome.cpp
std::span<const rows::Row> conversation_rows();   // session_methods.cpp
std::span<const rows::Row> turn_rows();           // turn_methods.cpp
std::span<const rows::Row> view_rows();           // turn_views.cpp
std::span<const rows::Row> device_rows();         // devices.cpp
std::span<const rows::Row> exchange_rows();       // exchanges.cpp
std::span<const rows::Row> dictation_rows();      // dictation.cpp
std::span<const rows::Row> worker_rows();         // workers.cpp
std::span<const rows::Row> agent_rows();          // agents.cpp
std::span<const rows::Row> attention_rows();      // attention.cpp
std::span<const rows::Row> terminal_rows();       // resource/terminal_kinds.cpp
std::span<const rows::Row> upload_rows();         // resource/upload_kinds.cpp
std::span<const rows::Row> chat_rows();           // chat_methods.cpp
std::span<const rows::Row> group_rows();          // groups.cpp
std::span<const rows::Row> place_rows();          // places.cpp
std::span<const rows::Row> frame_rows();          // frame_check.cpp
std::span<const rows::Row> copy_rows();           // copy/receiver.cpp
std::span<const rows::Row> computer_rows();       // computer_use.cpp
std::span<const rows::Row> held_owner_rows();     // held/owner_rows.cpp
std::span<const rows::Row> terminal_open_rows();  // held/terminal_open.cpp

// The records of the page each feature declares.
std::span<const rows::PageRecord> welcome_records();    // welcome.cpp
std::span<const rows::PageRecord> conv_records();       // conv.cpp
std::span<const rows::PageRecord> summary_records();    // host.cpp
std::span<const rows::PageRecord> agent_records();      // agents.cpp
std::span<const rows::PageRecord> terminal_records();   // resource/terminal_kinds.cpp
std::span<const rows::PageRecord> skill_records();      // resource/skill_kinds.cpp
std::span<const rows::PageRecord> device_records();     // devices.cpp
std::span<const rows::PageRecord> copy_records();       // copy/bring.cpp
std::span<const rows::PageRecord> group_records();      // groups.cpp
std::span<const rows::PageRecord> board_records();      // resource/board_kinds.cpp
std::span<const rows::PageRecord> work_records();       // resource/work_kinds.cpp
std::span<const rows::PageRecord> artifact_records();   // resource/artifact_kinds.cpp
std::span<const rows::PageRecord> catalog_records();    // resource/catalog_kinds.cpp
std::span<const rows::PageRecord> worker_records();     // workers.cpp
std::span<const rows::PageRecord> process_records();    // resource/process_kinds.cpp
std::span<const rows::PageRecord> file_records();       // resource/files.cpp
std::span<const rows::PageRecord> snapshot_records();   // resource/snapshots.cpp
std::span<const rows::PageRecord> upload_records();     // resource/upload_kinds.cpp
std::span<const rows::PageRecord> attention_records();  // attention.cpp
std::span<const rows::PageRecord> place_records();      // places.cpp
std::span<const rows::PageRecord> computer_records();   // computer_use.cpp
std::span<const rows::PageRecord> schedule_records();   // schedules.cpp
std::span<const rows::PageRecord> exchange_records();   // exchanges.cpp
std::span<const rows::PageRecord> turn_view_records();  // host.cpp

}  // namespace vok_host
