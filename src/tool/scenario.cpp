#include "tool/scenario.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include "base/file.hpp"
#include "tool/control.hpp"
#include "tool/ops.hpp"

namespace tool {
namespace {

constexpr std::size_t kMaxFile = std::size_t{1} << 20;

// The first problem found, with where it is; nothing after it is read.
struct Problem {
  Where at;
  std::string why;
};

Where At(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  return {m.line + 1, m.column + 1};
}

std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

bool In(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// What a capture may name: the steps so far, by name, with the keys each has
// ("" for a step whose keys are not known before it runs: a sandbox action).
struct Known {
  std::vector<std::pair<std::string, std::vector<std::string>>> steps;
  bool open(const std::vector<std::string>& keys) const {
    return keys.size() == 1 && keys[0] == "*";
  }
};

class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  std::optional<Problem> problem;

  void Fail(Where at, std::string why) {
    if (!problem) problem = Problem{at, std::move(why)};
  }

  // Each key of a map once, every one of them known.
  bool Keys(const YAML::Node& map, const std::vector<std::string>& allowed, const char* what) {
    if (!map.IsMap()) {
      Fail(At(map), std::string(what) + " must be a map");
      return false;
    }
    std::set<std::string> seen;
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (!it->first.IsScalar()) {
        Fail(At(it->first), std::string("a key of ") + what + " must be a text");
        return false;
      }
      const std::string key = it->first.Scalar();
      if (!seen.insert(key).second) {
        Fail(At(it->first), "\"" + key + "\" given twice in " + what);
        return false;
      }
      if (!allowed.empty() && !In(allowed, key)) {
        Fail(At(it->first),
             "unknown key \"" + key + "\" in " + what + " (known: " + Join(allowed) + ")");
        return false;
      }
    }
    return true;
  }

  // A scalar: its text, its captures checked.
  bool Scalar(const YAML::Node& n, const std::string& what, Text& out) {
    if (!n.IsScalar()) {
      Fail(At(n), what + " must be a text, not a " +
                      (n.IsMap()        ? "map"
                       : n.IsSequence() ? "list"
                                        : "null"));
      return false;
    }
    out.raw = n.Scalar();
    out.at = At(n);
    return Captures(out);
  }

  bool Duration(const YAML::Node& n, const std::string& what, Millis& out) {
    Text t;
    if (!Scalar(n, what, t)) return false;
    auto d = ParseDuration(t.raw);
    if (!d) {
      Fail(t.at, what + " \"" + t.raw + "\" is not a duration (such as 500ms, 2s, 1.5s, 1m)");
      return false;
    }
    out = *d;
    return true;
  }

  bool AnyValue(const YAML::Node& n, const std::string& what, Value& out) {
    if (n.IsSequence()) {
      out.kind = Value::Kind::kList;
      for (const auto& item : n) {
        out.items.emplace_back();
        if (!AnyValue(item, what, out.items.back())) return false;
      }
      return true;
    }
    if (n.IsMap()) {
      out.kind = Value::Kind::kMap;
      if (!Keys(n, {}, what.c_str())) return false;
      for (auto it = n.begin(); it != n.end(); ++it) {
        out.members.emplace_back(it->first.Scalar(), Value{});
        if (!AnyValue(it->second, what + "." + it->first.Scalar(), out.members.back().second))
          return false;
      }
      return true;
    }
    if (n.IsNull()) {  // "key:" with nothing: the empty text
      out.text.at = At(n);
      return true;
    }
    return Scalar(n, what, out.text);
  }

  // One expectation on a field: a text (equality) or {equals|pattern|present|absent}.
  bool OneMatch(const std::string& key, const YAML::Node& n, Where keyAt,
                const std::vector<std::string>* keys, Match& m) {
    m.key = key;
    m.at = keyAt;
    if (keys && !keys->empty() && !In(*keys, key.substr(0, key.find('.')))) {
      Fail(keyAt, "unknown field \"" + key + "\" (this step's record has " + Join(*keys) + ")");
      return false;
    }
    if (!n.IsMap()) {
      if (n.IsNull()) {
        m.value.at = At(n);
        return true;
      }
      return Scalar(n, "field " + key, m.value);
    }
    if (!Keys(n, {"equals", "pattern", "present", "absent"}, ("the expectation on " + key).c_str()))
      return false;
    if (n.size() != 1) {
      Fail(At(n), "the expectation on " + key + " takes one of equals, pattern, present, absent");
      return false;
    }
    auto it = n.begin();
    const std::string how = it->first.Scalar();
    if (how == "equals") return Scalar(it->second, key + ".equals", m.value);
    if (how == "pattern") {
      m.kind = Match::Kind::kPattern;
      if (!Scalar(it->second, key + ".pattern", m.value)) return false;
      try {
        std::regex re(m.value.raw, std::regex::ECMAScript);
      } catch (const std::regex_error& e) {
        Fail(m.value.at,
             "pattern \"" + m.value.raw + "\" is not a regular expression: " + e.what());
        return false;
      }
      return true;
    }
    Text flag;
    if (!Scalar(it->second, key + "." + how, flag)) return false;
    if (flag.raw != "true" && flag.raw != "false") {
      Fail(flag.at, key + "." + how + " must be true or false");
      return false;
    }
    const bool present = (how == "present") == (flag.raw == "true");
    m.kind = present ? Match::Kind::kPresent : Match::Kind::kAbsent;
    return true;
  }

