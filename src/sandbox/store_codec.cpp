/*
 * Turns bindings, orders, refunds and deliveries into store rows and back. ToRow copies what the
 * store filters, sorts and schedules by into columns and writes the record as a JSON document;
 * FromRow parses that document and takes seq and, where a record has them, due times and lease
 * state from the columns. One member list per record drives both the Writer and the Reader, so the
 * two directions cannot drift apart. WallClock converts due times between the process's steady
 * clock and the wall-clock milliseconds that are stored. Faults have a small JSON text of their
 * own.
 */
#include "sandbox/store_codec.hpp"

#include <utility>
#include <vector>

#include "utils/json.hpp"

namespace sandbox {
namespace {

namespace json = utils::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Writes one JSON object, member by member.
struct Writer {
  std::string out = "{";
  void Key(std::string_view k) {
    // A length above 1 means that a member already follows the opening brace, so a comma is due.
    if (out.size() > 1) out.push_back(',');
    json::AppendString(out, k);
    out.push_back(':');
  }
  void operator()(std::string_view k, const std::string& v) {
    Key(k);
    json::AppendString(out, v);
  }
  void operator()(std::string_view k, long long v) {
    Key(k);
    out += std::to_string(v);
  }
  void operator()(std::string_view k, int v) { (*this)(k, static_cast<long long>(v)); }
  // A bare char pointer would end up here and be written as true, since it converts to bool more
  // readily than to std::string; text has to be passed as a std::string.
  void operator()(std::string_view k, bool v) {
    Key(k);
    out += v ? "true" : "false";
  }
  // Written as an array of [name, value] pairs rather than an object, which keeps the order and
  // any repeated names.
  void operator()(std::string_view k, const Headers& v) {
    Key(k);
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      out.push_back('[');
      json::AppendString(out, v[i].first);
      out.push_back(',');
      json::AppendString(out, v[i].second);
      out.push_back(']');
    }
    out.push_back(']');
  }
  void operator()(std::string_view k, const std::vector<Attempt>& v);
  std::string Done() { return out + "}"; }
};

// Reads the members of one JSON object; a member that is missing keeps
// the value it had (a document of an older sandbox lacks newer members).
struct Reader {
  // A reference only: the parsed value has to outlive the Reader.
  const json::Value& v;
  const json::Value* At(std::string_view k) const {
    for (const auto& [name, m] : v.members)
      if (name == k) return &m;
    return nullptr;
  }
  void operator()(std::string_view k, std::string& out) const {
    // A member of another kind is treated like a missing one, so the old value stays.
    if (const json::Value* m = At(k); m && m->kind == json::Kind::String) out = m->text;
  }
  void operator()(std::string_view k, long long& out) const {
    if (const json::Value* m = At(k); m && m->kind == json::Kind::Number)
      out = static_cast<long long>(m->number);
  }
  void operator()(std::string_view k, int& out) const {
    // Starts from the present value, so that a missing member leaves it as it was.
    long long n = out;
    (*this)(k, n);
    out = static_cast<int>(n);
  }
  void operator()(std::string_view k, bool& out) const {
    if (const json::Value* m = At(k); m && m->kind == json::Kind::Bool) out = m->boolean;
  }
  void operator()(std::string_view k, Headers& out) const {
    const json::Value* m = At(k);
    if (!m) return;
    // Cleared only once the member is known to exist; the stored list then replaces the old one,
    // and entries that are not pairs are left out.
    out.clear();
    for (const auto& pair : m->items)
      if (pair.items.size() == 2) out.emplace_back(pair.items[0].text, pair.items[1].text);
  }
  void operator()(std::string_view k, std::vector<Attempt>& out) const;
};

// Each record's members, in one list that writes and reads them.
template <class V, class A>
void Members(V& v, A& a) {
  // The names are the stored format: after a rename, the Reader would no longer find the member in
  // existing documents and would quietly keep the default.
  v("at", a.at);
  v("status", a.status);
  v("reply", a.reply);
  v("error", a.error);
  v("delivered", a.delivered);
}

// The record's seq is not in the list; Read takes it from the column, so the number is kept in one
// place.
template <class V, class B>
void MembersOfBinding(V& v, B& b) {
  v("bindCardId", b.bindCardId);
  v("merchantId", b.merchantId);
  v("merchantUserId", b.merchantUserId);
  v("bankCardNumber", b.bankCardNumber);
  v("name", b.name);
  v("phoneNumber", b.phoneNumber);
  v("cardType", b.cardType);
  v("bindStatus", b.bindStatus);
  v("code", b.code);
  v("created", b.created);
}

template <class V, class O>
void MembersOfOrder(V& v, O& o) {
  v("paymentOrderId", o.paymentOrderId);
  v("merchantId", o.merchantId);
  v("requestId", o.requestId);
  v("orderAmount", o.orderAmount);
  v("orderCurrency", o.orderCurrency);
  v("amountCents", o.amountCents);
  v("paymentModeCode", o.paymentModeCode);
  v("notifyUrl", o.notifyUrl);
  v("callbackUrl", o.callbackUrl);
  v("remark", o.remark);
  v("merchantUserId", o.merchantUserId);
  v("bindCardId", o.bindCardId);
  v("productSummary", o.productSummary);
  v("payerName", o.payerName);
  v("state", o.state);
  v("code", o.code);
  v("created", o.created);
  v("completed", o.completed);
  v("bankSerial", o.bankSerial);
  v("refundedCents", o.refundedCents);
  v("refundCount", o.refundCount);
}

// The due time is left out on purpose of the document: it depends on this process's clock and
// travels in the due_ms column.
template <class V, class F>
void MembersOfRefund(V& v, F& f) {
  v("serialNumber", f.serialNumber);
  v("merchantId", f.merchantId);
  v("requestId", f.requestId);
  v("paymentOrderId", f.paymentOrderId);
  v("amount", f.amount);
  v("currency", f.currency);
  v("amountCents", f.amountCents);
  v("notifyUrl", f.notifyUrl);
  v("remark", f.remark);
  v("state", f.state);
  v("created", f.created);
  v("completed", f.completed);
}

// Leaves out id, due and inFlight, which FromRow restores from the row's id, due_ms and lease.
template <class V, class D>
void MembersOfDelivery(V& v, D& d) {
  v("merchantId", d.merchantId);
  v("kind", d.kind);
  v("ref", d.ref);
  v("url", d.url);
  v("record", d.record);
  v("fault", d.fault);
  v("headers", d.headers);
  v("body", d.body);
  v("attempts", d.attempts);
  v("delivered", d.delivered);
  v("left", d.left);
  v("round", d.round);
}

void Writer::operator()(std::string_view k, const std::vector<Attempt>& v) {
  Key(k);
  out.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    Writer w;
    Members(w, v[i]);
    out += w.Done();
  }
  out.push_back(']');
}

