/*
 * Serves the control side of a payment sandbox: a JSON API under /api, and HTML pages for login,
 * logout and an inspector of inbound requests. ServeControl picks the part by path and returns
 * false, with nothing written, for a path that is not its own. An API request passes Refuse, is
 * fitted against the table in Routes, and its handler reads the query or body, calls the Gateway
 * or the inspector's journal and writes the reply. The helpers that return bool, such as
 * BodyObject and ReadPage, have already written the error when they report a failure, so their
 * caller must return at once. Inspector pages pass the same access check, and Login trades the
 * token for the session cookie that the check is told to look for.
 */
#include "sandbox/api.hpp"

#include <charconv>
#include <functional>
#include <optional>

#include "base/file.hpp"
#include "base/text.hpp"
#include "journal/entry_json.hpp"
#include "sandbox/api_json.hpp"
#include "sandbox/pages.hpp"
#include "utils/json.hpp"
#include "web/form.hpp"
#include "web/tmpl.hpp"

namespace sandbox {
namespace {

namespace json = utils::json;

// Largest page a client may ask for: ReadPage takes limit=1000 and answers 400 to limit=1001.
constexpr std::size_t kMaxLimit = 1000;
// 1 << 20 is 1,048,576, the size limit handed to ReadWholeFile for the OpenAPI document.
constexpr std::size_t kMaxDocument = 1 << 20;

// ---- Replies ----

void Json(web::ResponseWriter& w, int status, std::string_view body) {
  // The headers are set before WriteHeader sends the status, and the body follows. no-store keeps
  // browsers and proxies from saving replies, which carry orders, card bindings and verification
  // codes; nosniff stops a browser from reading the JSON as another type.
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(body);
}

// The message can hold text from the client, such as an unknown member's name, so it goes through
// AppendString, which also supplies the quotes that the literal before it leaves out. Pasting the
// message in directly would let a quote in it break the JSON.
void JsonError(web::ResponseWriter& w, int status, std::string_view message) {
  std::string body = "{\"error\":";
  json::AppendString(body, message);
  Json(w, status, body + "}");
}

// The JsonObject writes into out, which it holds by reference, so End must close the object before
// out is returned. The other builders below follow the same order.
std::string BindingJson(const Binding& b) {
  std::string out;
  JsonObject o(out);
  o.Str("bindCardId", b.bindCardId).Str("merchantId", b.merchantId);
  o.Str("merchantUserId", b.merchantUserId).Str("bankCardNumber", b.bankCardNumber);
  o.Str("name", b.name).Str("phoneNumber", b.phoneNumber).Str("cardType", b.cardType);
  o.Str("bindStatus", b.bindStatus).Str("code", b.code).Str("created", b.created);
  o.End();
  return out;
}

// pagesBase is passed in so that a list can fetch it once for all its rows. The refunded sum is
// kept in cents and turned into text by FormatCents, while orderAmount is already text.
std::string OrderJson(const Order& v, const std::string& pagesBase) {
  std::string out;
  JsonObject o(out);
  o.Str("paymentOrderId", v.paymentOrderId).Str("merchantId", v.merchantId);
  o.Str("requestId", v.requestId).Str("orderAmount", v.orderAmount);
  o.Str("orderCurrency", v.orderCurrency).Str("paymentModeCode", v.paymentModeCode);
  o.Str("state", v.state).Str("code", v.code).Str("notifyUrl", v.notifyUrl);
  o.Str("callbackUrl", v.callbackUrl).Str("remark", v.remark);
  o.Str("merchantUserId", v.merchantUserId).Str("bindCardId", v.bindCardId);
  o.Str("productSummary", v.productSummary).Str("payerName", v.payerName);
  o.Str("created", v.created).Str("completed", v.completed).Str("bankSerial", v.bankSerial);
  o.Int("refundCount", v.refundCount).Str("refundedAmount", FormatCents(v.refundedCents));
  o.Str("payUrl", pagesBase + "/pay/" + v.paymentOrderId);
  o.End();
  return out;
}

std::string RefundJson(const Refund& f) {
  std::string out;
  JsonObject o(out);
  o.Str("serialNumber", f.serialNumber).Str("merchantId", f.merchantId);
  o.Str("requestId", f.requestId).Str("paymentOrderId", f.paymentOrderId);
  o.Str("amount", f.amount).Str("currency", f.currency).Str("state", f.state);
  o.Str("notifyUrl", f.notifyUrl).Str("remark", f.remark).Str("created", f.created);
  o.Str("completed", f.completed);
  o.End();
  return out;
}

std::string DeliveryJson(const Delivery& d) {
  std::string out;
  JsonObject o(out);
  o.Int("id", d.id).Str("merchantId", d.merchantId).Str("kind", d.kind).Str("ref", d.ref);
  o.Str("url", d.url).Str("record", d.record).Str("fault", d.fault);
  // delivered is tested first, so a notification that got through reads "delivered" even with
  // tries left. Undelivered with left 2 is "pending", and with left 0 it is "given-up".
  o.Str("state", d.delivered ? "delivered" : d.left > 0 ? "pending" : "given-up");
  o.Bool("delivered", d.delivered).Int("left", d.left);
  // The array is built by hand in one string. A size above 1 means that something follows the
  // opening bracket, so the comma goes in before the next JsonObject starts appending to the same
  // string.
  std::string attempts = "[";
  for (const Attempt& a : d.attempts) {
    if (attempts.size() > 1) attempts += ',';
    JsonObject ao(attempts);
    ao.Str("at", a.at).Int("status", a.status).Str("reply", a.reply).Str("error", a.error);
    ao.Bool("delivered", a.delivered);
    ao.End();
  }
  // Raw takes text that is already JSON. Str would quote the array and turn it into one long
  // string.
  o.Raw("attempts", attempts + "]");
  o.Raw("headers", PairsJson(d.headers)).Str("body", d.body);
  o.End();
  return out;
}

std::string SwitchJson(const Fault& f) {
  std::string out;
  JsonObject o(out);
  o.Str("envelope", EnvelopeFaultName(f.envelope));
  // null tells a status that is not set from one set to an empty text, which is written as "".
  if (f.status)
    o.Str("status", *f.status);
  else
    o.Raw("status", "null");
  o.Bool("http500", f.http500);
  o.End();
  return out;
}

// Builds one page of any record type, with item turning a record into its JSON. The items are
// joined first, because the object that holds them is written in one pass.
template <class T, class F>
std::string ListJson(const Gateway::Listed<T>& l, F item) {
  std::string items = "[";
  for (const T& t : l.items) {
    if (items.size() > 1) items += ',';
    items += item(t);
  }
  std::string out;
  JsonObject o(out);
  o.Raw("items", items + "]").Int("total", static_cast<long long>(l.total));
  // A next of 0 means that there is no further page and becomes null. Otherwise it is sent as
  // text, so that a client that reads JSON numbers as doubles does not lose digits of a large
  // value.
  if (l.next == 0)
    o.Raw("next", "null");
  else
    o.Str("next", std::to_string(l.next));
  o.End();
  return out;
}

// The page, or 503 when the store could not be read.
template <class T, class F>
void ListReply(web::ResponseWriter& w, const Gateway::Listed<T>& l, F item) {
  // The error is tested before the items, so that a store that could not be read is not shown as
  // an empty list.
  if (!l.error.empty()) return JsonError(w, 503, l.error);
  Json(w, 200, ListJson(l, item));
}

// ---- Requests ----

struct Call {
  // The request and the writer are borrowed, so a Call must not outlive the request it was made
  // for. The params are owned copies.
  const web::Request& r;
  web::ResponseWriter& w;
  std::vector<std::string> params;  // the pattern's {names}, in order
};

// The body as a JSON object; an empty body is the empty object. false when
// the reply (400) is written.
bool BodyObject(Call& c, json::Value& v, std::initializer_list<std::string_view> known) {
  // Trimming first makes a body of blanks count as empty.
  std::string_view body = base::TrimSpace(c.r.body);
  if (body.empty()) {
    // Starting from a fresh Value drops whatever v held. With the kind set to Object and no
    // members, later lookups find nothing and each member counts as absent.
    v = json::Value();
    v.kind = json::Kind::Object;
    return true;
  }
  if (base::Error err = json::Parse(body, v)) {
    JsonError(c.w, 400, "the body is not JSON: " + err.Message());
    return false;
  }
  if (v.kind != json::Kind::Object) {
    JsonError(c.w, 400, "the body must be a JSON object");
    return false;
  }
  // An unknown member is refused rather than ignored, because a misspelt one would silently select
  // a default. For example, {"outcom":"failure"} sent to the pay route would otherwise pay the
  // order as a success. The reply lists the accepted names.
  for (const auto& [k, m] : v.members) {
    bool ok = false;
    for (std::string_view n : known) ok = ok || k == n;
    if (!ok) {
      std::string list;
      for (std::string_view n : known) list += (list.empty() ? "" : ", ") + std::string(n);
      JsonError(c.w, 400, "unknown member \"" + k + "\" (known: " + list + ")");
      return false;
    }
  }
  return true;
}

// A text member, null or absent as nullopt; false (400 written) for another kind.
bool TextMember(Call& c, const json::Value& v, std::string_view key,
                std::optional<std::string>& out) {
  // Cleared first, so that a null or absent member cannot leave an earlier value in out.
  out.reset();
  const json::Value* m = MemberOf(v, key);
  if (m == nullptr || m->kind == json::Kind::Null) return true;
  if (m->kind != json::Kind::String) {
    JsonError(c.w, 400, "\"" + std::string(key) + "\" must be a text or null");
    return false;
  }
  out = m->text;
  return true;
}

// Reads q, limit and before from the query into p. A parameter that is absent or empty leaves p's
// limit or before as it was, so the defaults are those of Gateway::Page.
bool ReadPage(Call& c, Gateway::Page& p) {
  web::Values q = web::ParseQuery(c.r.raw_query);
  // The first value of a repeated parameter counts: limit=5&limit=9 is read as 5. A missing one
  // gives an empty text.
  auto first = [&](std::string_view k) {
    const auto& v = web::FormValues(q, k);
    return v.empty() ? std::string() : v.front();
  };
  p.q = first("q");
  auto number = [&](std::string_view name, std::uint64_t min, std::uint64_t max,
                    std::uint64_t& out) {
    std::string text = first(name);
    if (text.empty()) return true;
    std::uint64_t n = 0;
    // from_chars stops at the first character that is not a digit, so the end must be compared
    // too, or "12x" would pass as 12. For an unsigned number it takes no sign, so "-1" fails, and
    // a value beyond 64 bits comes back in ec.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < min || n > max) {
      JsonError(c.w, 400,
                std::string(name) + " must be a whole number from " + std::to_string(min) +
                    (max == UINT64_MAX ? std::string(" up") : " to " + std::to_string(max)));
      return false;
    }
    out = n;
    return true;
  };
  // number writes a 64-bit value, so the limit goes through a local and is narrowed afterwards,
  // when it is known to be at most 1000. The || stops at the first bad parameter, so one error
  // reply is written, not two.
  std::uint64_t limit = p.limit;
  if (!number("limit", 1, kMaxLimit, limit) || !number("before", 1, UINT64_MAX, p.before))
    return false;
  p.limit = static_cast<std::size_t>(limit);
  return true;
}

// Text that is no valid id is answered as an unknown delivery, 404 rather than 400. That covers
// "7x", "0", "-3" and a number too large for int. id may have been changed even when this returns
// false.
bool DeliveryId(Call& c, const std::string& text, int& id) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || id <= 0) {
    JsonError(c.w, 404, "no delivery " + text);
    return false;
  }
  return true;
}

