/*
 * Routes the sandbox's web requests and builds the HTML they get back. ServeSite tries the gateway
 * operations first, then the control API, the dashboard's token check, the pages and forms, and at
 * last a 405 or 404, so the order of its branches decides who may reach what. Each page is made in
 * two steps: small functions flatten gateway records into named template values, and Render fills
 * a template file with them. Orders, switches and deliveries stay in the Gateway; nothing is
 * remembered here between requests.
 */
#include "sandbox/pages.hpp"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/html.hpp"
#include "sandbox/api.hpp"
#include "web/form.hpp"
#include "web/tmpl.hpp"

namespace sandbox {

using base::HtmlEscape;

namespace {

using web::TemplateData;
using web::TemplateList;

// Templates are read from disk on every page, relative to the working
// directory (the repository root, where scripts/run starts the sandbox).
constexpr const char* kView = "src/sandbox/view/";

// The status words the switch offers, the empty one last.
constexpr std::string_view kStatusWords[] = {"SUCCESS",  "FAILED", "INIT",
                                             "REDIRECT", "FAIL",   "success"};

}  // namespace

// A page from its template; a broken template shows its error instead, so
// the sandbox keeps answering.
std::string Render(const char* name, web::TemplateData data, std::string_view title) {
  data.set("title", std::string(title));
  std::string out;
  // The substitute page is built by hand so that it needs no template file. Only a string is
  // returned, so the caller's HTTP status stands: a broken dashboard template is still sent with
  // 200, a broken not-found one with 404.
  if (base::Error err = web::RenderTemplateFile(std::string(kView) + name, data, out)) {
    return "<!DOCTYPE html>\n<html lang=\"zh-CN\"><meta "
           "charset=\"utf-8\"><title>模板错误</title><p>"
           "sandbox page template: " +
           kainjow::mustache::html_escape(err.Message()) + "</p></html>\n";
  }
  return out;
}

namespace {

// Describes one switch for its form. The target word matters when the form comes back, since
// SetSwitch tests for "notification" to choose which fault it replaces.
TemplateData FaultData(std::string_view target, std::string_view legend, const Fault& current,
                       bool withHttp500) {
  TemplateData d;
  d.set("target", std::string(target));
  d.set("legend", std::string(legend));
  d.set("now", current.Describe());
  TemplateList envelopes;
  // Written out by hand, so a new kind of envelope fault is offered on the page only once it is
  // added here.
  for (auto e : {Fault::Envelope::kNone, Fault::Envelope::kUnsigned, Fault::Envelope::kBadSign,
                 Fault::Envelope::kEmptyKey, Fault::Envelope::kNoKey, Fault::Envelope::kNotJson}) {
    TemplateData o;
    o.set("name", std::string(EnvelopeFaultName(e)));
    o.set("selected", current.envelope == e);
    envelopes.push_back(o);
  }
  d.set("envelopes", envelopes);
  d.set("withHttp500", withHttp500);
  d.set("http500", current.http500);
  TemplateList statuses;
  for (std::string_view w : kStatusWords) {
    TemplateData o;
    o.set("word", std::string(w));
    // An unset status means no override, so it is tested before it is read. A status set to the
    // empty text matches no word and is told by emptyStatus instead; a free text such as "X"
    // selects neither and shows only in "now".
    o.set("selected", current.status && *current.status == w);
    statuses.push_back(o);
  }
  d.set("statuses", statuses);
  d.set("emptyStatus", current.status && current.status->empty());
  return d;
}

// Newest first, as the operator reads them.
template <typename T, typename F>
TemplateList NewestFirst(const std::vector<T>& items, F row) {
  TemplateList out;
  // Nothing is sorted by time here: the vector is only walked backwards, so it has to arrive
  // oldest first.
  for (auto it = items.rbegin(); it != items.rend(); ++it) out.push_back(row(*it));
  return out;
}

// One row's texts under their template names.
TemplateData Texts(std::initializer_list<std::pair<const char*, std::string>> texts) {
  TemplateData d;
  // Every value goes in as text, and the engine opens a section for any text, so yes-or-no values
  // have to be set separately as bools.
  for (const auto& [name, value] : texts) d.set(name, value);
  return d;
}

TemplateData BindingData(const Binding& b) {
  return Texts({{"bindCardId", b.bindCardId},
                {"merchantId", b.merchantId},
                {"merchantUserId", b.merchantUserId},
                {"bankCardNumber", b.bankCardNumber},
                {"name", b.name},
                {"phoneNumber", b.phoneNumber},
                {"cardType", b.cardType},
                {"bindStatus", b.bindStatus},
                {"code", b.code},
                {"created", b.created}});
}

// The amount joins the texts stored with the order, while the refunded sum is kept in cents and
// formatted here. Two refunds show as "2 / " followed by their sum.
TemplateData OrderData(const Order& o) {
  return Texts({{"paymentOrderId", o.paymentOrderId},
                {"merchantId", o.merchantId},
                {"requestId", o.requestId},
                {"amount", o.orderAmount + " " + o.orderCurrency},
                {"paymentModeCode", o.paymentModeCode},
                {"state", o.state},
                {"code", o.code},
                {"refunded", std::to_string(o.refundCount) + " / " + FormatCents(o.refundedCents)},
                {"notifyUrl", o.notifyUrl},
                {"callbackUrl", o.callbackUrl},
                {"remark", o.remark},
                {"created", o.created},
                {"completed", o.completed}});
}

TemplateData RefundData(const Refund& f) {
  return Texts({{"serialNumber", f.serialNumber},
                {"merchantId", f.merchantId},
                {"requestId", f.requestId},
                {"paymentOrderId", f.paymentOrderId},
                {"amount", f.amount + " " + f.currency},
                {"state", f.state},
                {"notifyUrl", f.notifyUrl},
                {"remark", f.remark},
                {"created", f.created},
                {"completed", f.completed}});
}

// The attempts become one text with a line for each, numbered from 1, so the template has to keep
// line breaks to show them apart.
TemplateData DeliveryData(const Delivery& dl) {
  std::string attempts;
  for (std::size_t i = 0; i < dl.attempts.size(); ++i) {
    const Attempt& a = dl.attempts[i];
    attempts += std::to_string(i + 1) + ". " + a.at + " ";
    // An error text takes the place of the HTTP status and reply. Without one, a first attempt
    // answered with 500 and "x" reads: 1. time HTTP 500 应答 "x".
    attempts += a.error.empty() ? "HTTP " + std::to_string(a.status) + " 应答 \"" + a.reply + "\""
                                : "错误：" + a.error;
    if (a.delivered) attempts += "（已接受）";
    attempts += "\n";
  }
  TemplateData d = Texts({{"id", std::to_string(dl.id)},
                          {"kind", dl.kind},
                          {"ref", dl.ref},
                          {"url", dl.url},
                          {"stateKey", dl.delivered  ? "delivered"
                                       : dl.left > 0 ? "pending"
                                                     : "given-up"},
                          {"left", std::to_string(dl.left)},
                          {"fault", dl.fault},
                          {"record", dl.record},
                          {"attempts", attempts}});
  // The same three-way choice as stateKey, given as bools because the template cannot compare
  // texts. Delivered wins even with attempts left; otherwise left 2 is pending and left 0 is given
  // up. Change both places together.
  d.set("delivered", dl.delivered);
  d.set("pending", !dl.delivered && dl.left > 0);
  d.set("givenUp", !dl.delivered && dl.left <= 0);
  return d;
}

TemplateData ExchangeData(const Exchange& x) {
  return Texts({{"at", x.at},
                {"path", x.path},
                {"httpStatus", std::to_string(x.httpStatus)},
                {"fault", x.fault},
                {"request", x.request},
                {"answer", x.answer}});
}

// Says which rows a table shows when it shows fewer than it holds.
std::string Shown(std::size_t shown, const Count& c, const std::string& q) {
  // A search always gets a line, even when every match is shown. With 80 rows held, 12 matching
  // and 10 shown, it gives 12, then 80, then the newest 10. Without a search, the line is empty
  // when all rows are shown.
  if (!q.empty()) {
    std::string line = "含 “" + q + "” 的 " + std::to_string(c.matching) + " 条（共 " +
                       std::to_string(c.total) + " 条）";
    if (shown < c.matching) line += "，显示最新 " + std::to_string(shown) + " 条";
    return line;
  }
  if (shown == c.total) return {};
  return "共 " + std::to_string(c.total) + " 条，显示最新 " + std::to_string(shown) +
         " 条；按编号查找见上方搜索框";
}

void Html(web::ResponseWriter& w, int status, const std::string& page) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // Lets the browser apply inline styles but load no scripts, images or outside style sheets, so a
  // template that needs one of these needs a change here too. Form posts are not covered by
  // default-src and still work.
  w.Header().Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  // The pages carry verification codes and states that change, so the browser is told to keep no
  // copy.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(page);
}

// A 303 makes the browser fetch the target with GET after a POST, so reloading the page it lands
// on does not repeat the action.
void SeeOther(web::ResponseWriter& w, const std::string& url) {
  w.Header().Set("Location", url);
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(303);
}

void NotFound(web::ResponseWriter& w) {
  Html(w, 404, Render("notfound.html", TemplateData(), "未找到"));
}

// A missing field and an empty one both give "", so callers cannot tell them apart; of repeated
// fields the first counts.
std::string First(const web::Values& form, std::string_view key) {
  const auto& v = web::FormValues(form, key);
  return v.empty() ? std::string() : v.front();
}

// The switch form: which fault, for the next answer or the next notification.
void SetSwitch(Gateway& g, const web::Values& form) {
  // Starts from a fresh Fault, so each post replaces the whole setting and nothing of the previous
  // one carries over.
  Fault f;
  if (auto e = ParseEnvelopeFault(First(form, "envelope"))) f.envelope = *e;
  f.http500 = First(form, "http500") == "on";
  std::string status = First(form, "status");
  // "empty" and "other" are words of the form, not statuses: the first sets an empty status, the
  // second takes the free text field. FAILED is taken as it stands, and a word not in the list
  // leaves the status unset.
  if (status == "empty") {
    f.status = std::string();
  } else if (status == "other") {
    f.status = First(form, "other");
  } else if (std::find(std::begin(kStatusWords), std::end(kStatusWords), status) !=
             std::end(kStatusWords)) {
    f.status = status;
  }
  if (First(form, "target") == "notification") {
    // The HTTP 500 choice applies to answers alone, so it is dropped here even if the form sent
    // it. Any target but "notification" sets the next answer.
    f.http500 = false;
    g.SetNextNotification(f);
  } else {
    g.SetNextAnswer(f);
  }
}

void ServeSite(Gateway& g, bool gatewayPaths, const ControlSite* control, web::ResponseWriter& w,
               const web::Request& r) {
  const bool post = r.method == "POST";
  const bool get = r.method == "GET" || r.method == "HEAD";
  // Comes before the token check, so gateway operations never ask for the dashboard's token.
  // Without gatewayPaths these paths fall through to the routes below.
  if (gatewayPaths && Gateway::IsGatewayPath(r.path)) {
    if (!post) {
      w.Header().Set("Allow", "POST");
      web::Error(w, "method not allowed", 405);
      return;
    }
    Envelope e = g.Handle(r.path, r.headers, r.body);
    // Add rather than Set keeps header fields that occur more than once.
    for (const auto& [k, v] : e.headers.Fields()) w.Header().Add(k, v);
    w.WriteHeader(e.status);
    w.Write(e.body);
    return;
  }
  // True means the request has been answered, so the routes below see only what the control API
  // declined.
  if (control != nullptr && ServeControl(g, *control, w, r)) return;
  // With a token, the dashboard and its actions ask for it; the payer's
  // page itself stays open.
  const bool payPage = r.path.rfind("/pay/", 0) == 0 && get;
  // GET /pay/1 passes freely, but POST /pay/1 is checked like the dashboard. On a refusal nothing
  // more is written here, so DashboardAllowed has to give the answer itself.
  if (control != nullptr && !payPage &&
      (r.path == "/" || r.path == "/switch" || r.path == "/resend" ||
       r.path.rfind("/pay/", 0) == 0)) {
    if (!DashboardAllowed(*control, w, r)) return;
  }
  if (r.path == "/" && get) {
    View v;
    v.q = First(web::ParseQuery(r.raw_query), "q");
    Html(w, 200, RenderDashboard(g.State(v)));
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
    // The order of these tests matters. Unavailability comes first; then an error with no order id
    // means an unknown order and gives 404, while an error with an order redraws its page with the
    // reason and 409. Only after that is the payment taken as done.
    if (res.unavailable) return web::Error(w, res.err.Message(), 503);
    if (res.err && res.order.paymentOrderId.empty()) return NotFound(w);
    if (res.err) {
      Html(w, 409, RenderPayPage(res.order, res.err.Message()));
    } else if (!res.redirect.empty()) {
      SeeOther(w, res.redirect);
    } else {
      Html(w, 200,
           RenderPayPage(res.order,
                         "已支付。订单的 callbackUrl 不是 http(s) 地址，浏览器留在本页。"));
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
    // The whole text has to be a number: "12a" stops at the "a" and gives 404. An empty id needs
    // its own test, because parsing it also ends at the terminator. An error from Resend gives 404
    // too.
    if (id.empty() || *end != '\0' || g.Resend(static_cast<int>(n))) return NotFound(w);
    SeeOther(w, "/");
    return;
  }
  // Only known paths with an unsuitable method get this far: GET /switch is told "POST", DELETE
  // /pay/1 "GET, HEAD, POST". Ahead of the branches above, it would refuse valid requests.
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

// Works from the snapshot alone, so the tables, counts and switches all come from the same call to
// State.
std::string RenderDashboard(const Snapshot& s) {
  TemplateData d;
  d.set("pagesBase", s.pagesBase);
  d.set("maxAttempts", std::to_string(s.maxAttempts));
  d.set("retryBaseMs", std::to_string(s.retryBaseMs));
  d.set("refundDelayMs", std::to_string(s.refundDelayMs));
  d.set("keep", std::to_string(s.keep));
  d.set("stateMemory", s.stateShown.empty() || s.stateShown == "memory");
  d.set("stateWhere", s.stateShown);
  TemplateList switches;
  switches.push_back(FaultData("answer", "下一个应答", s.nextAnswer, true));
  switches.push_back(FaultData("notification", "下一条通知", s.nextNotification, false));
  d.set("switches", switches);
  d.set("q", s.q);
  d.set("searching", !s.q.empty());
  // Set only when there is something to say: the engine renders a section
  // for any string, the empty one too.
  auto note = [&](const char* name, std::size_t shown, const Count& c) {
    if (std::string line = Shown(shown, c, s.q); !line.empty()) d.set(name, line);
  };
  note("bindingsShown", s.bindings.size(), s.bindingCount);
  note("ordersShown", s.orders.size(), s.orderCount);
  note("refundsShown", s.refunds.size(), s.refundCount);
  note("deliveriesShown", s.deliveries.size(), s.deliveryCount);
  // The codes still awaited, first on the page: on a phone the tables'
  // code columns are far off to the right.
  TemplateList codes;
  // Bindings come before orders, each newest first. An entry leaves this list once its state moves
  // on, even if its code is still stored.
  for (auto it = s.bindings.rbegin(); it != s.bindings.rend(); ++it)
    if (it->bindStatus == "WAIT_CONFIRM" && !it->code.empty())
      codes.push_back(Texts({{"id", it->bindCardId},
                             {"what", "绑卡"},
                             {"who", it->merchantUserId},
                             {"code", it->code}}));
  for (auto it = s.orders.rbegin(); it != s.orders.rend(); ++it)
    if (it->state == "INIT" && !it->code.empty())
      codes.push_back(Texts({{"id", it->paymentOrderId},
                             {"what", "协议支付"},
                             {"who", it->requestId},
                             {"code", it->code}}));
  // A section over a list repeats for each item, so text to be shown once, or only when the list
  // is empty, needs a bool of its own. The tables below do the same.
  d.set("hasCodes", !codes.empty());
  d.set("codes", codes);
  d.set("bindings", NewestFirst(s.bindings, BindingData));
  d.set("hasBindings", !s.bindings.empty());
  d.set("orders", NewestFirst(s.orders, OrderData));
  d.set("hasOrders", !s.orders.empty());
  d.set("refunds", NewestFirst(s.refunds, RefundData));
  d.set("hasRefunds", !s.refunds.empty());
  d.set("deliveries", NewestFirst(s.deliveries, DeliveryData));
  d.set("hasDeliveries", !s.deliveries.empty());
  d.set("exchanges", NewestFirst(s.exchanges, ExchangeData));
  d.set("hasExchanges", !s.exchanges.empty());
  return Render("dashboard.html", d, "仪表盘");
}

std::string RenderPayPage(const Order& o, std::string_view note) {
  TemplateData d = Texts({{"note", std::string(note)},
                          {"merchantId", o.merchantId},
                          {"requestId", o.requestId},
                          {"paymentOrderId", o.paymentOrderId},
                          {"amount", o.orderAmount + " " + o.orderCurrency},
                          {"products", o.productSummary},
                          {"payer", o.payerName},
                          {"mode", o.paymentModeCode},
                          {"state", o.state}});
  d.set("hasNote", !note.empty());
  // At most one of the two is true, and only while the order is INIT: BARCODE gives payable,
  // PROTOCOL gives protocol, and any other state gives neither.
  d.set("payable", o.state == "INIT" && o.paymentModeCode != "PROTOCOL");
  d.set("protocol", o.state == "INIT" && o.paymentModeCode == "PROTOCOL");
  return Render("pay.html", d, "支付 " + o.paymentOrderId);
}

web::Handler MakeSite(Gateway& g, bool gatewayPaths, const ControlSite* control) {
  // The gateway is held by reference and the flag by value, so two handlers can share one gateway
  // while only one of them serves the operation paths. A null control means no control API and no
  // token check.
  return [&g, gatewayPaths, control](web::ResponseWriter& w, const web::Request& r) {
    ServeSite(g, gatewayPaths, control, w, r);
  };
}

}  // namespace sandbox
