#pragma once
// What the gateway's operations share with its dispatch.
#include <string>
#include <utility>

#include "models/models.hpp"

namespace sandbox {

struct Refund;

// A refund as its query and its notification tell it.
models::RefundOrderBack RefundRecord(const Refund& f);

// Six decimal digits from the system's random source.
std::string NewCode();

// A refused request: the answer record with status FAILED and the reason.
template <class Back>
Back Failed(Back b, std::string errorMsg) {
  b.Status = "FAILED";
  b.ErrorMsg = std::move(errorMsg);
  return b;
}

}  // namespace sandbox
