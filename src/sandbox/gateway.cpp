/*
 * Answers merchant requests at the gateway paths and keeps bindings, orders, refunds and
 * notifications in a store. A request is opened without the lock, performed in one store
 * transaction under mu_, then sealed and added to the list of recent exchanges. The store helpers
 * do not return their errors: Note keeps the first one in opErr_, and the transaction body returns
 * it. Code that runs a transaction must therefore clear opErr_ before it and return it at the end,
 * or a failure is blamed on the wrong call or lost. Paying an order and taking a snapshot use the
 * same lock and store.
 */
#include "sandbox/gateway.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "base/text.hpp"
#include "sandbox/envelope.hpp"
#include "sandbox/operations.hpp"
#include "sandbox/refusals.hpp"
#include "sandbox/store_codec.hpp"
#include "web/console.hpp"

namespace sandbox {
namespace {

// Exchanges are held in memory, not in the store, so a restart empties the list.
constexpr std::size_t kKeptExchanges = 100;

std::string LocalTime() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // localtime_r writes into the caller's tm, where localtime would share one between threads. The
  // format gives 19 characters and a terminator, which fit the 32 bytes.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// callbackUrl with merchantId and requestId added to its query, in front of
// any fragment; "" unless it is an absolute http(s) URL without control bytes
// (anything else is no place to send a browser to).
std::string CallbackRedirect(const std::string& url, const std::string& merchantId,
                             const std::string& requestId) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string head = lower(url.substr(0, 8));
  bool http = head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
  bool clean = std::none_of(url.begin(), url.end(),
                            [](unsigned char c) { return c < 0x20 || c == 0x7f || c == ' '; });
  if (!http || !clean) return {};
  std::string base = url, fragment;
  if (auto hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.resize(hash);
  }
  // '\0' stands for "add nothing". A URL without a query gets '?', one ending in "?a=1" gets '&',
  // and one ending in '?' or '&' is ready as it is.
  char sep = base.find('?') == std::string::npos
                 ? '?'
                 : (base.back() == '?' || base.back() == '&' ? '\0' : '&');
  if (sep != '\0') base.push_back(sep);
  // Escaped so that an '&' or '#' inside an id cannot end its parameter.
  base += "merchantId=" + base::PercentEscape(merchantId) +
          "&requestId=" + base::PercentEscape(requestId);
  return base + fragment;
}

// A request refused before its operation: FAILED with the reason, naming
// the merchant and request as far as they could be read.
template <class Back, class Req>
Back Refused(const Req& req, const web::Headers& headers, const std::string& why) {
  Back back{};
  // When the request could not be read its MerchantId is empty, and the plain merchantId header
  // stands in.
  back.MerchantId = req.MerchantId.empty() ? headers.Get("merchantId") : req.MerchantId;
  // Not every request and answer type has a RequestId; the requires test drops the copy at compile
  // time where either lacks it.
  if constexpr (requires {
                  req.RequestId;
                  back.RequestId;
                })
    back.RequestId = req.RequestId;
  return Failed(std::move(back), why);
}

}  // namespace

// ---- Dispatch ----

Gateway::Gateway(Options options) : opt_(std::move(options)) {
  // Hooks left out get defaults, so that other members can call them untested; inspect gets none,
  // which is why Serve tests it. now has to be in place before wall_ takes its first reading from
  // it below.
  if (!opt_.now) opt_.now = [] { return Clock::now(); };
  if (!opt_.wallTime) opt_.wallTime = LocalTime;
  if (!opt_.send) opt_.send = HttpSend;
  if (!opt_.log) opt_.log = [](std::string_view line) { web::Println({line}); };
  if (opt_.maxAttempts < 1) opt_.maxAttempts = 1;
  if (opt_.instance.empty()) opt_.instance = NewCode() + NewCode();
  store_ = opt_.store;
  if (!store_) store_ = std::shared_ptr<Store>(OpenStore("memory").store);
  wall_ = WallClock::Starting(opt_.now());
  // Ids of one run share a tag, so that ids of an earlier run are not reused
  // by accident on a sandbox whose memory was lost.
  runTag_ = NewCode().substr(0, 4);
}