// An action's outcome: the object, or its refusal.
void Reply(Call& c, const Gateway::Acted& a, const std::function<std::string()>& object) {
  // The object is a callback because it must be built after the action has filled the record, and
  // is wanted only if the action succeeded. A refusal passes on the action's own status and
  // message.
  if (a.status != 200) return JsonError(c.w, a.status, a.error);
  Json(c.w, 200, object());
}

// ---- The routes ----

using RouteFn = std::function<void(Gateway&, const ControlSite&, Call&)>;

// One row of the routing table: api is the part that ApiRoutes publishes, fn the handler that
// ServeApi runs.
struct Route {
  ApiRoute api;
  RouteFn fn;
};

std::string PagesBase(const Gateway& g) {
  // Only the origin of the payment pages is wanted: an empty view.
  return g.State(View{.limit = 0, .q = {}}).pagesBase;
}

// A listed entry with its detail (the store's list carries the summary
// only): the failed step is in there.
journal::Entry Whole(Inspector& in, const journal::Entry& listed) {
  journal::Entry e;
  bool found = false;
  // An entry whose detail cannot be read, or that is gone since the list was taken, falls back to
  // its summary. The row is then shown without its failed step instead of failing the whole list.
  if (in.Journal().Get(listed.id, e, found) || !found) return listed;
  return e;
}

