// The run's reports: JUnit XML as CI systems read it (testsuites, a
// testsuite per scenario file, a testcase per step with its failure, error
// or skipped element) and the same as JSON.
#include <cstdio>

#include "tool/runner.hpp"
#include "utils/json.hpp"

namespace tool {
namespace {

using Outcome = StepReport::Outcome;

// XML 1.0 text: the five escapes, and no control character but tab and
// line ends (they are not allowed even as references).
std::string Xml(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
          out += '?';
        else
          out += c;
    }
  }
  return out;
}

std::string Secs(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", s);
  return b;
}

struct Tally {
  int tests = 0, failures = 0, errors = 0, skipped = 0;
  double seconds = 0;
  void Add(const StepReport& s) {
    ++tests;
    failures += s.outcome == Outcome::kFailed;
    errors += s.outcome == Outcome::kError;
    skipped += s.outcome == Outcome::kSkipped;
  }
  std::string Attributes() const {
    return " tests=\"" + std::to_string(tests) + "\" failures=\"" + std::to_string(failures) +
           "\" errors=\"" + std::to_string(errors) + "\" skipped=\"" + std::to_string(skipped) +
           "\" time=\"" + Secs(seconds) + "\"";
  }
};

}  // namespace

std::string JunitXml(const std::vector<ScenarioReport>& reports) {
  Tally all;
  std::string suites;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const ScenarioReport& r = reports[i];
    Tally t;
    t.seconds = r.seconds;
    std::string cases;
    for (std::size_t j = 0; j < r.steps.size(); ++j) {
      const StepReport& s = r.steps[j];
      t.Add(s);
      all.Add(s);
      cases += "    <testcase name=\"" +
               Xml(std::to_string(j + 1) + " " + s.name + " (" + s.what + ")") + "\" classname=\"" +
               Xml(r.name) + "\" time=\"" + Secs(s.seconds) + "\"";
      switch (s.outcome) {
        case Outcome::kPassed:
          cases += "/>\n";
          break;
        case Outcome::kFailed:
          cases += ">\n      <failure message=\"" + Xml(s.message) + "\" type=\"expectation\">" +
                   Xml(s.message) + "</failure>\n    </testcase>\n";
          break;
        case Outcome::kError:
          cases += ">\n      <error message=\"" + Xml(s.message) + "\" type=\"could not run\">" +
                   Xml(s.message) + "</error>\n    </testcase>\n";
          break;
        case Outcome::kSkipped:
          cases += ">\n      <skipped message=\"" + Xml(s.message) + "\"/>\n    </testcase>\n";
          break;
      }
    }
    all.seconds += r.seconds;
    suites += "  <testsuite name=\"" + Xml(r.name) + "\"" + t.Attributes() + " timestamp=\"" +
              Xml(r.timestamp) + "\" hostname=\"localhost\" id=\"" + std::to_string(i) +
              "\" file=\"" + Xml(r.file) + "\">\n" + cases + "  </testsuite>\n";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"quickpay-tool run\"" +
         all.Attributes() + ">\n" + suites + "</testsuites>\n";
}

std::string ReportJson(const std::vector<ScenarioReport>& reports) {
  using utils::json::AppendString;
  std::string out = "{\"scenarios\":[";
  Tally all;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const ScenarioReport& r = reports[i];
    if (i) out += ",";
    out += "{\"file\":";
    AppendString(out, r.file);
    out += ",\"name\":";
    AppendString(out, r.name);
    out += ",\"started\":";
    AppendString(out, r.timestamp + "Z");
    out += ",\"seconds\":" + Secs(r.seconds) + ",\"steps\":[";
    bool passed = true;
    for (std::size_t j = 0; j < r.steps.size(); ++j) {
      const StepReport& s = r.steps[j];
      all.Add(s);
      passed = passed && s.outcome == Outcome::kPassed;
      if (j) out += ",";
      out += "{\"name\":";
      AppendString(out, s.name);
      out += ",\"what\":";
      AppendString(out, s.what);
      out += ",\"outcome\":";
      AppendString(out, OutcomeName(s.outcome));
      out += ",\"message\":";
      AppendString(out, s.message);
      out += ",\"seconds\":" + Secs(s.seconds) + ",\"attempts\":" + std::to_string(s.attempts) +
             ",\"http\":" + std::to_string(s.http) + ",\"signature\":";
      AppendString(out, s.check);
      out += "}";
    }
    out += std::string("],\"passed\":") + (passed ? "true" : "false") + "}";
  }
  out += "],\"summary\":{\"steps\":" + std::to_string(all.tests) +
         ",\"failed\":" + std::to_string(all.failures) +
         ",\"errors\":" + std::to_string(all.errors) +
         ",\"skipped\":" + std::to_string(all.skipped) + "}}\n";
  return out;
}

}  // namespace tool