bool Gateway::IsGatewayPath(std::string_view path) {
  // The visitor does nothing: what counts is whether an operation exists at path.
  return models::WithOperationAt(path, [](auto) {});
}

Envelope Gateway::Handle(std::string_view path, const web::Headers& headers,
                         std::string_view body) {
  Envelope e;
  // The lambda receives the operation's type, which selects the Serve instance. With no operation
  // there is no record type to seal an answer in, so the 404 goes out as plain text.
  if (models::WithOperationAt(path, [&](auto op) { e = Serve(op, path, headers, body); })) return e;
  e.status = 404;
  e.headers.Set("Content-Type", "text/plain; charset=utf-8");
  e.body = "404 page not found\n";
  return e;
}

// A refusal travels inside the sealed record as FAILED; the HTTP status stays 200 unless a fault
// asks for 500. mu_ is held for the transaction and again for the exchange list, but not for
// opening, sealing or the inspect hook, so the crypto of one request does not hold up another.
// Concurrent requests are therefore listed in the order they finish.
template <class Op>
Envelope Gateway::Serve(Op op, std::string_view path, const web::Headers& headers,
                        std::string_view body) {
  typename Op::Request req{};
  std::string plain;
  OpenTrace trace;
  std::string refusal =
      OpenRequest(headers, body, Keys(), req, plain, opt_.inspect ? &trace : nullptr);

  typename Op::Answer back{};
  Fault fault;
  {
    std::lock_guard lock(mu_);
    // An error left by an earlier call would otherwise fail this transaction.
    opErr_ = {};
    base::Error stored = store_->Atomically([&]() -> base::Error {
      // Runs for refused requests too, and before the operation, which then works on state with
      // the due refunds completed.
      CompleteDueRefunds();
      if (refusal.empty()) {
        back = Perform(op, req);
        if constexpr (requires { req.Remark; }) fault = ParseRemarkMarkers(req.Remark);
      } else {
        back = Refused<typename Op::Answer>(req, headers, refusal);
      }
      // Taken in the same transaction as the operation, so the two are kept or dropped together.
      // The switch overrides the remark part by part: "sandbox:badsign" with a waiting http500
      // gives both, while a waiting unsigned replaces badsign.
      std::string next;
      Note(store_->TakeSwitch("answer", next));
      fault = Merge(fault, FaultFromText(next));
      return opErr_;
    });
    if (stored) {
      // Nothing of it was kept: no answer may say it was.
      fault = Fault{};
      // The failed transaction may already have merged the switch into fault. Its taking was
      // undone with the rest, so only the remark's own markers apply to this answer.
      if constexpr (requires { req.Remark; }) fault = ParseRemarkMarkers(req.Remark);
      back = Refused<typename Op::Answer>(
          req, headers, "sandbox state not stored, try again (" + stored.Message() + ")");
    }
  }

  // The status as sent: SealRecord sets the same word in its own copy, and back keeps the real
  // one.
  std::string status = fault.status ? *fault.status : back.Status;
  std::string line = "gateway: " + std::string(path) + " " + back.MerchantId + " -> " + status;
  if (!back.ErrorMsg.empty()) line += " (" + back.ErrorMsg + ")";
  if (fault.Any()) line += " [" + fault.Describe() + "]";
  Log(line);

  Sealed s = SealRecord(back, fault, Keys(), [this](std::string_view l) { Log(l); });
  Envelope e;
  e.status = fault.http500 ? 500 : 200;
  e.headers.Set("Content-Type", s.contentType);
  // Tested by keyHeader, not by an empty key: a present but empty header is a fault of its own.
  if (s.keyHeader) e.headers.Set("Encryptkey", s.encryptKey);
  // Beside the answer, for a console's operator: the refusal in Chinese
  // and where the dashboard (with its verification codes) is.
  if (std::string zh = RefusalZh(back.ErrorMsg); !zh.empty())
    e.headers.Set(std::string(kRefusalZhHeader), base::PercentEscape(zh));
  if (!opt_.pagesBase.empty()) e.headers.Set(std::string(kDashboardHeader), opt_.pagesBase + "/");
  e.body = s.body;
  // mu_ is free here, so a hook that calls State does not deadlock.
  if (opt_.inspect)
    opt_.inspect(Inbound{path, headers, body, trace, refusal, s.record, status, back.ErrorMsg,
                         fault.Describe(), e});

  std::lock_guard lock(mu_);
  // A refused request is listed with its reason on the first line and whatever was decrypted below
  // it. Dropping one entry per push is enough to hold the limit.
  exchanges_.push_back(
      Exchange{Now(), std::string(path),
               refusal.empty() ? plain : refusal + (plain.empty() ? "" : "\n" + plain), s.record,
               fault.Describe(), e.status});
  if (exchanges_.size() > kKeptExchanges) exchanges_.erase(exchanges_.begin());
  return e;
}

