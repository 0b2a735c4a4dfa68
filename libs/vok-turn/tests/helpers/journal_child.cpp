// A running turn's journal in a process of its own, for the tests that kill it in the middle of
// a long turn:
//
//   vok_turn_test_journal <store root> <session> <calls> <summary bytes>
//
// It opens the store and records the calls of testing::long_turn_call one after another,
// handing each event to a Journal of turn 0 (full traces) as the recorded turn does. After
// each call's result, which the journal saves before `saw` returns, it prints "saved <n>"
// (the calls saved so far); after the last it prints "done" and waits until its input closes.
// Any failure prints "error: …".
#include <unistd.h>

#include <cstddef>
#include <iostream>
#include <memory>
#include <string>

#include "long_turn.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/trace/record.hpp"
#include "vok_turn/turn.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: vok_turn_test_journal <store root> <session> <calls> <summary bytes>\n";
    return 2;
  }
  auto opened = vok_store::Store::open(argv[1]);
  if (!opened) {
    std::cout << "error: " << opened.error().message() << std::endl;
    return 1;
  }
  const auto store = std::make_shared<const vok_store::Store>(std::move(*opened));
  const std::size_t calls = std::stoul(argv[3]);
  const std::size_t summary_bytes = std::stoul(argv[4]);
  auto recorder = vok_turn::trace::TurnRecorder::shared();
  recorder->start("Read every file");
  vok_turn::Journal journal(store, argv[2], 0, vok_turn::trace::TraceMode::Full);
  for (std::size_t i = 0; i < calls; ++i) {
    for (auto& event : vok_turn::testing::long_turn_call(i, summary_bytes)) {
      recorder->record(event);
      journal.saw(event, *recorder);
    }
    std::cout << "saved " << i + 1 << std::endl;
  }
  std::cout << "done" << std::endl;
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  journal.close();
  return 0;
}