  bool Matches(const YAML::Node& n, const char* what, const std::vector<std::string>* keys,
               std::vector<Match>& out) {
    if (!Keys(n, {}, what)) return false;
    for (auto it = n.begin(); it != n.end(); ++it) {
      out.emplace_back();
      if (!OneMatch(it->first.Scalar(), it->second, At(it->first), keys, out.back())) return false;
    }
    return true;
  }

  bool ReadExpect(const YAML::Node& n, const std::vector<std::string>* keys, Expect& e) {
    if (!Keys(n, {"status", "http", "signature", "fields"}, "expect")) return false;
    if (n["http"]) {
      e.http.emplace();
      if (!Scalar(n["http"], "expect.http", *e.http)) return false;
    }
    if (n["signature"]) {
      Text t;
      if (!Scalar(n["signature"], "expect.signature", t)) return false;
      if (t.raw != "good" && t.raw != "bad" && t.raw != "unsigned" && t.raw != "none") {
        Fail(t.at, "expect.signature \"" + t.raw + "\" is none of good, bad, unsigned, none");
        return false;
      }
      e.signature = t.raw;
      e.signatureAt = t.at;
    }
    if (n["status"]) {
      e.fields.emplace_back();
      if (!OneMatch("status", n["status"], At(n["status"]), nullptr, e.fields.back())) return false;
    }
    if (n["fields"] && !Matches(n["fields"], "expect.fields", keys, e.fields)) return false;
    return true;
  }