EnvelopeKeys Gateway::Keys() const {
  // EnvelopeKeys holds references into opt_, so the result must not outlive the gateway.
  return {opt_.gatewayKeyStore, opt_.password, opt_.merchantCert};
}

// ---- State ----

std::string Delivery::State() const {
  // delivered is tested first: a notification that got through on its last attempt has left at 0
  // and is still not "exhausted".
  return delivered ? "delivered" : left > 0 ? "pending" : "exhausted";
}

void Gateway::Note(base::Error err) const {
  // The first error is kept because later ones may merely follow from it. opErr_ is shared between
  // calls, so mu_ must be held.
  if (err && !opErr_) opErr_ = std::move(err);
}

std::int64_t Gateway::NowMs() const { return wall_.Ms(opt_.now()); }

Row Gateway::Encode(const Binding& b) const { return ToRow(b); }
Row Gateway::Encode(const Order& o) const { return ToRow(o); }
Row Gateway::Encode(const Refund& f) const { return ToRow(f, wall_); }
Row Gateway::Encode(const Delivery& d) const { return ToRow(d, wall_); }

// Picks the FromRow overload by type at compile time, since refunds and deliveries also need the
// clock mapping. On false the error is in opErr_ and out is not to be used.
template <class T>
bool Gateway::Decode(const Row& r, T& out) const {
  base::Error err;
  if constexpr (std::is_same_v<T, Refund>)
    err = FromRow(r, out, wall_);
  else if constexpr (std::is_same_v<T, Delivery>)
    err = FromRow(r, out, wall_, NowMs());
  else
    err = FromRow(r, out);
  Note(err);
  return !err;
}

// An empty result means no row, a store error or a row that does not decode. The last two also set
// opErr_, so a transaction that returns it fails instead of taking the record for missing.
template <class T>
std::optional<T> Gateway::Load(const std::string& id, bool lock) const {
  Row r;
  bool found = false;
  T out;
  if (base::Error err = store_->Get(kTableOf<T>, id, r, found, lock)) Note(err);
  if (!found || !Decode(r, out)) return std::nullopt;
  return out;
}

// Fails as Load does, but the merchant is part of the search, so callers need not compare the
// owner.
template <class T>
std::optional<T> Gateway::LoadByKey(const std::string& merchantId, const std::string& key,
                                    const std::string& state, bool lock) const {
  Row r;
  bool found = false;
  T out;
  if (base::Error err = store_->FindByKey(kTableOf<T>, merchantId, key, state, r, found, lock))
    Note(err);
  if (!found || !Decode(r, out)) return std::nullopt;
  return out;
}

template <class T>
void Gateway::Save(const T& rec) {
  // A failure shows only in opErr_; a caller that does not return it would lose the write
  // unnoticed.
  Note(store_->Update(kTableOf<T>, Encode(rec)));
}

// Numbers the record unless it has a seq already, as when NewId drew one for its id. False means
// that another record was in the way, named in takenBy if given; a store error shows in opErr_,
// not in the result.
template <class T>
bool Gateway::Add(T& rec, std::string* takenBy) {
  if (rec.seq == 0) {
    std::int64_t seq = 0;
    Note(store_->NextSeq(kTableOf<T>, seq));
    rec.seq = static_cast<std::uint64_t>(seq);
  }
  std::string taken;
  Note(store_->Insert(kTableOf<T>, Encode(rec), taken));
  if (!taken.empty()) {
    if (takenBy) *takenBy = taken;
    return false;
  }
  // Reached only when no other record was in the way, so a rejected duplicate pushes out none of
  // the merchant's older records.
  Note(store_->Retain(kTableOf<T>, rec.merchantId, static_cast<std::int64_t>(rec.seq), opt_.keep,
                      NowMs()));
  return true;
}