void Reader::operator()(std::string_view k, std::vector<Attempt>& out) const {
  const json::Value* m = At(k);
  if (!m) return;
  out.clear();
  for (const auto& item : m->items) {
    Attempt a;
    // Starts from a default Attempt, so members that an older document lacks keep their defaults.
    Reader r{item};
    Members(r, a);
    out.push_back(std::move(a));
  }
}

template <class T, class Each>
std::string Doc(const T& rec, Each each) {
  Writer w;
  each(w, rec);
  return w.Done();
}

// Text that does not parse, or is not an object, returns before out is touched, and the error
// names the record.
template <class T, class Each>
base::Error Read(const Row& r, T& out, Each each) {
  json::Value v;
  if (base::Error err = json::Parse(r.doc, v))
    return base::Error("record " + r.id + ": " + err.Message());
  if (v.kind != json::Kind::Object) return base::Error("record " + r.id + ": not an object");
  Reader rd{v};
  each(rd, out);
  out.seq = static_cast<std::uint64_t>(r.seq);
  return {};
}

// Each id a search finds the record by, one per line.
std::string Search(std::initializer_list<std::string_view> ids) {
  std::string out;
  for (std::string_view id : ids) {
    // Skips ids that are not set, such as an order without a bank serial. The line end after each
    // id keeps a search from matching across two of them: "A1" and "M7" give "A1\nM7\n", which
    // does not hold "1M".
    if (id.empty()) continue;
    out += id;
    out.push_back('\n');
  }
  return out;
}

}  // namespace

WallClock WallClock::Starting(Clock::time_point start) {
  const std::int64_t s =
      std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
  const std::int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  WallClock w;
  w.offsetNs = wall - s;
  // Takes off the part of the wall time below a millisecond. With s = 1234567 and wall = 9876543
  // the offset is 8641976, the remainder 876543 and the new offset 7765433, so the start maps to
  // exactly 9000000 ns.
  w.offsetNs -= (s + w.offsetNs) % 1000000;
  return w;
}

std::int64_t WallClock::Ms(Clock::time_point t) const {
  // The division drops the part below a millisecond: a time 1.5 ms after a start at wall time 9 ms
  // gives 10, and At(10) returns the start plus 1 ms.
  return (std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() +
          offsetNs) /
         1000000;
}

Clock::time_point WallClock::At(std::int64_t wallMs) const {
  return Clock::time_point(std::chrono::nanoseconds(wallMs * 1000000 - offsetNs));
}

Row ToRow(const Binding& b) {
  Row r;
  r.id = b.bindCardId;
  r.seq = static_cast<std::int64_t>(b.seq);
  r.merchantId = b.merchantId;
  // The separator keeps different pairs apart: "ab" with "c" and "a" with "bc" would otherwise
  // share a key. A lookup by FindByKey has to build the key in the same way.
  r.key = b.merchantUserId + "\n" + b.bankCardNumber;
  r.state = b.bindStatus;
  r.finished = b.bindStatus == "UNBIND";
  r.search = Search({b.bindCardId, b.merchantId, b.merchantUserId});
  r.doc = Doc(b, [](auto& v, auto& x) { MembersOfBinding(v, x); });
  return r;
}