  bool ReadStep(const YAML::Node& n, Step& s) {
    s.at = At(n);
    if (!n.IsMap()) {
      Fail(At(n), "a step must be a map");
      return false;
    }
    const int kinds = (n["op"] ? 1 : 0) + (n["sandbox"] ? 1 : 0) + (n["wait"] ? 1 : 0);
    if (kinds != 1) {
      Fail(At(n), kinds == 0 ? "unknown step: it needs one of op, sandbox, wait"
                             : "a step is one of op, sandbox, wait, not several");
      return false;
    }
    std::vector<std::string> keys;  // what captures of this step may name
    std::vector<std::string> expectKeys;
    Text what;
    if (n["op"]) {
      if (!Keys(n, {"name", "op", "fields", "expect", "poll"}, "an operation step")) return false;
      if (!Scalar(n["op"], "op", what)) return false;
      const OperationInfo* op = FindOperation(what.raw);
      if (!op) {
        std::vector<std::string> names;
        for (const OperationInfo& o : OperationsInfo()) names.push_back(o.name);
        Fail(what.at, "unknown operation \"" + what.raw + "\" (known: " + Join(names) + ")");
        return false;
      }
      s.kind = Step::Kind::kOperation;
      if (n["fields"]) {
        if (!Keys(n["fields"], op->formKeys, ("the fields of " + op->name).c_str())) return false;
        for (auto it = n["fields"].begin(); it != n["fields"].end(); ++it) {
          s.fields.emplace_back(it->first.Scalar(), Value{});
          if (!AnyValue(it->second, it->first.Scalar(), s.fields.back().second)) return false;
        }
      }
      keys = op->answerKeys;
      for (const std::string& k : op->requestKeys)
        if (!In(keys, k)) keys.push_back(k);
      expectKeys = op->answerKeys;
    } else if (n["sandbox"]) {
      if (!Scalar(n["sandbox"], "sandbox", what)) return false;
      const ActionInfo* a = FindAction(what.raw);
      if (!a) {
        std::vector<std::string> names;
        for (const ActionInfo& x : Actions()) names.push_back(x.name);
        Fail(what.at, "unknown sandbox action \"" + what.raw + "\" (known: " + Join(names) + ")");
        return false;
      }
      std::vector<std::string> allowed = {"name", "sandbox", "expect", "poll"};
      for (const std::string& p : a->params) allowed.push_back(p);
      if (!Keys(n, allowed, ("the sandbox action " + a->name).c_str())) return false;
      s.kind = Step::Kind::kSandbox;
      for (const std::string& req : a->required) {
        bool any = false;
        for (std::size_t at = 0, next; at <= req.size(); at = next + 1) {
          next = std::min(req.find('|', at), req.size());
          any = any || n[req.substr(at, next - at)];
        }
        if (!any) {
          Fail(what.at, "the sandbox action " + a->name + " needs " + req);
          return false;
        }
      }
      for (const std::string& p : a->params) {
        if (!n[p]) continue;
        s.fields.emplace_back(p, Value{});
        if (!AnyValue(n[p], p, s.fields.back().second)) return false;
      }
      keys = {"*"};
    } else {
      if (!Keys(n, {"name", "wait", "kind", "match", "within", "reply", "expect"}, "a wait step"))
        return false;
      if (!Scalar(n["wait"], "wait", what)) return false;
      if (what.raw != "notification") {
        Fail(what.at, "unknown wait \"" + what.raw + "\" (known: notification)");
        return false;
      }
      s.kind = Step::Kind::kWait;
      if (n["kind"]) {
        Text k;
        if (!Scalar(n["kind"], "kind", k)) return false;
        if (k.raw != "payment" && k.raw != "refund") {
          Fail(k.at, "kind \"" + k.raw + "\" is neither payment nor refund");
          return false;
        }
        s.notification = k.raw;
      }
      keys = NotificationKeys(s.notification);
      expectKeys = keys;
      if (n["match"] && !Matches(n["match"], "match", &keys, s.match)) return false;
      if (n["within"] && !Duration(n["within"], "within", s.within)) return false;
      if (n["reply"] && !ReadReply(n["reply"], s.reply)) return false;
    }
    s.what = what.raw;
    s.name = what.raw;
    if (n["name"]) {
      Text name;
      if (!Scalar(n["name"], "name", name)) return false;
      if (!std::regex_match(name.raw, std::regex("[A-Za-z_][A-Za-z0-9_-]*"))) {
        Fail(name.at, "step name \"" + name.raw +
                          "\" must be letters, digits, _ and - (it is named in ${name.field})");
        return false;
      }
      s.name = name.raw;
    }
    if (n["expect"] &&
        !ReadExpect(n["expect"], expectKeys.empty() ? nullptr : &expectKeys, s.expect))
      return false;
    if (n["poll"]) {
      if (!Keys(n["poll"], {"every", "within"}, "poll")) return false;
      s.poll.emplace();
      if (n["poll"]["every"] && !Duration(n["poll"]["every"], "poll.every", s.poll->every))
        return false;
      if (n["poll"]["within"] && !Duration(n["poll"]["within"], "poll.within", s.poll->within))
        return false;
    }
    if (s.kind == Step::Kind::kWait) keys.push_back("http");
    if (s.kind == Step::Kind::kOperation) keys.push_back("http");
    known_.steps.emplace_back(s.name, keys);
    return true;
  }

  bool ReadReply(const YAML::Node& n, Reply& r) {
    if (n.IsScalar()) {
      if (n.Scalar() == "console") return true;
      r.console = false;
      return Scalar(n, "reply", r.body);
    }
    if (!Keys(n, {"status", "body"}, "reply")) return false;
    r.console = false;
    if (n["body"] && !Scalar(n["body"], "reply.body", r.body)) return false;
    if (n["status"]) {
      Text t;
      if (!Scalar(n["status"], "reply.status", t)) return false;
      if (!std::regex_match(t.raw, std::regex("[1-5][0-9][0-9]"))) {
        Fail(t.at, "reply.status \"" + t.raw + "\" is not an HTTP status");
        return false;
      }
      r.status = std::stoi(t.raw);
    }
    return true;
  }