void RequestsList(const ControlSite& s, Call& c) {
  Gateway::Page p;
  if (!ReadPage(c, p)) return;
  journal::ListQuery q;
  q.limit = p.limit;
  q.before = static_cast<std::int64_t>(p.before);
  q.q = p.q;
  q.kind = kInboundKind;
  std::vector<journal::Entry> entries;
  // Without an inspector the list is an empty page, not an error. The query has been checked by
  // then, so a bad limit is still answered with 400.
  if (s.inspector == nullptr) return Json(c.w, 200, "{\"items\":[],\"total\":0,\"next\":null}");
  if (base::Error err = s.inspector->Journal().List(q, entries))
    return JsonError(c.w, 500, err.Message());
  // The total: every entry that matches, counted on their summaries.
  journal::ListQuery all = q;
  // The bound is lifted for the count, so that the total stays the same while a client pages back.
  // The limit of 1,000,000 also bounds the total.
  all.before = 0;
  all.limit = 1'000'000;
  std::vector<journal::Entry> matching;
  (void)s.inspector->Journal().List(all, matching);
  std::string items = "[";
  for (const journal::Entry& e : entries) {
    if (items.size() > 1) items += ',';
    // Each row costs one more journal read, since Whole fetches the entry again for its detail.
    items += InboundSummaryJson(Whole(*s.inspector, e));
  }
  std::string out;
  JsonObject o(out);
  o.Raw("items", items + "]").Int("total", static_cast<long long>(matching.size()));
  // A full page may have more behind it, so the last id becomes the next value of before. With
  // limit 50 and exactly 50 matches the client gets a next, and the page it then asks for is empty
  // with next null.
  if (entries.size() == p.limit && !entries.empty())
    o.Str("next", std::to_string(entries.back().id));
  else
    o.Raw("next", "null");
  o.End();
  Json(c.w, 200, out);
}

void RequestGet(const ControlSite& s, Call& c) {
  // The id stays 0 and found stays false unless the whole text is a positive number. A malformed
  // id, an unknown one and an absent inspector therefore end in the same 404, while a failed read
  // is a 500.
  std::int64_t id = 0;
  const std::string& text = c.params[0];
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  journal::Entry e;
  bool found = false;
  if (s.inspector != nullptr && ec == std::errc() && end == text.data() + text.size() && id > 0) {
    if (base::Error err = s.inspector->Journal().Get(id, e, found))
      return JsonError(c.w, 500, err.Message());
  }
  // The kind is checked as well, so that the id of another kind of journal entry is not served as
  // an inbound request.
  if (!found || e.kind != kInboundKind) return JsonError(c.w, 404, "no request " + text);
  Json(c.w, 200, InboundJson(e));
}

// Sets the fault for the next answer, or with answer false for the next notification. The body
// describes the whole switch: a member left out takes the default of Fault, not the value set
// before, so an empty body puts the switch back to its defaults.
void SetSwitch(Gateway& g, Call& c, bool answer) {
  json::Value v;
  if (!BodyObject(c, v, {"envelope", "status", "http500"})) return;
  Fault f;
  std::optional<std::string> envelope, status;
  if (!TextMember(c, v, "envelope", envelope) || !TextMember(c, v, "status", status)) return;
  // A text that ParseEnvelopeFault does not know is refused with the list of names. An absent or
  // null envelope keeps the default.
  if (envelope) {
    std::optional<Fault::Envelope> e = ParseEnvelopeFault(*envelope);
    if (!e)
      return JsonError(c.w, 400,
                       "envelope must be one of none, unsigned, badsign, emptykey, nokey, "
                       "notjson");
    f.envelope = *e;
  }
  f.status = status;
  if (const json::Value* h = MemberOf(v, "http500"); h && h->kind != json::Kind::Null) {
    if (h->kind != json::Kind::Bool) return JsonError(c.w, 400, "http500 must be true or false");
    f.http500 = h->boolean;
  }
  // Tested after both members are read, so {"http500":false} is still accepted for a notification.
  if (!answer && f.http500)
    return JsonError(c.w, 400,
                     "http500 applies to answers only: a notification is sent, not answered");
  // The switch as set, not as read back: on a shared store another
  // instance may already have used it.
  if (base::Error err = answer ? g.SetNextAnswer(f) : g.SetNextNotification(f))
    return JsonError(c.w, 503, "sandbox state not stored, try again (" + err.Message() + ")");
  Json(c.w, 200, SwitchJson(f));
}

