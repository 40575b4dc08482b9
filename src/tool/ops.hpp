#pragma once
// The ten operations as the runner sends them: named as the console's routes
// ("bindCard", "order", ...), filled from fields named as the console's form
// fields, each left-out field taking the value the console's form starts
// with, then sealed, sent and opened with the toolkit as the console does.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "utils/json.hpp"

namespace tool {

// Flattened members of a JSON object: nested keys joined by ".", array
// elements by their index; texts as they are, numbers and booleans as JSON
// writes them; null members left out.
using Fields = std::map<std::string, std::string>;
void Flatten(const utils::json::Value& v, const std::string& prefix, Fields& out);
// Parses text and flattens it; false when it is not a JSON object.
bool FlattenText(std::string_view text, Fields& out);

struct OperationInfo {
  std::string name;                     // the console's route without its "/"
  std::string path;                     // the gateway's path
  std::vector<std::string> formKeys;    // what a step may fill
  std::vector<std::string> answerKeys;  // what its answer holds (flattened keys start with one)
  std::vector<std::string> requestKeys;
  // The request carries a number of its own the merchant must not use twice
  // (order and refund): generated when the step gives none.
  bool newNumber = false;
};
const std::vector<OperationInfo>& OperationsInfo();
const OperationInfo* FindOperation(std::string_view name);

// The keys of a notification's record: "payment", "refund", "" for both.
std::vector<std::string> NotificationKeys(std::string_view kind);

// The console's form defaults of an operation: the value attributes of its
// page's inputs (read relative to the working directory, as the console
// reads its pages); a page that cannot be read gives none and its error.
struct FormDefaults {
  Fields values;
  base::Error error;
};
FormDefaults DefaultsOf(const OperationInfo& op);

struct Keys {
  std::string keyStore;     // own PKCS#12: signs, unwraps answers
  std::string password;     // never printed
  std::string certificate;  // the peer's DER certificate
};

struct CallResult {
  base::Error error;  // the step could not run: nothing sent or no answer
  int http = 0;
  std::string check;        // "good", "bad", "unsigned", "none"
  std::string openError;    // why the answer could not be opened, if it could not
  std::string requestJson;  // the record sent, hmac included
  std::string answerText;   // the decrypted answer
  Fields request;           // the record sent, flattened
  Fields answer;            // the answer record, flattened
  long long micros = 0;
};

// form: form key -> value; keys not given are sent empty, as an empty input.
CallResult CallOperation(const OperationInfo& op, const std::string& apiBase,
                         const std::map<std::string, std::string>& form, const Keys& keys);

}  // namespace tool
