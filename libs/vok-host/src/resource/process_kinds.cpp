// The resource operations on a project's processes ("processes", "process_output",
// "process_stop"), answered by the host's process forwarder (processes.hpp), and the page's
// records of their answers.
#include <array>

#include "context.hpp"
#include "feature_rows.hpp"
#include "processes.hpp"
#include "resource/call.hpp"
#include "resource/family.hpp"
#include "resource/kind_params.hpp"
#include "vok_proc/process_records.hpp"

namespace vok_host::resource {

namespace {

Result<Value> process_kind(const Context& x, const Call& call, const CancelToken&) {
  return x.resources().processes().operation(call.kind, call.ref, call.folder, call.scope,
                                             call.owner);
}

// A process's state as the page reads it.
constexpr auto kInfoTypes = std::to_array<answers::PageType>({
    {.member = "state", .type = "ProcessState"},
});

}  // namespace

std::span<const KindRow> process_rows() {
  // A paired device sees the processes, reads their output and stops them, as the page's
  // Processes panel does; starting one (a command run) is the process tool's, in a turn.
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::Processes)
          .device()
          .by(inputs::none<&process_kind>)
          .returns_page("ProcessInfo[]"),
      kind_row(OperationKind::ProcessOutput)
          .device()
          .by(inputs::none<&process_kind>)
          .returns_page("ProcessOutput"),
      kind_row(OperationKind::ProcessStop)
          .device()
          .by(inputs::none<&process_kind>)
          .returns_page("ProcessInfo"),
  });
  return kRows;
}

}  // namespace vok_host::resource

namespace vok_host {

std::span<const rows::PageRecord> process_records() {
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"ProcessInfo", answers::typed_record_shape<vok_proc::records::kInfo, resource::kInfoTypes>},
      {"ProcessOutput", answers::record_shape<processes::kOutput>},
  });
  return kRecords;
}

}  // namespace vok_host