void Trigger(Gateway& g, Call& c) {
  json::Value v;
  if (!BodyObject(c, v, {"kind", "status", "order", "refund", "url", "fields"})) return;
  Gateway::Trigger t;
  std::optional<std::string> kind, status, order, refund, url;
  if (!TextMember(c, v, "kind", kind) || !TextMember(c, v, "status", status) ||
      !TextMember(c, v, "order", order) || !TextMember(c, v, "refund", refund) ||
      !TextMember(c, v, "url", url))
    return;
  // kind is the one member required here. Its value is passed on unchecked, and any refusal of it
  // comes back in the Acted below.
  if (!kind) return JsonError(c.w, 400, "kind missing: \"payment\" or \"refund\"");
  t.kind = *kind;
  // The defaults replace absent or null members only. An explicit "" for status stays empty and
  // does not become SUCCESS.
  t.status = status.value_or("SUCCESS");
  t.order = order.value_or("");
  t.refund = refund.value_or("");
  t.url = url.value_or("");
  if (const json::Value* f = MemberOf(v, "fields"); f && f->kind != json::Kind::Null) {
    if (f->kind != json::Kind::Object)
      return JsonError(c.w, 400, "fields must be an object of texts");
    // The fields keep the order of the parsed body. A null inside fields is refused, unlike a null
    // top-level member, which counts as absent.
    for (const auto& [k, m] : f->members) {
      if (m.kind != json::Kind::String)
        return JsonError(c.w, 400, "fields." + k + " must be a text");
      t.fields.emplace_back(k, m.text);
    }
  }
  Delivery d;
  // Notification fills d, and the lambda reads d only when the status is 200.
  Gateway::Acted a = g.Notification(t, d);
  Reply(c, a, [&] { return DeliveryJson(d); });
}

// {"code":...}: a verification code the action read.
void ReplyCode(Call& c, const Gateway::Acted& a, const std::string& code) {
  Reply(c, a, [&] {
    std::string out;
    JsonObject(out).Str("code", code).End();
    return out;
  });
}

// A record looked up by the path's id: 503 when the store could not be
// read, 404 when there is none, else the record as json makes it.
template <class T, class F>
void ReplyFound(Call& c, const std::optional<T>& found, const std::string& unavailable,
                std::string_view what, F json) {
  // The store's failure must be tested first. A failed read also leaves found empty, and a 404
  // would tell the client that the record does not exist. The 404 text uses params[0], so this
  // suits only routes with a {name} in their pattern.
  if (!unavailable.empty()) return JsonError(c.w, 503, unavailable);
  if (!found) return JsonError(c.w, 404, "no " + std::string(what) + " " + c.params[0]);
  Json(c.w, 200, json(*found));
}