// The store's helpers for each record type (operations.cpp and
// delivery.cpp use them).
#define QP_STORED_RECORD(T)                                                            \
  template bool Gateway::Add(T&, std::string*);                                        \
  template void Gateway::Save(const T&);                                               \
  template std::optional<T> Gateway::Load(const std::string&, bool) const;             \
  template std::optional<T> Gateway::LoadByKey(const std::string&, const std::string&, \
                                               const std::string&, bool) const;        \
  template bool Gateway::Decode(const Row&, T&) const;
// The templates are defined in a .cpp, so other sources can link only to the instances listed
// here. A new record type needs a line of its own, besides its Encode overload and table.
QP_STORED_RECORD(Binding)
QP_STORED_RECORD(Order)
QP_STORED_RECORD(Refund)
QP_STORED_RECORD(Delivery)
#undef QP_STORED_RECORD

std::optional<Binding> Gateway::FindBinding(const std::string& merchantId,
                                            const std::string& bindCardId, bool lock) const {
  std::optional<Binding> b = Load<Binding>(bindCardId, lock);
  // The lookup by id spans merchants, so the owner is compared here; another merchant's binding
  // looks the same as a missing one.
  if (!b || b->merchantId != merchantId) return std::nullopt;
  return b;
}

std::optional<Order> Gateway::FindOrderLocked(const std::string& merchantId,
                                              const std::string& ref) {
  // ref is the merchant's requestId of the order or the gateway's paymentOrderId.
  if (auto o = LoadByKey<Order>(merchantId, ref)) return o;
  // Tried second, so a ref that fits both is read as the requestId. An id is looked up across
  // merchants, hence the owner check.
  if (auto o = Load<Order>(ref); o && o->merchantId == merchantId) return o;
  return std::nullopt;
}

// A refusal by the order itself sets err and leaves unavailable false; a store failure sets both.
// In that case the result built inside the transaction is thrown away, so no redirect is given for
// a payment that was not kept.
PayResult Gateway::Pay(const std::string& paymentOrderId) {
  PayResult res;
  std::lock_guard lock(mu_);
  opErr_ = {};
  base::Error stored = store_->Atomically([&]() -> base::Error {
    std::optional<Order> o = Load<Order>(paymentOrderId);
    if (!o) {
      res.err = base::Error("no such order");
      return opErr_;
    }
    // Comes before the state test, so a protocol order gives this reason even once it is paid.
    if (o->paymentModeCode == "PROTOCOL") {
      res.err = base::Error("a protocol payment is completed by the receipt payment with its code");
    } else if (o->state != "INIT") {
      res.err = base::Error("order already paid");
    } else {
      // Changes the loaded copy; without Save the store would keep the order as INIT. res.order is
      // copied after the branches and so shows the new state.
      MarkPaid(*o);
      Save(*o);
      res.redirect = CallbackRedirect(o->callbackUrl, o->merchantId, o->requestId);
    }
    res.order = *o;
    return opErr_;
  });
  if (stored) {
    res = PayResult{};
    res.err = base::Error("sandbox state not stored, try again (" + stored.Message() + ")");
    res.unavailable = true;
  }
  return res;
}

std::optional<Order> Gateway::FindOrder(const std::string& paymentOrderId,
                                        std::string* unavailable) const {
  return Lookup<Order>(paymentOrderId, unavailable);
}

base::Error Gateway::SetNextAnswer(Fault f) {
  std::lock_guard lock(mu_);
  // The error is returned directly rather than through opErr_, as no transaction surrounds this
  // single write.
  base::Error err = store_->SetSwitch("answer", FaultText(f));
  if (err) Log("sandbox: state: " + err.Message());
  return err;
}

