/*
 * Carries out sandbox actions over HTTP, through the sandbox's JSON control API or, where that is
 * missing, through its dashboard's forms. Act asks Probe which of the two the target offers; the
 * verdict is kept under a mutex, so later actions skip the question. Api or Dashboard then turns
 * the parameters into a request, and Send performs it and flattens the answer into fields. An HTTP
 * status such as 404 stays in http for the caller to judge, while error means no answer, a refused
 * target or an action the dashboard cannot take.
 */
#include "tool/control.hpp"

#include <regex>

#include "base/text.hpp"
#include "web/client.hpp"

namespace tool {
namespace {

// An empty value counts as missing, so outcome="" still becomes "success" in pay. Where empty and
// absent must differ, as for a switch's status, the callers test p.count instead.
std::string Get(const std::map<std::string, std::string>& p, const std::string& key,
                const std::string& def = "") {
  auto it = p.find(key);
  return it == p.end() || it->second.empty() ? def : it->second;
}

std::string Segment(const std::string& s) { return base::PercentEscape(s); }

// {"k":"v",...}; members in the order given, raw ones as JSON text.
class Object {
 public:
  Object& Text(std::string_view key, std::string_view value) {
    Key(key);
    utils::json::AppendString(out_, value);
    return *this;
  }
  // The text goes in unescaped, so it must already be one valid JSON value.
  Object& Raw(std::string_view key, std::string_view json) {
    Key(key);
    out_ += json;
    return *this;
  }
  std::string Done() { return out_ + "}"; }