// Built once, on the first call, and shared by all requests; the handlers capture nothing, so a
// request's state lives in its Call. ServeApi runs the first row that fits path and method. A new
// literal path beside a {name}, such as /api/orders/summary, must therefore stand before
// /api/orders/{paymentOrderId}, or it would be taken as an order id.
const std::vector<Route>& Routes() {
  static const std::vector<Route> kRoutes = {
      {{"GET", "/api/bindings"},
       [](Gateway& g, const ControlSite&, Call& c) {
         Gateway::Page p;
         if (ReadPage(c, p)) ListReply(c.w, g.ListBindings(p), BindingJson);
       }},
      {{"GET", "/api/bindings/{bindCardId}"},
       [](Gateway& g, const ControlSite&, Call& c) {
         std::string unavailable;
         // The second argument receives the reason when the store could not be read, which the
         // empty optional alone could not tell from an unknown id.
         std::optional<Binding> b = g.FindBindingById(c.params[0], &unavailable);
         ReplyFound(c, b, unavailable, "binding", [&](const Binding& x) { return BindingJson(x); });
       }},
      {{"GET", "/api/bindings/{bindCardId}/code"},
       [](Gateway& g, const ControlSite&, Call& c) {
         std::string code;
         // C++ does not fix which argument is evaluated first. That is harmless because ReplyCode
         // takes code by reference and reads it in its body, after BindingCode has filled it.
         // Passed by value, it could be copied while still empty.
         ReplyCode(c, g.BindingCode(c.params[0], code), code);
       }},
      {{"GET", "/api/orders"},
       [](Gateway& g, const ControlSite&, Call& c) {
         Gateway::Page p;
         if (!ReadPage(c, p)) return;
         // Fetched once for the page, as asking in the lambda would query the gateway's state
         // again for each order.
         std::string base = PagesBase(g);
         ListReply(c.w, g.ListOrders(p), [&](const Order& o) { return OrderJson(o, base); });
       }},
      {{"GET", "/api/orders/{paymentOrderId}"},
       [](Gateway& g, const ControlSite&, Call& c) {
         std::string unavailable;
         std::optional<Order> o = g.FindOrder(c.params[0], &unavailable);
         ReplyFound(c, o, unavailable, "order",
                    [&](const Order& x) { return OrderJson(x, PagesBase(g)); });
       }},
      {{"GET", "/api/orders/{paymentOrderId}/code"},
       [](Gateway& g, const ControlSite&, Call& c) {
         std::string code;
         ReplyCode(c, g.OrderCode(c.params[0], code), code);
       }},
      {{"POST", "/api/orders/{paymentOrderId}/pay"},
       [](Gateway& g, const ControlSite&, Call& c) {
         json::Value v;
         if (!BodyObject(c, v, {"outcome"})) return;
         std::optional<std::string> outcome;
         if (!TextMember(c, v, "outcome", outcome)) return;
         // The comparison is exact, so "Success" is refused instead of being read as one of the
         // two outcomes.
         if (outcome && *outcome != "success" && *outcome != "failure")
           return JsonError(c.w, 400, "outcome must be \"success\" or \"failure\"");
         Order o;
         // No outcome, or a null one, means success: an empty body pays the order, and only
         // "failure" passes false.
         Gateway::Acted a = g.PayOrder(c.params[0], !outcome || *outcome == "success", o);
         Reply(c, a, [&] { return OrderJson(o, PagesBase(g)); });
       }},
      {{"GET", "/api/refunds"},
       [](Gateway& g, const ControlSite&, Call& c) {
         Gateway::Page p;
         if (ReadPage(c, p)) ListReply(c.w, g.ListRefunds(p), RefundJson);
       }},
      {{"GET", "/api/refunds/{serialNumber}"},
       [](Gateway& g, const ControlSite&, Call& c) {
         std::string unavailable;
         std::optional<Refund> f = g.FindRefund(c.params[0], &unavailable);
         ReplyFound(c, f, unavailable, "refund", [&](const Refund& x) { return RefundJson(x); });
       }},
      {{"POST", "/api/refunds/{serialNumber}/complete"},
       [](Gateway& g, const ControlSite&, Call& c) {
         Refund f;
         Gateway::Acted a = g.CompleteRefundNow(c.params[0], f);
         Reply(c, a, [&] { return RefundJson(f); });
       }},
      {{"GET", "/api/deliveries"},
       [](Gateway& g, const ControlSite&, Call& c) {
         Gateway::Page p;
         if (ReadPage(c, p)) ListReply(c.w, g.ListDeliveries(p), DeliveryJson);
       }},
      {{"GET", "/api/deliveries/{id}"},
       [](Gateway& g, const ControlSite&, Call& c) {
         int id = 0;
         if (!DeliveryId(c, c.params[0], id)) return;
         std::string unavailable;
         std::optional<Delivery> d = g.FindDelivery(id, &unavailable);
         ReplyFound(c, d, unavailable, "delivery",
                    [&](const Delivery& x) { return DeliveryJson(x); });
       }},
      {{"POST", "/api/deliveries/{id}/resend"},
       [](Gateway& g, const ControlSite&, Call& c) {
         int id = 0;
         if (!DeliveryId(c, c.params[0], id)) return;
         Delivery d;
         Gateway::Acted a = g.ResendDelivery(id, d);
         Reply(c, a, [&] { return DeliveryJson(d); });
       }},
      {{"GET", "/api/requests"},
       [](Gateway&, const ControlSite& s, Call& c) { RequestsList(s, c); }},
      {{"GET", "/api/requests/{id}"},
       [](Gateway&, const ControlSite& s, Call& c) { RequestGet(s, c); }},
      {{"GET", "/api/switches"},
       [](Gateway& g, const ControlSite&, Call& c) {
         std::string unavailable;
         // Both reads report into the same text, and a reason found there turns the whole reply
         // into a 503 instead of showing a default switch as the real one.
         Fault answer = g.NextAnswer(&unavailable), notification = g.NextNotification(&unavailable);
         if (!unavailable.empty()) return JsonError(c.w, 503, unavailable);
         std::string out;
         JsonObject(out)
             .Raw("answer", SwitchJson(answer))
             .Raw("notification", SwitchJson(notification))
             .End();
         Json(c.w, 200, out);
       }},
      {{"PUT", "/api/switches/answer"},
       [](Gateway& g, const ControlSite&, Call& c) { SetSwitch(g, c, true); }},
      {{"PUT", "/api/switches/notification"},
       [](Gateway& g, const ControlSite&, Call& c) { SetSwitch(g, c, false); }},
      {{"POST", "/api/notifications"},
       [](Gateway& g, const ControlSite&, Call& c) { Trigger(g, c); }},
      {{"GET", "/api/openapi.json"},
       [](Gateway&, const ControlSite& s, Call& c) {
         // Read again for each request, so an edited document is served without a restart. The
         // text is sent as it stands, without being parsed.
         auto [text, err] =
             base::ReadWholeFile(s.openapiPath, kMaxDocument, base::FileKind::kRegular);
         if (err) return JsonError(c.w, 500, "the OpenAPI document: " + err.Message());
         Json(c.w, 200, text);
       }},
  };
  return kRoutes;
}

// Splits a path at its slashes into views of the caller's text, which must outlive them.
// "/api/orders/42" gives api, orders and 42. A trailing slash counts: "/api/orders/" gives api,
// orders and an empty third segment.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path.front() == '/') path.remove_prefix(1);
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

// The pattern's {names} for path; nullopt when it does not fit.
std::optional<std::vector<std::string>> Fit(std::string_view pattern, std::string_view path) {
  std::vector<std::string_view> want = Segments(pattern), got = Segments(path);
  // A {name} stands for exactly one segment, so the counts must agree. This keeps
  // /api/orders/42/code from fitting /api/orders/{paymentOrderId}.
  if (want.size() != got.size()) return std::nullopt;
  std::vector<std::string> params;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].starts_with('{')) {
      // "/api/orders/" has three segments, the last one empty, and would otherwise fit the order
      // pattern with an empty id.
      if (got[i].empty()) return std::nullopt;
      params.emplace_back(got[i]);
    } else if (want[i] != got[i]) {
      return std::nullopt;
    }
  }
  return params;
}

// Returns true when the request is refused and its reply is written, false when it may go on.
bool Refuse(const ControlSite& s, web::ResponseWriter& w, const web::Request& r) {
  switch (journal::Check(s.access, r)) {
    case journal::Verdict::kAllowed:
      return false;
    case journal::Verdict::kAddress:
      JsonError(w, 403,
                "the control API and the inspector answer only this machine (loopback); start "
                "the sandbox with --api-token-env NAME to let other clients in with the token");
      return true;
    case journal::Verdict::kToken:
      // HTTP requires a 401 to name the scheme that the client should use.
      w.Header().Set("WWW-Authenticate", "Bearer realm=\"quickpay-sandbox\"");
      // An empty configured token gets its own message, since the remedy is then on the operator's
      // side and not in the client's header.
      JsonError(w, 401,
                s.access.token.empty()
                    ? "the token variable named by --api-token-env is empty: no one is let in"
                    : "this API needs the token of --api-token-env: send Authorization: Bearer "
                      "TOKEN");
      return true;
  }
  // A verdict outside the cases above counts as refused, though without a reply. A new Verdict
  // therefore needs its own case.
  return true;
}

