#include "tool/runner.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "journal/mask.hpp"
#include "tool/control.hpp"
#include "tool/receiver.hpp"
#include "tool/scenario.hpp"
#include "utils/JsonUtils.hpp"
#include "utils/json.hpp"

namespace tool {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = StepReport::Outcome;

// A notification's reply waits this long for the wait step that takes it.
constexpr std::chrono::milliseconds kHold{3000};

std::mutex printMu;

void Print(const std::string& line) {
  std::lock_guard lock(printMu);
  std::cout << line << "\n" << std::flush;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Ms(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Request numbers: local time yyyyMMddHHmmss and six random digits, as the
// console's forms make them, never the same twice in one run.
std::string NewNumber() {
  static std::mutex mu;
  static std::set<std::string> used;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  for (;;) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char head[16];
    std::strftime(head, sizeof head, "%Y%m%d%H%M%S", &tm);
    char tail[8];
    std::snprintf(tail, sizeof tail, "%06llu", static_cast<unsigned long long>(rng() % 1000000));
    std::string n = std::string(head) + tail;
    if (used.insert(n).second) return n;
  }
}

// The console's form defaults, read once per operation.
const Fields& PageDefaults(const OperationInfo& op) {
  static std::mutex mu;
  static std::map<std::string, Fields> cache;
  static bool warned = false;
  std::lock_guard lock(mu);
  auto it = cache.find(op.name);
  if (it != cache.end()) return it->second;
  FormDefaults d = DefaultsOf(op);
  if (d.error && !warned) {
    warned = true;
    std::cerr << "quickpay-tool: the console's form defaults are not used (run from the "
                 "repository root): "
              << d.error.Message() << "\n";
  }
  return cache[op.name] = std::move(d.values);
}

// One scenario's run: what its steps gave, its inbox, its masks.
class Run {
 public:
  Run(const Scenario& s, const RunOptions& o, Receiver& receiver, Control& control)
      : s_(s), o_(o), control_(control) {
    inbox_ = receiver.NewInbox(paymentUrl_, refundUrl_);
  }

  ScenarioReport Go() {
    ScenarioReport r;
    r.file = s_.file;
    r.name = s_.name;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    r.timestamp = stamp;
    Print(s_.name + ": " + s_.file + ", " + std::to_string(s_.steps.size()) + " steps");
    const auto start = Clock::now();
    bool stopped = false;
    inbox_->Expecting(WaitsFrom(0));
    for (std::size_t i = 0; i < s_.steps.size(); ++i) {
      const Step& step = s_.steps[i];
      StepReport sr;
      sr.name = step.name;
      sr.what = step.kind == Step::Kind::kOperation ? step.what
                : step.kind == Step::Kind::kSandbox ? "sandbox " + step.what
                                                    : "wait " + step.what;
      const auto t0 = Clock::now();
      if (stopped) {
        sr.outcome = Outcome::kSkipped;
        sr.message = "an earlier step did not pass";
      } else {
        RunStep(step, sr);
        stopped = sr.outcome != Outcome::kPassed;
      }
      inbox_->Expecting(stopped ? std::vector<std::string>() : WaitsFrom(i + 1));
      sr.seconds = Seconds(Clock::now() - t0);
      sr.message = masks_.Apply(sr.message);
      Line(i, sr, Clock::now() - t0);
      r.steps.push_back(std::move(sr));
    }
    r.seconds = Seconds(Clock::now() - start);
    return r;
  }

 private:
  std::vector<std::string> WaitsFrom(std::size_t first) const {
    std::vector<std::string> kinds;
    for (std::size_t i = first; i < s_.steps.size(); ++i)
      if (s_.steps[i].kind == Step::Kind::kWait) kinds.push_back(s_.steps[i].notification);
    return kinds;
  }

  void Line(std::size_t i, const StepReport& sr, Clock::duration took) {
    static const char* const kWord[] = {"ok  ", "FAIL", "ERR ", "skip"};
    std::string line = s_.name + ": " + kWord[static_cast<int>(sr.outcome)] + " " +
                       std::to_string(i + 1) + "/" + std::to_string(s_.steps.size()) + " " +
                       sr.name + (sr.name == sr.what ? "" : " (" + sr.what + ")");
    if (sr.outcome != Outcome::kSkipped) line += ", " + Ms(took);
    if (sr.attempts > 1) line += ", " + std::to_string(sr.attempts) + " attempts";
    if (!sr.message.empty()) line += ": " + sr.message;
    Print(line);
  }

  // ${step.field}, ${VARIABLE}, ${NAME:-default}; false with why when a
  // step's field is not there.
  bool Expand(const Text& t, std::string& out, std::string& why) const {
    out.clear();
    const std::string& s = t.raw;
    std::size_t from = 0;
    for (std::size_t at = s.find("${"); at != std::string::npos; at = s.find("${", from)) {
      out += s.substr(from, at - from);
      std::size_t end = s.find('}', at);
      std::string inner = s.substr(at + 2, end - at - 2);
      std::optional<std::string> def;
      if (auto d = inner.find(":-"); d != std::string::npos) {
        def = inner.substr(d + 2);
        inner.resize(d);
      }
      std::optional<std::string> got;
      if (auto dot = inner.find('.'); dot != std::string::npos) {
        auto st = steps_.find(inner.substr(0, dot));
        if (st != steps_.end()) {
          auto f = st->second.find(inner.substr(dot + 1));
          if (f != st->second.end()) got = f->second;
        }
      } else if (const char* v = std::getenv(inner.c_str())) {
        got = v;
      }
      if (!got && !def) {
        why = "${" + inner + "}: step " + inner.substr(0, inner.find('.')) + " gave no such field";
        return false;
      }
      out += got ? *got : *def;
      from = end + 1;
    }
    out += s.substr(from);
    return true;
  }

  bool ExpandValue(const Value& v, std::string& out, std::string& why) const {
    if (v.kind == Value::Kind::kText) return Expand(v.text, out, why);
    std::string json;
    if (!AppendJson(v, json, why)) return false;
    out = json;
    return true;
  }

  bool AppendJson(const Value& v, std::string& out, std::string& why) const {
    std::string text;
    switch (v.kind) {
      case Value::Kind::kText:
        if (!Expand(v.text, text, why)) return false;
        utils::json::AppendString(out, text);
        return true;
      case Value::Kind::kList:
        out += "[";
        for (std::size_t i = 0; i < v.items.size(); ++i) {
          if (i) out += ",";
          if (!AppendJson(v.items[i], out, why)) return false;
        }
        out += "]";
        return true;
      case Value::Kind::kMap:
        out += "{";
        for (std::size_t i = 0; i < v.members.size(); ++i) {
          if (i) out += ",";
          utils::json::AppendString(out, v.members[i].first);
          out += ":";
          if (!AppendJson(v.members[i].second, out, why)) return false;
        }
        out += "}";
        return true;
    }
    return true;
  }

  // "" when every match holds; else what the first one that does not saw.
  std::string Check(const std::vector<Match>& matches, const Fields& got) const {
    for (const Match& m : matches) {
      auto it = got.find(m.key);
      std::string want, why;
      if (m.kind == Match::Kind::kEquals || m.kind == Match::Kind::kPattern) {
        if (!Expand(m.value, want, why)) return why;
      }
      switch (m.kind) {
        case Match::Kind::kPresent:
          if (it == got.end() || it->second.empty()) return m.key + " is absent, expected present";
          break;
        case Match::Kind::kAbsent:
          if (it != got.end() && !it->second.empty())
            return m.key + " is " + Quoted(masks_.Value(m.key, it->second)) + ", expected absent";
          break;
        case Match::Kind::kEquals: {
          const std::string have = it == got.end() ? "" : it->second;
          if (have != want)
            return m.key + " is " +
                   (it == got.end() ? std::string("absent") : Quoted(masks_.Value(m.key, have))) +
                   ", expected " + Quoted(masks_.Value(m.key, want));
          break;
        }
        case Match::Kind::kPattern: {
          const std::string have = it == got.end() ? "" : it->second;
          bool ok = false;
          try {
            ok = std::regex_search(have, std::regex(want, std::regex::ECMAScript));
          } catch (const std::regex_error&) {
            return "pattern " + Quoted(want) + " is not a regular expression";
          }
          if (!ok)
            return m.key + " is " + Quoted(masks_.Value(m.key, have)) + ", expected to match " +
                   Quoted(want);
          break;
        }
      }
    }
    return {};
  }

  // The step's expectations on what came back; "" when they hold.
  std::string Expected(const Step& step, int http, const std::string& check, const Fields& got,
                       bool sandbox) const {
    if (step.expect.http) {
      std::string want, why;
      if (!Expand(*step.expect.http, want, why)) return why;
      if (std::to_string(http) != want)
        return "HTTP status is " + std::to_string(http) + ", expected " + want;
    } else if (sandbox && (http < 200 || http > 299)) {
      auto e = got.find("error");
      return "the sandbox refused: HTTP " + std::to_string(http) +
             (e == got.end() ? "" : " " + Quoted(e->second));
    }
    if (!sandbox) {
      const std::string want = step.expect.signature.value_or("good");
      if (check != want) return "signature check is " + check + ", expected " + want;
    }
    return Check(step.expect.fields, got);
  }

  // The step again until its expectations hold, when it polls.
  template <class Once>
  void Repeat(const Step& step, StepReport& sr, Once once) {
    const auto deadline = Clock::now() + (step.poll ? step.poll->within : Millis(0));
    for (;;) {
      ++sr.attempts;
      once();
      if (sr.outcome != Outcome::kFailed || !step.poll) return;
      if (Clock::now() + step.poll->every > deadline) {
        sr.message += " (still after " + std::to_string(sr.attempts) + " attempts within " +
                      Ms(step.poll->within) + ")";
        return;
      }
      std::this_thread::sleep_for(step.poll->every);
    }
  }

  void RunStep(const Step& step, StepReport& sr) {
    switch (step.kind) {
      case Step::Kind::kOperation:
        return Repeat(step, sr, [&] { Operation(step, sr); });
      case Step::Kind::kSandbox:
        return Repeat(step, sr, [&] { Sandbox(step, sr); });
      case Step::Kind::kWait:
        return Wait(step, sr);
    }
  }

  // The fields sent: the console's form defaults, the scenario's, the
  // step's; a new request number and the runner's own notification address
  // unless given.
  bool Form(const Step& step, const OperationInfo& op, std::map<std::string, std::string>& form,
            std::string& why) {
    for (const auto& [k, v] : PageDefaults(op)) form[k] = v;
    bool givenNumber = false, givenUrl = false;
    for (const auto& [k, t] : s_.defaults) {
      if (std::find(op.formKeys.begin(), op.formKeys.end(), k) == op.formKeys.end()) continue;
      if (!Expand(t, form[k], why)) return false;
      givenNumber = givenNumber || k == "requestId";
      givenUrl = givenUrl || k == "notifyUrl";
    }
    for (const auto& [k, v] : step.fields) {
      if (!ExpandValue(v, form[k], why)) return false;
      givenNumber = givenNumber || k == "requestId";
      givenUrl = givenUrl || k == "notifyUrl";
    }
    if (op.newNumber && !givenNumber) form["requestId"] = NewNumber();
    if (!givenUrl &&
        std::find(op.formKeys.begin(), op.formKeys.end(), "notifyUrl") != op.formKeys.end())
      form["notifyUrl"] = op.name == "refund" ? refundUrl_ : paymentUrl_;
    return true;
  }

  void Operation(const Step& step, StepReport& sr) {
    const OperationInfo* op = FindOperation(step.what);
    std::map<std::string, std::string> form;
    std::string why;
    if (!Form(step, *op, form, why)) {
      sr.outcome = Outcome::kFailed;
      sr.message = why;
      return;
    }
    Fields sent(form.begin(), form.end());
    masks_.Learn(sent);
    CallResult c = CallOperation(*op, o_.apiBase, form, o_.keys);
    masks_.Learn(c.request);
    masks_.Learn(c.answer);
    if (c.error) {
      sr.outcome = Outcome::kError;
      sr.message = c.error.Message();
      return;
    }
    sr.http = c.http;
    sr.check = c.check;
    Fields got = c.request;
    for (const auto& [k, v] : c.answer) got[k] = v;
    got["http"] = std::to_string(c.http);
    steps_[step.name] = got;
    std::string failed = Expected(step, c.http, c.check, c.answer, false);
    const std::string status = c.answer.count("status") ? c.answer.at("status") : "";
    if (!failed.empty()) {
      sr.outcome = Outcome::kFailed;
      sr.message = failed;
      if (!c.openError.empty()) sr.message += " (" + c.openError + ")";
      auto e = c.answer.find("errorMsg");
      if (e != c.answer.end() && !e->second.empty())
        sr.message += "; errorMsg " + Quoted(e->second);
    } else {
      sr.outcome = Outcome::kPassed;
      sr.message = status.empty() ? "HTTP " + std::to_string(c.http) + ", " + c.check
                                  : status + ", signature " + c.check;
    }
  }

  void Sandbox(const Step& step, StepReport& sr) {
    std::map<std::string, std::string> params;
    std::string fieldsJson, why;
    for (const auto& [k, v] : step.fields) {
      bool ok = k == "fields" ? ExpandValue(v, fieldsJson, why) : ExpandValue(v, params[k], why);
      if (!ok) {
        sr.outcome = Outcome::kFailed;
        sr.message = why;
        return;
      }
    }
    if (step.what == "notify" && !params.count("url"))
      params["url"] = params["kind"] == "refund" ? refundUrl_ : paymentUrl_;
    ActionResult a = control_.Act(step.what, params, fieldsJson);
    if (a.error) {
      sr.outcome = Outcome::kError;
      sr.message = a.error.Message();
      return;
    }
    masks_.Learn(a.fields);
    sr.http = a.http;
    Fields got = a.fields;
    got["http"] = std::to_string(a.http);
    steps_[step.name] = got;
    std::string failed = Expected(step, a.http, "", a.fields, true);
    sr.outcome = failed.empty() ? Outcome::kPassed : Outcome::kFailed;
    sr.message = failed.empty() ? "HTTP " + std::to_string(a.http) : failed;
  }

  void Wait(const Step& step, StepReport& sr) {
    sr.attempts = 1;
    std::vector<Match> match = step.match;
    ReplyWith reply;
    reply.console = step.reply.console;
    reply.status = step.reply.status;
    std::string why;
    if (!step.reply.console && !Expand(step.reply.body, reply.body, why)) {
      sr.outcome = Outcome::kFailed;
      sr.message = why;
      return;
    }
    auto pick = [&](const Notification& n) {
      return (step.notification.empty() || n.kind == step.notification) &&
             Check(match, n.fields).empty();
    };
    std::optional<Notification> n = inbox_->Take(pick, Clock::now() + step.within, reply);
    if (!n) {
      sr.outcome = Outcome::kFailed;
      sr.message = "no " + (step.notification.empty() ? std::string() : step.notification + " ") +
                   "notification" + (match.empty() ? "" : " that matches") + " within " +
                   Ms(step.within) + " (" + std::to_string(inbox_->Count()) +
                   " arrived for this scenario)";
      return;
    }
    masks_.Learn(n->fields);
    sr.http = n->http;
    sr.check = n->check;
    Fields got = n->fields;
    got["http"] = std::to_string(n->http);
    steps_[step.name] = got;
    std::string failed = Expected(step, n->http, n->check, n->fields, false);
    const std::string status = n->fields.count("status") ? n->fields.at("status") : "";
    sr.outcome = failed.empty() ? Outcome::kPassed : Outcome::kFailed;
    sr.message = failed.empty() ? n->kind + " " + status + ", signature " + n->check +
                                      ", answered " + std::to_string(n->http) + " " +
                                      Quoted(n->reply.substr(0, n->reply.find('\n')))
                                : failed;
  }

  const Scenario& s_;
  const RunOptions& o_;
  Control& control_;
  std::shared_ptr<Inbox> inbox_;
  std::string paymentUrl_, refundUrl_;
  std::map<std::string, Fields> steps_;
  Masker masks_;
};

}  // namespace

std::string_view OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kPassed:
      return "passed";
    case Outcome::kFailed:
      return "failed";
    case Outcome::kError:
      return "error";
    case Outcome::kSkipped:
      return "skipped";
  }
  return "";
}