// Orders carry no due time and keep removable at its default, so retention may drop even an INIT
// order, though only after the finished ones.
Row ToRow(const Order& o) {
  Row r;
  r.id = o.paymentOrderId;
  r.seq = static_cast<std::int64_t>(o.seq);
  r.merchantId = o.merchantId;
  r.key = o.requestId;
  r.state = o.state;
  r.finished = o.state != "INIT";  // paid, or its payment failed
  r.search = Search({o.paymentOrderId, o.merchantId, o.requestId, o.bankSerial, o.bindCardId});
  r.doc = Doc(o, [](auto& v, auto& x) { MembersOfOrder(v, x); });
  return r;
}

Row ToRow(const Refund& f, const WallClock& w) {
  Row r;
  r.id = f.serialNumber;
  r.seq = static_cast<std::int64_t>(f.seq);
  r.merchantId = f.merchantId;
  r.key = f.requestId;
  r.state = f.state;
  // A refund still INIT is due to complete and notify: it stays.
  r.finished = r.removable = f.state != "INIT";
  // At least 1, because 0 in this column means that nothing is due and the refund would never be
  // leased.
  r.dueMs = f.state == "INIT" ? std::max<std::int64_t>(w.Ms(f.due), 1) : 0;
  r.search = Search({f.serialNumber, f.merchantId, f.requestId, f.paymentOrderId});
  r.doc = Doc(f, [](auto& v, auto& x) { MembersOfRefund(v, x); });
  return r;
}

Row ToRow(const Delivery& d, const WallClock& w) {
  Row r;
  r.id = std::to_string(d.id);
  r.seq = static_cast<std::int64_t>(d.seq);
  r.merchantId = d.merchantId;
  r.key = d.ref;
  // Delivered is tested first and wins over attempts that are left. Undelivered with left 2 is
  // "pending", with left 0 "exhausted".
  r.state = d.delivered ? "delivered" : d.left > 0 ? "pending" : "exhausted";
  // Depends on left alone: a delivered record with attempts left stays due and is kept from
  // retention.
  r.finished = r.removable = d.left <= 0;
  r.dueMs = d.left > 0 ? std::max<std::int64_t>(w.Ms(d.due), 1) : 0;
  r.search = Search({r.id, d.ref, d.merchantId});
  r.doc = Doc(d, [](auto& v, auto& x) { MembersOfDelivery(v, x); });
  return r;
}

base::Error FromRow(const Row& r, Binding& out) {
  return Read(r, out, [](auto& v, auto& x) { MembersOfBinding(v, x); });
}

base::Error FromRow(const Row& r, Order& out) {
  return Read(r, out, [](auto& v, auto& x) { MembersOfOrder(v, x); });
}

base::Error FromRow(const Row& r, Refund& out, const WallClock& w) {
  base::Error err = Read(r, out, [](auto& v, auto& x) { MembersOfRefund(v, x); });
  // Set even when Read failed, so out is usable only if the returned error is empty. A row with
  // nothing due gets the clock's zero time.
  out.due = r.dueMs > 0 ? w.At(r.dueMs) : Clock::time_point{};
  return err;
}

base::Error FromRow(const Row& r, Delivery& out, const WallClock& w, std::int64_t nowMs) {
  base::Error err = Read(r, out, [](auto& v, auto& x) { MembersOfDelivery(v, x); });
  out.id = static_cast<int>(std::strtol(r.id.c_str(), nullptr, 10));
  out.due = r.dueMs > 0 ? w.At(r.dueMs) : Clock::time_point{};
  // Matches the condition in Lease: at lease_until equal to nowMs the row is free to be leased
  // again, so it no longer counts as in flight.
  out.inFlight = r.leaseUntilMs > nowMs;
  return err;
}

std::string FaultText(const Fault& f) {
  if (!f.Any()) return {};
  Writer w;
  w("envelope", std::string(EnvelopeFaultName(f.envelope)));
  w("http500", f.http500);
  // Written only when set, so that reading can tell an unset status from an empty one.
  if (f.status) w("status", *f.status);
  return w.Done();
}

Fault FaultFromText(const std::string& text) {
  Fault f;
  json::Value v;
  // Empty or unreadable text gives a Fault with its defaults rather than an error, the counterpart
  // of FaultText returning "" when there is no fault.
  if (text.empty() || json::Parse(text, v) || v.kind != json::Kind::Object) return f;
  Reader r{v};
  std::string envelope;
  r("envelope", envelope);
  // An unknown name leaves the default envelope in place, and the other members are still read.
  if (auto e = ParseEnvelopeFault(envelope)) f.envelope = *e;
  r("http500", f.http500);
  if (const json::Value* s = r.At("status"); s && s->kind == json::Kind::String) f.status = s->text;
  return f;
}

}  // namespace sandbox
