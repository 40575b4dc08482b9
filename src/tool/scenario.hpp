#pragma once
// A scenario file as data: the steps of one flow against a gateway, each an
// operation, a sandbox action or a wait for a notification, with what it must
// show. Load() reads and checks a whole file before anything is sent, so a
// typo costs nothing but its message (file:line:column: reason).
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tool {

using Millis = std::chrono::milliseconds;

// Where a node starts in its file, counted from 1.
struct Where {
  int line = 0;
  int column = 0;
};

// A text that may hold ${step.field}, ${VARIABLE} or ${NAME:-default}.
struct Text {
  std::string raw;
  Where at;
};

// A field's value: a text, or a list or map of them (the order's
// productDetails), sent as JSON.
struct Value {
  enum class Kind { kText, kList, kMap } kind = Kind::kText;
  Text text;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
};

// One expectation on a field of an answer, a notification or an API object.
struct Match {
  enum class Kind { kEquals, kPattern, kPresent, kAbsent } kind = Kind::kEquals;
  std::string key;  // dotted for nested members ("payer.name")
  Text value;       // kEquals, kPattern
  Where at;
};

struct Expect {
  std::optional<Text> http;              // the HTTP status
  std::optional<std::string> signature;  // good, bad, unsigned, none
  Where signatureAt;
  std::vector<Match> fields;  // "status" is one of them
};

struct Poll {
  Millis every{500};
  Millis within{10000};
};

// How the runner answers the notifications a wait takes: as the console
// does, or with a body and status of the step's own.
struct Reply {
  bool console = true;
  int status = 200;
  Text body;
};

struct Step {
  enum class Kind { kOperation, kSandbox, kWait } kind = Kind::kOperation;
  std::string name;  // how captures name it; defaults to the operation or action
  Where at;
  std::string what;                                   // the operation's name or the sandbox action
  std::vector<std::pair<std::string, Value>> fields;  // fields, or the action's parameters
  Expect expect;
  std::optional<Poll> poll;
  // A wait: the notification's kind ("payment", "refund", "" for either),
  // what selects it, the time limit and the reply.
  std::string notification;
  std::vector<Match> match;
  Millis within{10000};
  Reply reply;
};

struct Scenario {
  std::string file;
  std::string name;                                    // the file's "name", else the file name
  std::vector<std::pair<std::string, Text>> defaults;  // fields for every operation
  std::vector<Step> steps;
  // Runs with no other file at the same time: it sets the sandbox's
  // switches, which apply to whoever comes next.
  bool alone = false;
};

// Reads and checks one file (YAML; JSON is YAML too). The error reads
// "FILE:LINE:COLUMN: reason".
base::Error Load(const std::string& file, Scenario& out);

// "250ms", "2s", "1.5s", "1m".
std::optional<Millis> ParseDuration(const std::string& text);

}  // namespace tool