  // Every ${...} in t names something: an earlier step and one of its
  // fields, or an environment variable that is set or has a default.
  bool Captures(const Text& t) {
    const std::string& s = t.raw;
    for (std::size_t at = s.find("${"); at != std::string::npos; at = s.find("${", at + 2)) {
      std::size_t end = s.find('}', at);
      if (end == std::string::npos) {
        Fail(t.at, "\"${\" without its \"}\" in \"" + s + "\"");
        return false;
      }
      std::string inner = s.substr(at + 2, end - at - 2);
      const bool hasDefault = inner.find(":-") != std::string::npos;
      std::string name = inner.substr(0, inner.find(":-"));
      auto dot = name.find('.');
      if (dot == std::string::npos) {
        if (!std::regex_match(name, std::regex("[A-Za-z_][A-Za-z0-9_]*"))) {
          Fail(t.at, "\"${" + inner + "}\" names nothing: use ${step.field} or ${VARIABLE}");
          return false;
        }
        if (!hasDefault && !std::getenv(name.c_str())) {
          Fail(t.at,
               "environment variable " + name + " is not set (a default: ${" + name + ":-value})");
          return false;
        }
        continue;
      }
      const std::string step = name.substr(0, dot), field = name.substr(dot + 1);
      const std::vector<std::string>* keys = nullptr;
      for (const auto& [n, k] : known_.steps)
        if (n == step) keys = &k;
      if (!keys) {
        Fail(t.at, "\"${" + inner + "}\" names nothing: no step \"" + step + "\" before this one");
        return false;
      }
      if (!known_.open(*keys) && !In(*keys, field.substr(0, field.find('.')))) {
        Fail(t.at, "\"${" + inner + "}\" names nothing: step " + step + " has no field \"" + field +
                       "\" (it has " + Join(*keys) + ")");
        return false;
      }
    }
    return true;
  }

  bool ReadFile(const YAML::Node& root, Scenario& out) {
    if (!root.IsMap()) {
      Fail(At(root), "a scenario is a map with steps (and optionally name, defaults)");
      return false;
    }
    if (!Keys(root, {"name", "alone", "defaults", "steps"}, "the scenario")) return false;
    if (root["alone"]) {
      Text t;
      if (!Scalar(root["alone"], "alone", t)) return false;
      if (t.raw != "true" && t.raw != "false") {
        Fail(t.at, "alone must be true or false");
        return false;
      }
      out.alone = t.raw == "true";
    }
    if (root["name"]) {
      Text t;
      if (!Scalar(root["name"], "name", t)) return false;
      out.name = t.raw;
    }
    if (root["defaults"]) {
      std::vector<std::string> all;
      for (const OperationInfo& o : OperationsInfo())
        for (const std::string& k : o.formKeys)
          if (!In(all, k)) all.push_back(k);
      if (!Keys(root["defaults"], all, "defaults")) return false;
      for (auto it = root["defaults"].begin(); it != root["defaults"].end(); ++it) {
        out.defaults.emplace_back(it->first.Scalar(), Text{});
        if (!Scalar(it->second, it->first.Scalar(), out.defaults.back().second)) return false;
      }
    }
    const YAML::Node steps = root["steps"];
    if (!steps || !steps.IsSequence() || steps.size() == 0) {
      Fail(steps ? At(steps) : At(root), "the scenario needs steps: a list of at least one step");
      return false;
    }
    for (const auto& n : steps) {
      out.steps.emplace_back();
      if (!ReadStep(n, out.steps.back())) return false;
    }
    return true;
  }

 private:
  std::string file_;
  Known known_;
};

}  // namespace

std::optional<Millis> ParseDuration(const std::string& text) {
  static const std::regex re("([0-9]+(?:\\.[0-9]+)?)(ms|s|m)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  const double n = std::strtod(m[1].str().c_str(), nullptr);
  const double scale = m[2] == "ms" ? 1 : m[2] == "s" ? 1000 : 60000;
  if (n * scale > 24.0 * 3600 * 1000) return std::nullopt;  // a day is past any test's patience
  return Millis(static_cast<long long>(n * scale));
}

base::Error Load(const std::string& file, Scenario& out) {
  out = Scenario{};
  out.file = file;
  out.name = std::filesystem::path(file).stem().string();
  auto [text, err] = base::ReadWholeFile(file, kMaxFile, base::FileKind::kRegular);
  if (err) return base::Error(file + ": " + err.Message());
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return base::Error(file + ":" + std::to_string(e.mark.line + 1) + ":" +
                       std::to_string(e.mark.column + 1) + ": not valid YAML: " + e.msg);
  }
  Reader r(file);
  try {
    r.ReadFile(root, out);
  } catch (const YAML::Exception& e) {
    r.Fail({e.mark.line + 1, e.mark.column + 1}, e.msg);
  }
  if (r.problem)
    return base::Error(file + ":" + std::to_string(r.problem->at.line) + ":" +
                       std::to_string(r.problem->at.column) + ": " + r.problem->why);
  return {};
}

}  // namespace tool