 private:
  void Key(std::string_view key) {
    // The lone "{" has size 1, so the first member gets no comma; after {"a":"b" the size is 8 and
    // the next member gets one.
    out_ += out_.size() > 1 ? "," : "";
    utils::json::AppendString(out_, key);
    out_ += ":";
  }
  std::string out_ = "{";
};

}  // namespace

const std::vector<ActionInfo>& Actions() {
  // Api and Dashboard compare against these names literally, so a new row also needs a branch
  // there. "binding|order" is met by either parameter.
  static const std::vector<ActionInfo> all = {
      {"pay",
       {"order", "outcome"},
       {"order"},
       "the payer pays the order (outcome success|failure)"},
      {"code", {"binding", "order"}, {"binding|order"}, "the verification code now valid"},
      {"complete", {"refund"}, {"refund"}, "a pending refund completes now"},
      {"switch",
       {"target", "envelope", "status", "http500"},
       {"target"},
       "the next answer's or notification's fault"},
      {"notify",
       {"kind", "status", "order", "refund", "url", "fields"},
       {"kind"},
       "a notification sealed and signed as the sandbox's own, to url"},
      {"resend", {"delivery"}, {"delivery"}, "a delivery sent again"},
      {"get",
       {"table", "id"},
       {"table", "id"},
       "one record: bindings, orders, refunds, deliveries, requests"},
  };
  return all;
}

// Null for an unknown name. The pointer leads into the static list, so callers may keep it.
const ActionInfo* FindAction(std::string_view name) {
  for (const ActionInfo& a : Actions())
    if (a.name == name) return &a;
  return nullptr;
}

// The base is joined directly to paths that begin with "/", so it must not end in one.
Control::Control(std::string base, std::string token)
    : base_(std::move(base)), token_(std::move(token)) {}

ActionResult Control::Send(const std::string& method, const std::string& path,
                           const std::string& body, const std::string& type) {
  web::ClientRequest req;
  req.method = method;
  req.url = base_ + path;
  req.timeout_ms = 30000;
  if (!type.empty()) req.headers.emplace_back("Content-Type", type);
  req.headers.emplace_back("Accept", "application/json");
  if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
  req.body = body;
  web::ClientResponse resp;
  ActionResult out;
  web::ClientResult res = web::Do(req, resp);
  // Without an answer http stays 0 and body stays empty, so error has to be looked at first.
  if (res.err) {
    out.error = res.err;
    return out;
  }
  out.http = resp.status;
  out.body = resp.body;
  FlattenText(out.body, out.fields);
  return out;
}

// Holding the lock across the requests makes concurrent first callers wait for one probe instead
// of sending their own. The verdict lasts as long as the object, a refusal included.
Control::Kind Control::Probe(base::Error& why) {
  std::lock_guard lock(mu_);
  if (kind_ != Kind::kUnknown) {
    why = why_;
    return kind_;
  }
  ActionResult api = Send("GET", "/api/openapi.json", "", "");
  if (api.error) {
    why_ = base::Error("the sandbox's control API at " + base_ +
                       " does not answer: " + api.error.Message());
    kind_ = Kind::kNone;
  } else if (api.http == 200 && api.fields.count("openapi")) {
    kind_ = Kind::kApi;
  } else if (api.http == 401) {
    why_ = base::Error("the sandbox at " + base_ +
                       " wants a token (401): name its variable with --api-token-env");
    kind_ = Kind::kNone;
  } else {
    // Reached by, say, a 404 or a 200 without an "openapi" member. The front page passes as a
    // dashboard when it holds the form that posts to /switch.
    ActionResult page = Send("GET", "/", "", "");
    if (!page.error && page.http == 200 &&
        page.body.find("action=\"/switch\"") != std::string::npos) {
      kind_ = Kind::kDashboard;
    } else {
      why_ = base::Error(base_ + " is not a sandbox: GET /api/openapi.json answered " +
                         std::to_string(api.http) +
                         "; sandbox actions need the sandbox's control API (--control URL)");
      kind_ = Kind::kNone;
    }
  }
  // Empty for kApi and kDashboard, since only the refusals set it.
  why = why_;
  return kind_;
}

ActionResult Control::Act(const std::string& action, const std::map<std::string, std::string>& p,
                          const std::string& fieldsJson) {
  base::Error why;
  switch (Probe(why)) {
    case Kind::kApi:
      return Api(action, p, fieldsJson);
    case Kind::kDashboard:
      // fieldsJson is dropped here because notify alone uses it, and the dashboard does not take
      // notify.
      return Dashboard(action, p);
    default: {
      ActionResult out;
      out.error = why;
      return out;
    }
  }
}

ActionResult Control::Api(const std::string& action, const std::map<std::string, std::string>& p,
                          const std::string& fieldsJson) {
  constexpr const char* kJson = "application/json";
  if (action == "pay")
    return Send("POST", "/api/orders/" + Segment(Get(p, "order")) + "/pay",
                Object().Text("outcome", Get(p, "outcome", "success")).Done(), kJson);
  if (action == "code") {
    // When both are given, the binding wins and the order is ignored.
    std::string binding = Get(p, "binding");
    return Send("GET",
                binding.empty() ? "/api/orders/" + Segment(Get(p, "order")) + "/code"
                                : "/api/bindings/" + Segment(binding) + "/code",
                "", "");
  }
  if (action == "complete")
    return Send("POST", "/api/refunds/" + Segment(Get(p, "refund")) + "/complete", "", kJson);
  if (action == "switch") {
    Object o;
    o.Text("envelope", Get(p, "envelope", "none"));
    // Three cases stay apart: no status sends null, status="" sends an empty string, and any other
    // text is sent as it is.
    if (p.count("status"))
      o.Text("status", p.at("status"));
    else
      o.Raw("status", "null");
    o.Raw("http500", Get(p, "http500") == "true" ? "true" : "false");
    return Send("PUT", "/api/switches/" + Segment(Get(p, "target")), o.Done(), kJson);
  }
  if (action == "notify") {
    Object o;
    o.Text("kind", Get(p, "kind")).Text("status", Get(p, "status", "SUCCESS"));
    if (p.count("order")) o.Text("order", p.at("order"));
    if (p.count("refund")) o.Text("refund", p.at("refund"));
    o.Text("url", Get(p, "url"));
    // Inserted as raw JSON, so the caller answers for its syntax; nothing given becomes an empty
    // object.
    o.Raw("fields", fieldsJson.empty() ? "{}" : fieldsJson);
    return Send("POST", "/api/notifications", o.Done(), kJson);
  }
  if (action == "resend")
    return Send("POST", "/api/deliveries/" + Segment(Get(p, "delivery")) + "/resend", "", kJson);
  // The "get" action, and also where a name without a branch above would end, so names should be
  // checked with FindAction first.
  return Send("GET", "/api/" + Segment(Get(p, "table")) + "/" + Segment(Get(p, "id")), "", "");
}

// A sandbox without the control API: its dashboard's own forms.
ActionResult Control::Dashboard(const std::string& action,
                                const std::map<std::string, std::string>& p) {
  constexpr const char* kForm = "application/x-www-form-urlencoded";
  auto form = [](std::initializer_list<std::pair<std::string, std::string>> kv) {
    std::string out;
    for (const auto& [k, v] : kv) {
      if (!out.empty()) out += "&";
      out += base::PercentEscape(k) + "=" + base::PercentEscape(v);
    }
    return out;
  };
  ActionResult out;
  // Any other outcome falls through to the error at the end, as the dashboard can only pay with
  // success.
  if (action == "pay" && Get(p, "outcome", "success") == "success") {
    out = Send("POST", "/pay/" + Segment(Get(p, "order")), "", kForm);
    // The form answers with a redirect; reporting 200 lets callers treat it like an answer of the
    // API.
    if (!out.error && out.http == 303) out.http = 200;
    if (!out.error) out.fields["paymentOrderId"] = Get(p, "order");
    return out;
  }
  if (action == "code") {
    std::string id = Get(p, "binding", Get(p, "order"));
    out = Send("GET", "/?q=" + base::PercentEscape(id), "", "");
    if (out.error) return out;
    // Characters other than letters and digits become ".", so nothing in the id can act as regex
    // syntax: "ab-1" is searched as "ab.1". Excluding newlines keeps the match on the line that
    // holds the id.
    const std::regex code("id=\"code-" + std::regex_replace(id, std::regex("[^A-Za-z0-9]"), ".") +
                          "\"[^\\n]*data-code=\"([0-9]+)\"");
    std::smatch m;
    out.fields.clear();
    if (std::regex_search(out.body, m, code)) {
      out.fields["code"] = m[1].str();
    } else {
      // The page itself may have come with 200; 404 tells the caller that it shows no code for
      // this id.
      out.http = 404;
    }
    return out;
  }
  if (action == "switch") {
    // The form splits the status over two members: absent gives status=none, empty gives
    // status=empty, and PAID gives status=other with other=PAID.
    std::string status = "none";
    if (p.count("status")) status = p.at("status").empty() ? "empty" : "other";
    out = Send("POST", "/switch",
               form({{"target", Get(p, "target")},
                     {"envelope", Get(p, "envelope", "none")},
                     {"status", status},
                     {"other", Get(p, "status")},
                     {"http500", Get(p, "http500") == "true" ? "on" : ""}}),
               kForm);
    if (!out.error && out.http == 303) out.http = 200;
    return out;
  }
  if (action == "resend") {
    out = Send("POST", "/resend", form({{"id", Get(p, "delivery")}}), kForm);
    if (!out.error && out.http == 303) out.http = 200;
    return out;
  }
  // Complete, notify, get and a pay that is not a success end here, without a request for the
  // action having been sent.
  out.error =
      base::Error("the sandbox at " + base_ + " has no control API (/api/openapi.json): " +
                  "its dashboard takes pay (success), code, switch and resend, not " + action);
  return out;
}

}  // namespace tool
