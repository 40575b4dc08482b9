#pragma once
// The gateway's records as store rows and back: the record as a JSON
// document, and beside it the columns the store looks it up, lists, retains
// and schedules by. Times that fall due are wall-clock milliseconds in the
// row, so that a restarted sandbox, or another instance, keeps the schedule.
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "sandbox/fault.hpp"
#include "sandbox/gateway.hpp"
#include "sandbox/store.hpp"

namespace sandbox {

Row ToRow(const Binding& b);
Row ToRow(const Order& o);
Row ToRow(const Refund& f, const WallClock& w);
Row ToRow(const Delivery& d, const WallClock& w);

// The record of a row; an error when its document cannot be read.
base::Error FromRow(const Row& r, Binding& out);
base::Error FromRow(const Row& r, Order& out);
base::Error FromRow(const Row& r, Refund& out, const WallClock& w);
// nowMs tells whether the delivery is being attempted (leased) now.
base::Error FromRow(const Row& r, Delivery& out, const WallClock& w, std::int64_t nowMs);

// A switch as stored; "" for none.
std::string FaultText(const Fault& f);
Fault FaultFromText(const std::string& text);

// The table of each record type.
template <class T>
constexpr Table kTableOf = std::is_same_v<T, Binding>  ? Table::kBindings
                           : std::is_same_v<T, Order>  ? Table::kOrders
                           : std::is_same_v<T, Refund> ? Table::kRefunds
                                                       : Table::kDeliveries;

}  // namespace sandbox