void ServeApi(Gateway& g, const ControlSite& s, web::ResponseWriter& w, const web::Request& r) {
  // Access is decided before any route is looked up, so a refused client cannot tell existing
  // routes from unknown ones.
  if (Refuse(s, w, r)) return;
  // HEAD is looked up as GET, so the table needs no rows for it.
  std::string method = r.method == "HEAD" ? "GET" : r.method;
  std::string allow;
  for (const Route& route : Routes()) {
    std::optional<std::vector<std::string>> params = Fit(route.api.pattern, r.path);
    if (!params) continue;
    if (method != route.api.method) {
      // The path fits but the method does not. The search goes on, as a later row may hold the
      // same path with the right method; the methods collected here make the Allow header. DELETE
      // /api/refunds/7 ends as 405 with Allow: GET.
      allow += (allow.empty() ? "" : ", ") + std::string(route.api.method);
      continue;
    }
    Call c{r, w, std::move(*params)};
    route.fn(g, s, c);
    return;
  }
  if (!allow.empty()) {
    w.Header().Set("Allow", allow);
    return JsonError(w, 405, "method not allowed");
  }
  JsonError(w, 404, "no such API route: " + r.path + " (see /api/openapi.json)");
}

// ---- Pages: the login and the inspector ----

void Html(web::ResponseWriter& w, int status, const std::string& page) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // The policy lets a page use inline styles and nothing else: scripts, images and outside style
  // sheets are blocked, so a template that adds one needs a change here. Forms still submit, as
  // default-src does not govern form targets.
  w.Header().Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(page);
}

// Only a path of this site: "/..." but not "//host".
std::string LocalPath(const std::string& next) {
  // Browsers read a backslash in a URL as a slash, so "/\host" would leave the site just as
  // "//host" does. Anything unfit becomes "/".
  if (next.empty() || next.front() != '/' || next.starts_with("//") ||
      next.find('\\') != std::string::npos)
    return "/";
  // The path ends up in a Location header, where a line break could start another header, and
  // browsers drop tabs from URLs, which would turn a slash, a tab and a slash into "//". The char
  // is unsigned so that UTF-8 bytes from 0x80 up do not count as negative and thus as below 0x20.
  for (unsigned char ch : next)
    if (ch < 0x20 || ch == 0x7f) return "/";
  return next;
}

void LoginPage(web::ResponseWriter& w, int status, const std::string& next,
               const std::string& note) {
  web::TemplateData d;
  // Checked here as well because callers pass the raw query value or request target. LocalPath
  // leaves a path that it has already accepted unchanged.
  d.set("next", LocalPath(next));
  d.set("note", note);
  d.set("hasNote", !note.empty());
  Html(w, status, Render("login.html", d, "登录"));
}

void Login(const ControlSite& s, web::ResponseWriter& w, const web::Request& r) {
  if (r.method == "GET" || r.method == "HEAD") {
    std::string next = "/";
    const auto& v = web::FormValues(web::ParseQuery(r.raw_query), "next");
    if (!v.empty()) next = v.front();
    return LoginPage(w, 200, next, "");
  }
  if (r.method != "POST") {
    w.Header().Set("Allow", "GET, HEAD, POST");
    return web::Error(w, "method not allowed", 405);
  }
  web::Values form = web::ParseForm(r);
  auto first = [&](std::string_view k) {
    const auto& v = web::FormValues(form, k);
    return v.empty() ? std::string() : v.front();
  };
  std::string next = LocalPath(first("next"));
  // With no token to ask for, the form has nothing to check: the browser is sent on and gets no
  // cookie.
  if (!s.access.token_required) {
    w.Header().Set("Location", next);
    // 303 makes the browser follow with a GET, so reloading the target does not post the form
    // again.
    w.WriteHeader(303);
    return;
  }
  // The form comes back with the same next, so a second try still leads to the page first asked
  // for.
  if (!journal::IsToken(s.access, first("token")))
    return LoginPage(w, 401, next, "令牌不对（token is wrong）。");
  // The cookie carries what SessionValue makes of the token. HttpOnly hides it from page scripts,
  // and SameSite=Strict keeps the browser from sending it with requests that other sites start.
  std::string cookie = std::string(kSandboxCookie) + "=" + journal::SessionValue(s.access.token) +
                       "; Path=/; HttpOnly; SameSite=Strict";
  // Secure is added under HTTPS only. Over plain HTTP a browser may drop such a cookie, and the
  // user would be asked to log in again and again.
  if (s.https) cookie += "; Secure";
  w.Header().Set("Set-Cookie", cookie);
  w.Header().Set("Location", next);
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(303);
}

