#include "sandbox/pages.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/html.hpp"
#include "web/form.hpp"

namespace sandbox {

using base::HtmlEscape;

namespace {

constexpr std::string_view kStyle = R"(<style>
body{font-family:system-ui,sans-serif;margin:1.5em;color:#222}
h1{font-size:1.4em}h2{font-size:1.1em;margin-top:1.6em;border-bottom:1px solid #ccc}
table{border-collapse:collapse;font-size:.85em;width:100%}
td,th{border:1px solid #ddd;padding:.25em .4em;vertical-align:top;text-align:left}
th{background:#f4f4f4}pre{margin:0;white-space:pre-wrap;word-break:break-all;font-size:.85em}
.code{font-family:monospace;font-size:1.2em;font-weight:bold;color:#a00}
.ok{color:#070}.bad{color:#a00}.note{color:#555;font-size:.85em}
form.inline{display:inline}fieldset{display:inline-block;vertical-align:top;margin-right:1em}
</style>)";

// The status words the switch offers, the empty one last.
constexpr std::string_view kStatusWords[] = {"SUCCESS",  "FAILED", "INIT",
                                             "REDIRECT", "FAIL",   "success"};

std::string Cell(std::string_view s) { return "<td>" + HtmlEscape(s) + "</td>"; }
std::string PreCell(std::string_view s) { return "<td><pre>" + HtmlEscape(s) + "</pre></td>"; }

std::string Head(std::string_view title) {
  std::string out = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
  out += HtmlEscape(title);
  out += "</title>";
  out += kStyle;
  out += "</head><body>\n";
  return out;
}

std::string FaultForm(std::string_view target, std::string_view legend, const Fault& current,
                      bool withHttp500) {
  std::string out = "<fieldset><legend>" + HtmlEscape(legend) + "</legend>";
  out +=
      "<form method=\"post\" action=\"/switch\"><input type=\"hidden\" name=\"target\" value=\"" +
      HtmlEscape(target) + "\">";
  out += "<p>now: <b>" + HtmlEscape(current.Describe()) + "</b></p>";
  out += "<label>envelope <select name=\"envelope\">";
  for (auto e : {Fault::Envelope::kNone, Fault::Envelope::kUnsigned, Fault::Envelope::kBadSign,
                 Fault::Envelope::kEmptyKey, Fault::Envelope::kNoKey, Fault::Envelope::kNotJson}) {
    std::string name(EnvelopeFaultName(e));
    out += "<option value=\"" + name + "\"" + (current.envelope == e ? " selected" : "") + ">" +
           name + "</option>";
  }
  out += "</select></label> ";
  if (withHttp500) {
    out += std::string("<label><input type=\"checkbox\" name=\"http500\" value=\"on\"") +
           (current.http500 ? " checked" : "") + "> HTTP 500</label> ";
  }
  out += "<label>status <select name=\"status\"><option value=\"keep\">(real one)</option>";
  for (std::string_view w : kStatusWords) {
    bool sel = current.status && *current.status == w;
    out += "<option value=\"" + std::string(w) + "\"" + (sel ? " selected" : "") + ">" +
           std::string(w) + "</option>";
  }
  out += std::string("<option value=\"empty\"") +
         (current.status && current.status->empty() ? " selected" : "") +
         ">(empty)</option><option value=\"other\">other:</option></select></label> ";
  out += "<input name=\"other\" size=\"10\" placeholder=\"other word\"> ";
  out += "<button>set</button></form></fieldset>\n";
  return out;
}

std::string Switches(const Snapshot& s) {
  std::string out = "<h2>Failure switches</h2>\n";
  out +=
      "<p class=\"note\">A switch spoils the next answer (of any operation) or the next "
      "notification "
      "once, then clears itself. Orders and refunds can also carry markers in their remark: "
      "<code>sandbox:unsigned</code>, <code>sandbox:badsign</code>, <code>sandbox:emptykey</code>, "
      "<code>sandbox:nokey</code>, <code>sandbox:notjson</code>, <code>sandbox:http500</code>, "
      "<code>sandbox:status=WORD</code> (<code>sandbox:status=</code> for the empty word).</p>\n";
  out += FaultForm("answer", "next answer", s.nextAnswer, true);
  out += FaultForm("notification", "next notification", s.nextNotification, false);
  return out;
}

std::string Bindings(const Snapshot& s) {
  std::string out = "<h2>Card bindings</h2>\n";
  if (s.bindings.empty()) return out + "<p class=\"note\">none yet</p>\n";
  out +=
      "<table><tr><th>bindCardId</th><th>merchantId</th><th>merchantUserId</th><th>card</"
      "th><th>name</th>"
      "<th>phone</th><th>type</th><th>bindStatus</th><th>verification "
      "code</th><th>created</th></tr>\n";
  for (auto it = s.bindings.rbegin(); it != s.bindings.rend(); ++it) {
    const Binding& b = *it;
    out += "<tr>" + Cell(b.bindCardId) + Cell(b.merchantId) + Cell(b.merchantUserId) +
           Cell(b.bankCardNumber) + Cell(b.name) + Cell(b.phoneNumber) + Cell(b.cardType) +
           Cell(b.bindStatus) + "<td class=\"code\">" + HtmlEscape(b.code) + "</td>" +
           Cell(b.created) + "</tr>\n";
  }
  return out + "</table>\n";
}

std::string Orders(const Snapshot& s) {
  std::string out = "<h2>Orders</h2>\n";
  if (s.orders.empty()) return out + "<p class=\"note\">none yet</p>\n";
  out +=
      "<table><tr><th>paymentOrderId</th><th>merchantId</th><th>requestId</th><th>amount</"
      "th><th>mode</th>"
      "<th>state</th><th>code</th><th>refunded</th><th>notifyUrl</th><th>callbackUrl</"
      "th><th>remark</th>"
      "<th>created</th><th>completed</th></tr>\n";
  for (auto it = s.orders.rbegin(); it != s.orders.rend(); ++it) {
    const Order& o = *it;
    std::string id = HtmlEscape(o.paymentOrderId);
    out += "<tr><td><a href=\"/pay/" + id + "\">" + id + "</a></td>" + Cell(o.merchantId) +
           Cell(o.requestId) + Cell(o.orderAmount + " " + o.orderCurrency) +
           Cell(o.paymentModeCode) + Cell(o.state) + "<td class=\"code\">" + HtmlEscape(o.code) +
           "</td>" + Cell(std::to_string(o.refundCount) + " / " + FormatCents(o.refundedCents)) +
           Cell(o.notifyUrl) + Cell(o.callbackUrl) + Cell(o.remark) + Cell(o.created) +
           Cell(o.completed) + "</tr>\n";
  }
  return out + "</table>\n";
}

std::string Refunds(const Snapshot& s) {
  std::string out = "<h2>Refunds</h2>\n";
  if (s.refunds.empty()) return out + "<p class=\"note\">none yet</p>\n";
  out +=
      "<table><tr><th>serialNumber</th><th>merchantId</th><th>requestId</th><th>order</"
      "th><th>amount</th>"
      "<th>state</th><th>notifyUrl</th><th>remark</th><th>created</th><th>completed</th></tr>\n";
  for (auto it = s.refunds.rbegin(); it != s.refunds.rend(); ++it) {
    const Refund& f = *it;
    out += "<tr>" + Cell(f.serialNumber) + Cell(f.merchantId) + Cell(f.requestId) +
           Cell(f.paymentOrderId) + Cell(f.amount + " " + f.currency) + Cell(f.state) +
           Cell(f.notifyUrl) + Cell(f.remark) + Cell(f.created) + Cell(f.completed) + "</tr>\n";
  }
  return out + "</table>\n";
}

std::string Deliveries(const Snapshot& s) {
  std::string out = "<h2>Notifications</h2>\n";
  if (s.deliveries.empty()) return out + "<p class=\"note\">none yet</p>\n";
  out +=
      "<table><tr><th>#</th><th>kind</th><th>for</th><th>notifyUrl</th><th>state</th><th>fault</th>"
      "<th>record (decrypted)</th><th>attempts</th><th></th></tr>\n";
  for (auto it = s.deliveries.rbegin(); it != s.deliveries.rend(); ++it) {
    const Delivery& d = *it;
    std::string state = d.delivered  ? "<span class=\"ok\">delivered</span>"
                        : d.left > 0 ? "pending (" + std::to_string(d.left) + " attempts left)"
                                     : "<span class=\"bad\">given up</span>";
    std::string attempts;
    for (std::size_t i = 0; i < d.attempts.size(); ++i) {
      const Attempt& a = d.attempts[i];
      attempts += std::to_string(i + 1) + ". " + a.at + " ";
      attempts += a.error.empty()
                      ? "HTTP " + std::to_string(a.status) + " reply \"" + a.reply + "\""
                      : "error: " + a.error;
      if (a.delivered) attempts += " (accepted)";
      attempts += "\n";
    }
    std::string id = std::to_string(d.id);
    out += "<tr>" + Cell(id) + Cell(d.kind) + Cell(d.ref) + Cell(d.url) + "<td>" + state + "</td>" +
           Cell(d.fault) + PreCell(d.record) + PreCell(attempts) +
           "<td><form class=\"inline\" method=\"post\" action=\"/resend\"><input type=\"hidden\" "
           "name=\"id\" value=\"" +
           id + "\"><button>send again</button></form></td></tr>\n";
  }
  return out + "</table>\n";
}

std::string Exchanges(const Snapshot& s) {
  std::string out = "<h2>Recent gateway requests</h2>\n";
  if (s.exchanges.empty()) return out + "<p class=\"note\">none yet</p>\n";
  out +=
      "<table><tr><th>time</th><th>path</th><th>HTTP</th><th>fault</th><th>request (decrypted)</th>"
      "<th>answer record</th></tr>\n";
  for (auto it = s.exchanges.rbegin(); it != s.exchanges.rend(); ++it) {
    out += "<tr>" + Cell(it->at) + Cell(it->path) + Cell(std::to_string(it->httpStatus)) +
           Cell(it->fault) + PreCell(it->request) + PreCell(it->answer) + "</tr>\n";
  }
  return out + "</table>\n";
}

void Html(web::ResponseWriter& w, int status, const std::string& page) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(page);
}

void SeeOther(web::ResponseWriter& w, const std::string& url) {
  w.Header().Set("Location", url);
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(303);
}

void NotFound(web::ResponseWriter& w) {
  Html(w, 404,
       Head("not found") + "<h1>Not found</h1><p><a href=\"/\">dashboard</a></p></body></html>\n");
}

std::string First(const web::Values& form, std::string_view key) {
  const auto& v = web::FormValues(form, key);
  return v.empty() ? std::string() : v.front();
}

// The switch form: which fault, for the next answer or the next notification.
void SetSwitch(Gateway& g, const web::Values& form) {
  Fault f;
  if (auto e = ParseEnvelopeFault(First(form, "envelope"))) f.envelope = *e;
  f.http500 = First(form, "http500") == "on";
  std::string status = First(form, "status");
  if (status == "empty") {
    f.status = std::string();
  } else if (status == "other") {
    f.status = First(form, "other");
  } else if (std::find(std::begin(kStatusWords), std::end(kStatusWords), status) !=
             std::end(kStatusWords)) {
    f.status = status;
  }
  if (First(form, "target") == "notification") {
    f.http500 = false;
    g.SetNextNotification(f);
  } else {
    g.SetNextAnswer(f);
  }
}

void ServeSite(Gateway& g, bool gatewayPaths, web::ResponseWriter& w, const web::Request& r) {
  const bool post = r.method == "POST";
  const bool get = r.method == "GET" || r.method == "HEAD";
  if (gatewayPaths && Gateway::IsGatewayPath(r.path)) {
    if (!post) {
      w.Header().Set("Allow", "POST");
      web::Error(w, "method not allowed", 405);
      return;
    }
    Envelope e = g.Handle(r.path, r.headers, r.body);
    for (const auto& [k, v] : e.headers.Fields()) w.Header().Add(k, v);
    w.WriteHeader(e.status);
    w.Write(e.body);
    return;
  }
  if (r.path == "/" && get) {
    Html(w, 200, RenderDashboard(g.State()));
    return;
  }
  constexpr std::string_view kPay = "/pay/";
  if (r.path.rfind(kPay, 0) == 0 && (get || post)) {
    std::string id = r.path.substr(kPay.size());
    if (get) {
      std::optional<Order> o = g.FindOrder(id);
      if (!o) return NotFound(w);
      Html(w, 200, RenderPayPage(*o, ""));
      return;
    }
    PayResult res = g.Pay(id);
    if (res.err && res.order.paymentOrderId.empty()) return NotFound(w);
    if (res.err) {
      Html(w, 409, RenderPayPage(res.order, res.err.Message()));
    } else if (!res.redirect.empty()) {
      SeeOther(w, res.redirect);
    } else {
      Html(w, 200,
           RenderPayPage(
               res.order,
               "Paid. The order's callbackUrl is no http(s) URL, so the browser stays here."));
    }
    return;
  }
  if (r.path == "/switch" && post) {
    SetSwitch(g, web::ParseForm(r));
    SeeOther(w, "/");
    return;
  }
  if (r.path == "/resend" && post) {
    std::string id = First(web::ParseForm(r), "id");
    char* end = nullptr;
    long n = std::strtol(id.c_str(), &end, 10);
    if (id.empty() || *end != '\0' || g.Resend(static_cast<int>(n))) return NotFound(w);
    SeeOther(w, "/");
    return;
  }
  if (r.path == "/" || r.path == "/switch" || r.path == "/resend" || r.path.rfind(kPay, 0) == 0) {
    w.Header().Set("Allow", r.path == "/"                ? "GET, HEAD"
                            : r.path.rfind(kPay, 0) == 0 ? "GET, HEAD, POST"
                                                         : "POST");
    web::Error(w, "method not allowed", 405);
    return;
  }
  NotFound(w);
}

}  // namespace

std::string RenderDashboard(const Snapshot& s) {
  std::string out = Head("quickpay sandbox");
  out +=
      "<h1>quickpay sandbox gateway</h1>\n<p class=\"note\">Everything lives in memory and is gone "
      "when the "
      "sandbox stops. Payment pages: " +
      HtmlEscape(s.pagesBase) +
      "/pay/&lt;paymentOrderId&gt;. Notifications: " + std::to_string(s.maxAttempts) +
      " attempts, first retry after " + std::to_string(s.retryBaseMs) +
      " ms, doubling. Refunds complete after " + std::to_string(s.refundDelayMs) +
      " ms. <a href=\"/\">refresh</a></p>\n";
  out += Switches(s);
  out += Bindings(s);
  out += Orders(s);
  out += Refunds(s);
  out += Deliveries(s);
  out += Exchanges(s);
  out += "</body></html>\n";
  return out;
}

std::string RenderPayPage(const Order& o, std::string_view note) {
  std::string out = Head("pay " + o.paymentOrderId);
  out += "<h1>Sandbox payment</h1>\n";
  if (!note.empty()) out += "<p class=\"bad\">" + HtmlEscape(note) + "</p>\n";
  out += "<table>";
  auto row = [&out](std::string_view k, std::string_view v) {
    out += "<tr><th>" + HtmlEscape(k) + "</th>" + Cell(v) + "</tr>";
  };
  row("merchantId", o.merchantId);
  row("requestId", o.requestId);
  row("paymentOrderId", o.paymentOrderId);
  row("amount", o.orderAmount + " " + o.orderCurrency);
  row("products", o.productSummary);
  row("payer", o.payerName);
  row("mode", o.paymentModeCode);
  row("state", o.state);
  out += "</table>\n";
  if (o.state == "INIT" && o.paymentModeCode != "PROTOCOL") {
    out += "<form method=\"post\" action=\"/pay/" + HtmlEscape(o.paymentOrderId) +
           "\"><p><button>Pay " + HtmlEscape(o.orderAmount + " " + o.orderCurrency) +
           "</button></p></form>\n<p class=\"note\">Paying sends the payment notification to the "
           "order's notifyUrl "
           "and takes the browser to its callbackUrl.</p>\n";
  } else if (o.state == "INIT") {
    out +=
        "<p class=\"note\">A protocol payment is completed by the receipt payment with its "
        "verification code "
        "(see the dashboard).</p>\n";
  }
  out += "<p><a href=\"/\">dashboard</a></p></body></html>\n";
  return out;
}

web::Handler MakeSite(Gateway& g, bool gatewayPaths) {
  return [&g, gatewayPaths](web::ResponseWriter& w, const web::Request& r) {
    ServeSite(g, gatewayPaths, w, r);
  };
}

}  // namespace sandbox
