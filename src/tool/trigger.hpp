#pragma once
// quickpay-tool trigger: a payment or refund notification sealed and signed
// as the gateway would, posted to the merchant's own receiver (or made by a
// running sandbox through its control API), and what the receiver answered.
#include <map>
#include <string>

namespace tool {

struct TriggerOptions {
  std::string kind;  // "payment" or "refund"
  std::string url;
  std::string status = "SUCCESS";
  std::string order, refund;                  // the record's ids; generated when not given
  std::map<std::string, std::string> fields;  // more record members, key=value
  std::string apiBase;                        // set: the sandbox makes and sends it
  std::string token;                          // its bearer token; never printed
  std::string gatewayKey, merchantCert, password;
  int repeat = 1;
  int concurrency = 1;
};

// The exit status: 0 every post acknowledged, 1 usage, 3 the receiver (or
// the sandbox) did not answer, 4 an answer was not the acknowledgement.
int Trigger(const TriggerOptions& o);

}  // namespace tool