void Masker::Learn(const Fields& fields) {
  for (const auto& [k, v] : fields) {
    const std::string last = k.substr(k.rfind('.') == std::string::npos ? 0 : k.rfind('.') + 1);
    journal::Sensitive kind = journal::Classify(last);
    if (kind != journal::Sensitive::kNone && !v.empty()) masked_[v] = journal::MaskValue(kind, v);
  }
}

std::string Masker::Value(const std::string& key, const std::string& value) const {
  const std::string last = key.substr(key.rfind('.') == std::string::npos ? 0 : key.rfind('.') + 1);
  journal::Sensitive kind = journal::Classify(last);
  if (kind != journal::Sensitive::kNone) return journal::MaskValue(kind, value);
  return Apply(value);
}

std::string Masker::Apply(std::string text) const {
  // Longer values first, so that a number inside another is not half-masked.
  std::vector<std::pair<std::string, std::string>> byLength(masked_.begin(), masked_.end());
  std::sort(byLength.begin(), byLength.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [value, mask] : byLength) {
    if (value.size() < 3) continue;  // a short secret would mask every digit run
    for (std::size_t at = text.find(value); at != std::string::npos;
         at = text.find(value, at + mask.size()))
      text.replace(at, value.size(), mask);
  }
  return text;
}

int RunScenarios(const std::vector<std::string>& files, const RunOptions& options) {
  std::vector<Scenario> scenarios(files.size());
  bool invalid = false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (base::Error err = Load(files[i], scenarios[i])) {
      std::cerr << err.Message() << "\n";
      invalid = true;
    }
  }
  if (invalid) {
    std::cerr << "quickpay-tool run: nothing was sent\n";
    return kExitInvalid;
  }

  Receiver receiver(options.keys, kHold);
  if (base::Error err = receiver.Start(options.listen)) {
    std::cerr << "quickpay-tool run: cannot listen on " << options.listen << ": " << err.Message()
              << "\n";
    return kExitCouldNotRun;
  }
  Control control(options.control, options.token);

  const auto start = Clock::now();
  std::vector<ScenarioReport> reports(scenarios.size());
  // The files that may share the gateway, jobs at a time; then, one by one,
  // those that must have it alone.
  std::vector<std::size_t> shared, alone;
  for (std::size_t i = 0; i < scenarios.size(); ++i)
    (scenarios[i].alone ? alone : shared).push_back(i);
  auto one = [&](std::size_t i) {
    Run run(scenarios[i], options, receiver, control);
    reports[i] = run.Go();
  };
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  const int jobs = std::max(1, std::min<int>(options.jobs, static_cast<int>(shared.size())));
  for (int j = 0; j < jobs; ++j)
    pool.emplace_back([&] {
      for (std::size_t k = next++; k < shared.size(); k = next++) one(shared[k]);
    });
  for (auto& t : pool) t.join();
  for (std::size_t i : alone) one(i);

  int counts[4] = {0, 0, 0, 0};
  int failedScenarios = 0;
  for (const ScenarioReport& r : reports) {
    bool ok = true;
    for (const StepReport& s : r.steps) {
      ++counts[static_cast<int>(s.outcome)];
      ok = ok && s.outcome == Outcome::kPassed;
    }
    failedScenarios += ok ? 0 : 1;
  }
  const int steps = counts[0] + counts[1] + counts[2] + counts[3];
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.1f s", Seconds(Clock::now() - start));
  Print(std::to_string(reports.size()) + (reports.size() == 1 ? " scenario (" : " scenarios (") +
        std::to_string(reports.size() - failedScenarios) + " passed), " + std::to_string(steps) +
        " steps: " + std::to_string(counts[0]) + " passed, " + std::to_string(counts[1]) +
        " failed, " + std::to_string(counts[2]) + " could not run, " + std::to_string(counts[3]) +
        " skipped; " + secs);
  for (const ScenarioReport& r : reports)
    for (const StepReport& s : r.steps)
      if (s.outcome == Outcome::kFailed || s.outcome == Outcome::kError)
        Print("  " + std::string(s.outcome == Outcome::kFailed ? "failed" : "could not run") +
              ": " + r.name + " / " + s.name + ": " + s.message);

  auto write = [](const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) std::cerr << "quickpay-tool run: cannot write " << path << "\n";
    return static_cast<bool>(out);
  };
  bool wrote = true;
  if (!options.junit.empty()) wrote = write(options.junit, JunitXml(reports)) && wrote;
  if (!options.json.empty()) wrote = write(options.json, ReportJson(reports)) && wrote;

  if (counts[2] > 0 || !wrote) return kExitCouldNotRun;
  if (counts[1] > 0) return kExitFailed;
  return kExitPassed;
}

}  // namespace tool