void Logout(web::ResponseWriter& w, const web::Request& r) {
  // POST only, so that following or prefetching a link, which is a GET, does not log the user out.
  if (r.method != "POST") {
    w.Header().Set("Allow", "POST");
    return web::Error(w, "method not allowed", 405);
  }
  // Max-Age=0 makes the browser delete the cookie. The name and Path must equal those set in
  // Login, or the browser would treat it as a different cookie and keep the old one.
  w.Header().Set("Set-Cookie",
                 std::string(kSandboxCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  w.Header().Set("Location", "/login");
  w.WriteHeader(303);
}

// Turns the entry's recorded steps into rows for the template. The result is the base to which
// InspectorPage adds its own values, and a detail without a steps array gives an empty list.
web::TemplateData StepsData(const json::Value& detail, const journal::Entry& e) {
  web::TemplateList steps;
  if (const json::Value* list = MemberOf(detail, "steps");
      list && list->kind == json::Kind::Array) {
    for (const json::Value& s : list->items) {
      web::TemplateData d;
      // A member that is missing or not a text becomes an empty text, so an incomplete step still
      // gets its row.
      auto text = [&](std::string_view k) {
        const json::Value* m = MemberOf(s, k);
        return m && m->kind == json::Kind::String ? m->text : std::string();
      };
      const json::Value* ran = MemberOf(s, "ran");
      const json::Value* us = MemberOf(s, "duration_us");
      // A step without a ran member counts as skipped.
      bool didRun = ran && ran->boolean;
      d.set("name", text("name"));
      d.set("label", text("label"));
      d.set("value", text("value"));
      d.set("error", text("error"));
      d.set("failed", !text("error").empty());
      d.set("ran", didRun);
      d.set("skipped", !didRun);
      char buf[32];
      // The journal holds microseconds and the page shows milliseconds: 1500 becomes "1.500 ms". A
      // step without a duration shows "0.000 ms".
      std::snprintf(buf, sizeof buf, "%.3f ms", us ? us->number / 1000.0 : 0.0);
      d.set("duration", std::string(buf));
      steps.push_back(d);
    }
  }
  web::TemplateData out;
  out.set("steps", steps);
  (void)e;
  return out;
}

// Joins an array into one text. A two-element array inside it is a name and value pair:
// [["Host","x"],["Accept","y"]] gives "Host: x" and "Accept: y" with sep between them, while
// ["a","b"] with ", " gives "a, b". A null pointer or another kind gives an empty text.
std::string Joined(const json::Value* list, std::string_view sep) {
  std::string out;
  if (list == nullptr || list->kind != json::Kind::Array) return out;
  for (const json::Value& v : list->items) {
    if (!out.empty()) out += sep;
    if (v.kind == json::Kind::Array && v.items.size() == 2)
      out += v.items[0].text + ": " + v.items[1].text;
    else
      out += v.text;
  }
  return out;
}

void InspectorList(const ControlSite& s, web::ResponseWriter& w, const web::Request& r) {
  web::Values query = web::ParseQuery(r.raw_query);
  auto first = [&](std::string_view k) {
    const auto& v = web::FormValues(query, k);
    return v.empty() ? std::string() : v.front();
  };
  journal::ListQuery q;
  q.limit = 100;
  q.kind = kInboundKind;
  q.q = first("q");
  // Only the word "failed" reaches the query. Any other outcome in the URL means no filter.
  q.outcome = first("outcome") == "failed" ? "failed" : "";
  std::int64_t before = 0;
  std::string b = first("before");
  // Unlike ReadPage, the page forgives a bad before: text that is no number leaves 0, the newest
  // page, and a negative one is set to 0 below.
  std::from_chars(b.data(), b.data() + b.size(), before);
  q.before = before > 0 ? before : 0;
  std::vector<journal::Entry> entries;
  base::Error err;
  if (s.inspector != nullptr) err = s.inspector->Journal().List(q, entries);
  web::TemplateList rows;
  for (const journal::Entry& listed : entries) {
    // The inspector can be dereferenced here because entries stays empty when it is null.
    const journal::Entry e = Whole(*s.inspector, listed);
    json::Value detail;
    (void)json::Parse(e.detail, detail);
    web::TemplateData d;
    d.set("id", std::to_string(e.id));
    d.set("time", journal::FormatTime(e.time_ms));
    d.set("path", e.route);
    d.set("operation", journal::OperationName(e.route));
    d.set("status", e.status);
    d.set("check", e.check);
    d.set("error", e.error);
    // refused means that an error was recorded. failed is wider: it also covers a request without
    // an error whose status is FAILED.
    d.set("refused", !e.error.empty());
    d.set("failed", !e.error.empty() || e.status == "FAILED");
    d.set("requestId", e.request_id);
    const json::Value* diag = MemberOf(detail, "diagnosis");
    const json::Value* step = diag ? MemberOf(*diag, "step") : nullptr;
    d.set("failedStep", step ? step->text : std::string());
    rows.push_back(d);
  }
  web::TemplateData d;
  d.set("requests", rows);
  d.set("hasRequests", !entries.empty());
  d.set("q", q.q);
  d.set("onlyFailed", q.outcome == "failed");
  d.set("enabled", s.inspector != nullptr && s.inspector->Journal().Enabled());
  d.set("listError", err ? err.Message() : std::string());
  d.set("hasListError", static_cast<bool>(err));
  // A full page of 100 gets a link to older entries, which keeps the search and the filter. The
  // search text is escaped, or an & in it would end the parameter early. Exactly 100 matches lead
  // to an empty last page.
  if (entries.size() == q.limit)
    d.set("more", "/inspector?before=" + std::to_string(entries.back().id) +
                      (q.q.empty() ? "" : "&q=" + base::PercentEscape(q.q)) +
                      (q.outcome.empty() ? "" : "&outcome=failed"));
  Html(w, 200, Render("inspector.html", d, "入站请求"));
}

void InspectorPage(const ControlSite& s, web::ResponseWriter& w, const std::string& idText) {
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
  journal::Entry e;
  bool found = false;
  // An id that is not a number, an unknown one and a failed read all leave found false and give
  // the same not-found page.
  if (s.inspector != nullptr && ec == std::errc() && end == idText.data() + idText.size())
    (void)s.inspector->Journal().Get(id, e, found);
  if (!found || e.kind != kInboundKind)
    return Html(w, 404, Render("notfound.html", web::TemplateData(), "未找到"));
  json::Value detail;
  (void)json::Parse(e.detail, detail);
  web::TemplateData d = StepsData(detail, e);
  // Takes a pointer and accepts null, so that an absent certificate shows as empty fields without
  // a test at each use.
  auto text = [&](const json::Value* obj, std::string_view k) {
    const json::Value* m = obj ? MemberOf(*obj, k) : nullptr;
    return m && m->kind == json::Kind::String ? m->text : std::string();
  };
  d.set("id", std::to_string(e.id));
  d.set("time", journal::FormatTime(e.time_ms));
  d.set("path", e.route);
  d.set("operation", journal::OperationName(e.route));
  d.set("status", e.status);
  d.set("check", e.check);
  d.set("error", e.error);
  d.set("refused", !e.error.empty());
  d.set("requestHeaders", Joined(MemberOf(detail, "request_headers"), "\n"));
  d.set("encryptKey", e.encrypt_key);
  d.set("bodySize", std::to_string(e.request_cipher_size));
  d.set("bodySha256", e.request_cipher_sha256);
  d.set("decrypted", e.record_json);
  d.set("absent", Joined(MemberOf(detail, "absent"), ", "));
  d.set("nulls", Joined(MemberOf(detail, "nulls"), ", "));
  d.set("signingText", e.signing_text);
  d.set("hasSigningText", !e.signing_text.empty());
  d.set("sha1Hex", e.signing_sha1);
  d.set("sha1Base64", text(&detail, "sha1_base64"));
  d.set("hmac", e.hmac);
  const json::Value* cert = MemberOf(detail, "certificate");
  // Each key gets a prefix in the template, so subject becomes cert_subject. This keeps the
  // certificate's error apart from the request's own error, set above.
  for (const char* k : {"file", "subject", "issuer", "serial", "sha256", "not_after", "error"})
    d.set(std::string("cert_") + k, text(cert, k));
  d.set("certHasError", !text(cert, "error").empty());
  d.set("answerStatus", std::to_string(e.answer_status));
  std::string headers;
  for (const auto& [k, v] : e.answer_headers) headers += k + ": " + v + "\n";
  d.set("answerHeaders", headers);
  d.set("answer", e.answer);
  d.set("fault", text(&detail, "fault"));
  d.set("errorMsg", text(&detail, "error_msg"));
  const json::Value* diag = MemberOf(detail, "diagnosis");
  // The diag values are set only when this is true, so the template must test hasDiagnosis before
  // it uses them.
  bool hasDiag = diag != nullptr && diag->kind == json::Kind::Object;
  d.set("hasDiagnosis", hasDiag);
  if (hasDiag) {
    d.set("diagStep", text(diag, "step"));
    d.set("diagExpected", text(diag, "expected"));
    web::TemplateList causes;
    if (const json::Value* list = MemberOf(*diag, "causes");
        list && list->kind == json::Kind::Array)
      for (const json::Value& cse : list->items) {
        web::TemplateData cd;
        cd.set("cause", cse.text);
        causes.push_back(cd);
      }
    d.set("causes", causes);
    const json::Value* show = MemberOf(*diag, "show_text");
    d.set("diagShowText", show && show->boolean);
  }
  Html(w, 200, Render("request.html", d, "入站请求 " + std::to_string(e.id)));
}

}  // namespace

// Copied from the table that ServeApi searches, so what is published cannot drift from what is
// served.
std::vector<ApiRoute> ApiRoutes() {
  std::vector<ApiRoute> out;
  for (const Route& r : Routes()) out.push_back(r.api);
  return out;
}

journal::AccessRule SandboxAccess(bool tokenRequired, std::string token) {
  journal::AccessRule rule;
  // With a token every address may come in with it; without, loopback only.
  rule.any = tokenRequired;
  rule.token_required = tokenRequired;
  rule.token = std::move(token);
  // The same constant that Login and Logout write, so the access check looks for the cookie they
  // set.
  rule.session_cookie = std::string(kSandboxCookie);
  return rule;
}

// Guards pages outside the control paths: true lets the caller go on, false means that the login
// page is already written. When no token is required it returns true without asking for a verdict.
bool DashboardAllowed(const ControlSite& c, web::ResponseWriter& w, const web::Request& r) {
  if (!c.access.token_required || journal::Check(c.access, r) == journal::Verdict::kAllowed)
    return true;
  // After login the browser comes back with a GET, which suits the target of a GET only. Other
  // methods lead to the start page.
  std::string next = r.method == "GET" ? r.target : "/";
  LoginPage(
      w, 401, next,
      c.access.token.empty()
          ? "--api-token-env 指定的变量为空，沙箱不让任何人进入（the token variable is empty: "
            "no one is let in）。"
          : "");
  return false;
}

// Returns true once a reply is written, also for an error, and the caller must then write nothing
// more.
bool ServeControl(Gateway& g, const ControlSite& c, web::ResponseWriter& w, const web::Request& r) {
  // The slash in the prefix keeps a path such as /apix out. A bare /api is taken too and gets the
  // JSON 404 instead of falling through to the caller.
  if (r.path.starts_with("/api/") || r.path == "/api") {
    ServeApi(g, c, w, r);
    return true;
  }
  // Login and logout come before any access check, since a client without a session must be able
  // to reach the form.
  if (r.path == "/login") {
    Login(c, w, r);
    return true;
  }
  if (r.path == "/logout") {
    Logout(w, r);
    return true;
  }
  if (r.path == "/inspector" || r.path.starts_with("/inspector/")) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      web::Error(w, "method not allowed", 405);
      return true;
    }
    switch (journal::Check(c.access, r)) {
      case journal::Verdict::kAllowed:
        break;
      case journal::Verdict::kAddress:
        web::Error(w,
                   "403 Forbidden: the inspector answers only this machine (loopback); start "
                   "the sandbox with --api-token-env NAME to let other clients in with the token",
                   403);
        return true;
      case journal::Verdict::kToken:
        // The target goes into the form as next, so a successful login leads back to the entry
        // that was asked for.
        LoginPage(w, 401, r.target, "");
        return true;
    }
    // With or without the final slash the list is shown. Otherwise the rest of the path is the id:
    // /inspector/17 gives "17", while /inspector/17/x gives "17/x", which is no number and ends as
    // not found.
    if (r.path == "/inspector" || r.path == "/inspector/")
      InspectorList(c, w, r);
    else
      InspectorPage(c, w, r.path.substr(std::string_view("/inspector/").size()));
    return true;
  }
  return false;
}

}  // namespace sandbox