base::Error Gateway::SetNextNotification(Fault f) {
  std::lock_guard lock(mu_);
  base::Error err = store_->SetSwitch("notification", FaultText(f));
  if (err) Log("sandbox: state: " + err.Message());
  return err;
}

namespace {

// The newest limit rows of a table that match the view, oldest first.
template <class T, class Decoder>
base::Error Newest(Store& store, const View& v, std::vector<T>& out, Count& count, Decoder decode) {
  RowPage page;
  if (base::Error err = store.List(
          kTableOf<T>,
          RowQuery{.q = v.q, .merchantId = {}, .state = {}, .beforeSeq = 0, .limit = v.limit},
          page))
    return err;
  count = {page.total, page.matching};
  // The page comes newest first and is walked backwards: rows 3, 2 become 2, 3. A row that does
  // not decode is skipped but still counted, so out can be shorter than the count suggests.
  for (auto it = page.rows.rbegin(); it != page.rows.rend(); ++it) {
    T rec;
    if (!decode(*it, rec)) out.push_back(std::move(rec));
  }
  return {};
}

}  // namespace

Snapshot Gateway::State() const { return State(View{.limit = SIZE_MAX, .q = {}}); }

// Reads under one hold of mu_, which keeps out this gateway's own requests but not other instances
// sharing the store. After a first error the remaining reads are skipped and their lists stay
// empty; the snapshot is returned all the same, with the error in the log.
Snapshot Gateway::State(const View& v) const {
  std::lock_guard lock(mu_);
  Snapshot s;
  const std::int64_t nowMs = NowMs();
  // Calls FromRow directly instead of Decode, so an unreadable row leaves opErr_ alone.
  base::Error err = Newest(*store_, v, s.bindings, s.bindingCount,
                           [](const Row& r, Binding& b) { return FromRow(r, b); });
  if (!err)
    err = Newest(*store_, v, s.orders, s.orderCount,
                 [](const Row& r, Order& o) { return FromRow(r, o); });
  if (!err)
    err = Newest(*store_, v, s.refunds, s.refundCount,
                 [this](const Row& r, Refund& f) { return FromRow(r, f, wall_); });
  if (!err)
    err = Newest(*store_, v, s.deliveries, s.deliveryCount,
                 [&](const Row& r, Delivery& d) { return FromRow(r, d, wall_, nowMs); });
  std::string answer, notification;
  // GetSwitch rather than the TakeSwitch of Serve: looking at the state must not use up a waiting
  // fault.
  if (!err) err = store_->GetSwitch("answer", answer);
  if (!err) err = store_->GetSwitch("notification", notification);
  if (err) Log("sandbox: state: " + err.Message());
  s.q = v.q;
  s.exchanges = exchanges_;
  s.nextAnswer = FaultFromText(answer);
  s.nextNotification = FaultFromText(notification);
  s.pagesBase = opt_.pagesBase;
  s.maxAttempts = opt_.maxAttempts;
  s.retryBaseMs = opt_.retryBase.count();
  s.refundDelayMs = opt_.refundDelay.count();
  s.keep = opt_.keep;
  s.stateShown = opt_.stateShown;
  return s;
}

// Pads the number to eight digits: prefix "P", tag "ab12" and number 42 give "Pab1200000042", and
// longer numbers are not cut. seqOut hands the number back so that the record can carry it and Add
// does not draw a second one.
std::string Gateway::NewId(std::string_view prefix, Table t, std::uint64_t* seqOut) {
  std::int64_t seq = 0;
  Note(store_->NextSeq(t, seq));
  if (seqOut) *seqOut = static_cast<std::uint64_t>(seq);
  std::string n = std::to_string(seq);
  return std::string(prefix) + runTag_ + std::string(n.size() < 8 ? 8 - n.size() : 0, '0') + n;
}

std::string Gateway::Now() const { return opt_.wallTime(); }

// Request values end up in these lines: control bytes are blanked so that
// one event stays one line.
void Gateway::Log(std::string_view line) const {
  std::string one(line);
  for (char& c : one) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative, fall below 0x20
    // and blank out UTF-8 text.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  opt_.log(one);
}

}  // namespace sandbox
