// What an open record transaction holds (records/transaction.hpp's TransactionFrame): the
// connection's lock, the connection, whether the transaction runs unsynced, and the SQLite
// transaction. The typed records begin frames (typed_records.cpp); the frame ends them.
#pragma once

#include <optional>

#include "connection.hpp"
#include "sqlite/database.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_store::records {

struct TransactionFrame::State {
  Connection::Held held;
  Connection* connection = nullptr;
  bool unsynced = false;  // the connection is at NORMAL for this transaction
  std::optional<sqlite::Transaction> tx;
};

}  // namespace vok_store::records
