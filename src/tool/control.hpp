#pragma once
// The sandbox's control API as the runner uses it: pay an order, read a
// verification code, complete a refund, set a switch, trigger a notification,
// send a delivery again, read a record. Before the first action the target
// is asked for its API description (/api/openapi.json); a target without one
// is refused, except that a sandbox dashboard without the API still takes
// the actions its own pages offer (pay, code, switch, resend).
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tool/ops.hpp"

namespace tool {

struct ActionInfo {
  std::string name;
  std::vector<std::string> params;    // what a step may give
  std::vector<std::string> required;  // what it must (one of them when "|"-joined)
  std::string help;
};
const std::vector<ActionInfo>& Actions();
const ActionInfo* FindAction(std::string_view name);

struct ActionResult {
  base::Error error;  // could not run: no answer, or the target is no sandbox
  int http = 0;
  std::string body;
  Fields fields;  // the answer's JSON object, flattened
};

class Control {
 public:
  // base: the sandbox's origin (its dashboard listener or the gateway's);
  // token: sent as a bearer token when not empty, never printed.
  Control(std::string base, std::string token);

  // params: the step's, expanded; json: members given as JSON text (the
  // notification's "fields").
  ActionResult Act(const std::string& action, const std::map<std::string, std::string>& params,
                   const std::string& fieldsJson);

 private:
  enum class Kind { kUnknown, kApi, kDashboard, kNone };
  Kind Probe(base::Error& why);
  ActionResult Api(const std::string& action, const std::map<std::string, std::string>& p,
                   const std::string& fieldsJson);
  ActionResult Dashboard(const std::string& action, const std::map<std::string, std::string>& p);
  ActionResult Send(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& type);

  std::string base_;
  std::string token_;
  std::mutex mu_;
  Kind kind_ = Kind::kUnknown;
  base::Error why_;
};

}  // namespace tool
