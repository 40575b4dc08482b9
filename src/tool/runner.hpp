#pragma once
// quickpay-tool run: scenario files against a gateway, one line per step as
// it runs, a summary, and JUnit XML and JSON reports. Exit status: 0 every
// expectation held, 2 a file is invalid (nothing sent), 3 a step could not
// run, 4 an expectation failed.
#include <map>
#include <string>
#include <vector>

#include "tool/ops.hpp"

namespace tool {

constexpr int kExitPassed = 0;
constexpr int kExitUsage = 1;
constexpr int kExitInvalid = 2;
constexpr int kExitCouldNotRun = 3;
constexpr int kExitFailed = 4;

struct RunOptions {
  std::string apiBase;  // the gateway's origin
  std::string control;  // the sandbox's control API origin
  std::string token;    // its bearer token; never printed
  Keys keys;
  std::string listen = "127.0.0.1:0";
  int jobs = 1;
  std::string junit;  // report files, "" for none
  std::string json;
};

struct StepReport {
  enum class Outcome { kPassed, kFailed, kError, kSkipped } outcome = Outcome::kSkipped;
  std::string name;
  std::string what;  // "bindCard", "sandbox pay", "wait notification"
  std::string message;
  double seconds = 0;
  int attempts = 0;
  int http = 0;
  std::string check;
};

struct ScenarioReport {
  std::string file, name;
  std::string timestamp;  // when it started, ISO 8601 UTC
  double seconds = 0;
  std::vector<StepReport> steps;
};

std::string_view OutcomeName(StepReport::Outcome o);

// Loads every file first (any invalid: kExitInvalid, nothing sent), then runs
// them, jobs at a time; the exit status.
int RunScenarios(const std::vector<std::string>& files, const RunOptions& options);

// The reports (report.cpp).
std::string JunitXml(const std::vector<ScenarioReport>& reports);
std::string ReportJson(const std::vector<ScenarioReport>& reports);

// Card data as the journal masks it: values under sensitive keys, and those
// values wherever else they appear.
class Masker {
 public:
  void Learn(const Fields& fields);
  std::string Apply(std::string text) const;
  std::string Value(const std::string& key, const std::string& value) const;

 private:
  std::map<std::string, std::string> masked_;  // value -> its mask
};

}  // namespace tool
