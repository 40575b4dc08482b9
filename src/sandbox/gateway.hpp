#pragma once
// The sandbox gateway: the other end of the console's signed exchange.
// Handle() takes one request envelope (path, headers, body) and gives back
// the answer envelope; everything the gateway remembers (card bindings,
// orders, refunds, notification deliveries, the failure switches) is in its
// Store (memory, a SQLite file, or a PostgreSQL that several instances
// share), each operation one transaction: an answer says SUCCESS only for
// what was stored. Nothing here touches the network except the Sender that
// delivers notifications, which Tick() calls and tests replace.
//
// The state and the dispatch are in gateway.cpp, the ten operations in
// operations.cpp, the notification scheduler in delivery.cpp, and the
// sealing and opening of records in envelope.cpp.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "models/models.hpp"
#include "models/operations.hpp"
#include "sandbox/envelope.hpp"
#include "sandbox/fault.hpp"
#include "sandbox/store.hpp"
#include "web/http.hpp"

namespace sandbox {

using Clock = std::chrono::steady_clock;

// The header that names a notification's delivery: the same on every
// attempt of it, so that a receiver can tell a repeat from a new one.
inline constexpr std::string_view kDeliveryHeader = "X-Sandbox-Delivery";

// Hundredths as a decimal amount: 1250 -> "12.50".
std::string FormatCents(long long cents);

// One HTTP answer.
struct Envelope {
  int status = 200;
  web::Headers headers;
  std::string body;
};

// The answer of a notification receiver.
struct SendResult {
  int status = 0;  // 0 when nothing came back
  std::string body;
  std::string error;  // empty when an answer arrived
};
using Sender = std::function<SendResult(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
    const std::string& body)>;
// A POST over the web client.
SendResult HttpSend(const std::string& url,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    const std::string& body);

// One request on a gateway path as the sandbox opened and answered it,
// handed to Options::inspect.
struct Inbound {
  std::string_view path;
  const web::Headers& headers;
  std::string_view body;
  const OpenTrace& trace;
  std::string_view refusal;  // "" when the request was verified
  std::string_view answer;   // the answer record sent
  std::string_view status;   // its status word, after any switch
  std::string_view errorMsg;
  std::string_view fault;  // Fault::Describe of the answer's switches
  const Envelope& sent;    // the answer envelope
};

struct Options {
  std::string gatewayKeyStore;  // PKCS#12 with the gateway's key: signs answers, unwraps keys
  std::string password;         // of that key store; never printed
  std::string merchantCert;     // DER: checks the merchant's hmac, wraps answer keys
  std::string pagesBase = "http://127.0.0.1:9080";  // origin of the payment pages
  std::chrono::milliseconds retryBase{1000};    // delay after the first failed delivery, doubling
  int maxAttempts = 6;                          // per delivery (and per resend)
  std::chrono::milliseconds refundDelay{5000};  // a refund stays INIT this long
  // Per merchant, of each of bindings, orders, refunds and deliveries; beyond
  // it the oldest finished ones go first (a pending delivery never goes).
  std::size_t keep = 10000;
  // Where the state is kept; default: a store in memory of its own.
  std::shared_ptr<Store> store;
  // The same as the dashboard names it: "memory", a file, or a URL with its
  // password hidden.
  std::string stateShown = "memory";
  // How long an instance holds the due work it took (refunds to complete,
  // deliveries to attempt) before another may take it over.
  std::chrono::milliseconds lease{60000};
  std::string instance;                         // names its leases; default: a random one
  std::function<Clock::time_point()> now;       // default: Clock::now
  std::function<std::string()> wallTime;        // "2006-01-02 15:04:05"; default: local time
  Sender send;                                  // default: HttpSend; called without the lock
  std::function<void(std::string_view)> log;    // default: a console line; called with the lock
                                                // held, so it must not call the gateway
  std::function<void(const Inbound&)> inspect;  // each gateway request; called without the lock
};

// ---- What the gateway remembers (copies of it are handed out) ----

struct Binding {
  std::uint64_t seq = 0;  // creation order, for retention
  std::string bindCardId;
  std::string merchantId, merchantUserId;
  std::string bankCardNumber;  // as sent
  std::string name, phoneNumber;
  std::string cardType;    // "DEBIT", or "CREDIT" when validTerm and cvv came
  std::string bindStatus;  // "WAIT_CONFIRM", "SUCCESS", "UNBIND"
  std::string code;        // the verification code now valid; "" once used
  std::string created;
};

struct Order {
  std::uint64_t seq = 0;
  std::string paymentOrderId;
  std::string merchantId, requestId;
  std::string orderAmount, orderCurrency;
  long long amountCents = 0;
  std::string paymentModeCode;
  std::string notifyUrl, callbackUrl, remark;
  std::string merchantUserId, bindCardId;  // protocol payments
  std::string productSummary;              // "Pen x2, Ink x1"
  std::string payerName;
  std::string state;  // "INIT" (waiting for payment), "SUCCESS" (paid)
  std::string code;   // protocol payment: the code for the receipt payment
  std::string created, completed;
  std::string bankSerial;       // set when paid
  long long refundedCents = 0;  // refunds accepted so far, pending ones included
  int refundCount = 0;
};

struct Refund {
  std::uint64_t seq = 0;
  std::string serialNumber;
  std::string merchantId, requestId;
  std::string paymentOrderId;  // of the refunded order
  std::string amount, currency;
  long long amountCents = 0;
  std::string notifyUrl, remark;
  std::string state;  // "INIT", then "SUCCESS"
  std::string created, completed;
  Clock::time_point due{};
};

struct Attempt {
  std::string at;
  int status = 0;
  std::string reply;  // the receiver's body, cut to a few kilobytes
  std::string error;
  bool delivered = false;
};

struct Delivery {
  int id = 0;
  std::uint64_t seq = 0;
  std::string merchantId;
  std::string kind;  // "payment" or "refund"
  std::string ref;   // paymentOrderId or refund serial number
  std::string url;
  std::string record;  // the decrypted notification, hmac included
  std::string fault;   // Fault::Describe of the switch it was made with
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<Attempt> attempts;
  bool delivered = false;
  int left = 0;  // attempts still to make; 0: settled
  Clock::time_point due{};
  bool inFlight = false;
  int round = 0;  // attempts made since the delivery was (re)started
  // "delivered", "pending", or "exhausted" (out of attempts: may be resent).
  std::string State() const;
};

// One gateway exchange as the sandbox saw it.
struct Exchange {
  std::string at;
  std::string path;
  std::string request;  // the decrypted request, or why it could not be read
  std::string answer;   // the answer record sent (before any envelope fault)
  std::string fault;
  int httpStatus = 200;
};

// What a dashboard shows: the newest rows of each table, those whose ids
// hold q when it is given.
struct View {
  std::size_t limit = 50;
  std::string q;
};

// How many rows a table holds, and how many of them match the view's q.
struct Count {
  std::size_t total = 0, matching = 0;
};

struct Snapshot {
  std::vector<Binding> bindings;  // each table oldest first
  std::vector<Order> orders;
  std::vector<Refund> refunds;
  std::vector<Delivery> deliveries;
  std::vector<Exchange> exchanges;  // newest last, the last 100
  Count bindingCount, orderCount, refundCount, deliveryCount;
  std::string q;
  Fault nextAnswer, nextNotification;
  std::string pagesBase;
  int maxAttempts = 0;
  long long retryBaseMs = 0, refundDelayMs = 0;
  std::size_t keep = 0;
  std::string stateShown;
};

struct PayResult {
  base::Error err;           // set when the order cannot be paid
  bool unavailable = false;  // the store failed: nothing was paid, try again
  std::string redirect;  // callbackUrl with merchantId and requestId; "" when it is no http(s) URL
  Order order;
};

class Gateway {
 public:
  explicit Gateway(Options options);
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // The ten operation paths of the gateway.
  static bool IsGatewayPath(std::string_view path);

  // One request envelope to the answer envelope. An unknown path gives 404.
  Envelope Handle(std::string_view path, const web::Headers& headers, std::string_view body);

  // The payer pays an order on the payment page.
  PayResult Pay(const std::string& paymentOrderId);
  // unavailable, when given, is set to why the store could not be read
  // (nothing found then says nothing); so for every lookup below.
  std::optional<Order> FindOrder(const std::string& paymentOrderId,
                                 std::string* unavailable = nullptr) const;

  // One-shot switches: the next answer of any operation, the next
  // notification made. A Fault with nothing set clears a switch.
  // An error when the store could not keep it.
  base::Error SetNextAnswer(Fault f);
  base::Error SetNextNotification(Fault f);

  // Delivers a notification again, with a fresh budget of attempts.
  base::Error Resend(int deliveryId);

  // Completes due refunds and makes due delivery attempts (sending outside
  // the lock); returns when there will next be something to do.
  Clock::time_point Tick();
  // Calls Tick until stop is requested, sleeping in between.
  void Run(std::stop_token stop);

  // Everything the gateway holds.
  Snapshot State() const;
  // The rows of one view: bounded, whatever the gateway holds.
  Snapshot State(const View& v) const;

  // Control API (control.cpp)
  //
  // One page of a table, newest first: the records whose ids hold q, made
  // before the cursor (a record's seq; 0: from the newest).
  struct Page {
    std::size_t limit = 50;
    std::uint64_t before = 0;
    std::string q;
  };
  template <class T>
  struct Listed {
    std::vector<T> items;
    std::size_t total = 0;   // how many match q
    std::uint64_t next = 0;  // the cursor of the next page; 0: none
    std::string error;       // the store could not be read: why ("" when it was)
  };
  Listed<Binding> ListBindings(const Page& p) const;
  Listed<Order> ListOrders(const Page& p) const;
  Listed<Refund> ListRefunds(const Page& p) const;
  Listed<Delivery> ListDeliveries(const Page& p) const;
  std::optional<Binding> FindBindingById(const std::string& bindCardId,
                                         std::string* unavailable = nullptr) const;
  std::optional<Refund> FindRefund(const std::string& serialNumber,
                                   std::string* unavailable = nullptr) const;
  std::optional<Delivery> FindDelivery(int id, std::string* unavailable = nullptr) const;

  // What an action came to: 200, 400 (the request cannot be met as asked),
  // 404 (no such record), 409 (its state forbids it) or 503 (the store
  // failed: nothing of it was kept), and why. Each action is one
  // transaction on the store, as an operation is.
  struct Acted {
    int status = 200;
    std::string error;
  };
  // The verification code a binding now waits for; a protocol order's code
  // for its receipt payment.
  Acted BindingCode(const std::string& bindCardId, std::string& code) const;
  Acted OrderCode(const std::string& paymentOrderId, std::string& code) const;
  // The payer pays (paid) or the payment fails: the order becomes SUCCESS
  // or FAILED and its notification says so.
  Acted PayOrder(const std::string& paymentOrderId, bool paid, Order& out);
  // A refund still INIT completes now.
  Acted CompleteRefundNow(const std::string& serialNumber, Refund& out);
  Acted ResendDelivery(int id, Delivery& out);
  Fault NextAnswer(std::string* unavailable = nullptr) const;
  Fault NextNotification(std::string* unavailable = nullptr) const;

  // A notification made on demand, sealed, signed and delivered as the
  // sandbox's own are (the next-notification switch applies to it).
  struct Trigger {
    std::string kind;           // "payment" or "refund"
    std::string status;         // the record's status word
    std::string order, refund;  // an existing one's id; both empty: synthetic
    std::string url;            // "": the order's or refund's notifyUrl
    std::vector<std::pair<std::string, std::string>> fields;  // record members set over it
  };
  Acted Notification(const Trigger& t, Delivery& out);

 private:
  // One operation's exchange: open and check the request, perform the
  // operation on it or refuse it, seal the answer (gateway.cpp).
  template <class Op>
  Envelope Serve(Op op, std::string_view path, const web::Headers& headers, std::string_view body);
  EnvelopeKeys Keys() const;

  // The operations, on a verified request; called with mu_ held
  // (operations.cpp). Serve finds them by the operation's type.
  models::BindCardBack Perform(models::ops::BindCard, const models::BindCard& r);
  models::KaptchaBack Perform(models::ops::BindCardKaptcha, const models::Kaptcha& r);
  models::BindCardConfirmBack Perform(models::ops::BindCardConfirm,
                                      const models::BindCardConfirm& r);
  models::BindCardQueryBack Perform(models::ops::BindCardQuery, const models::BindCardQuery& r);
  models::BindCardUnbindBack Perform(models::ops::UnbindCard, const models::BindCardUnbind& r);
  models::ReceiptPaymentBack Perform(models::ops::ReceiptPayment, const models::ReceiptPayment& r);
  models::PayOrderBacks Perform(models::ops::Order, const models::PayOrder& r);
  models::QueryOrderBack Perform(models::ops::Query, const models::QueryOrder& r);
  models::RefundOrderBack Perform(models::ops::Refund, const models::RefundOrder& r);
  models::RefundOrderBack Perform(models::ops::RefundQuery, const models::QueryOrder& r);

  // The store, with mu_ held (gateway.cpp). A failing call is noted in
  // opErr_ (the first one wins) and reads as nothing found: the operation
  // under way then rolls back and answers that nothing was stored.
  template <class T>
  std::optional<T> Load(const std::string& id, bool lock = true) const;
  template <class T>
  std::optional<T> LoadByKey(const std::string& merchantId, const std::string& key,
                             const std::string& state = {}, bool lock = true) const;
  template <class T>
  void Save(const T& rec);
  // Adds a new record (its seq set here); false, with takenBy, when its
  // request number is another's.
  template <class T>
  bool Add(T& rec, std::string* takenBy = nullptr);
  template <class T>
  bool Decode(const Row& r, T& out) const;
  Row Encode(const Binding& b) const;
  Row Encode(const Order& o) const;
  Row Encode(const Refund& f) const;
  Row Encode(const Delivery& d) const;
  void Note(base::Error err) const;
  std::int64_t NowMs() const;

  std::optional<Binding> FindBinding(const std::string& merchantId, const std::string& bindCardId,
                                     bool lock = true) const;
  std::optional<Order> FindOrderLocked(const std::string& merchantId, const std::string& ref);
  void CompleteDueRefunds();
  // The order paid, or its payment failed: either way the notification goes out.
  void MarkPaid(Order& o, bool paid = true);
  models::PayOrderBacks PaymentRecord(const Order& o);
  void CompleteRefund(Refund& f);
  // The control API's reads and actions on the store (control.cpp).
  template <class T>
  Listed<T> ListOf(const Page& p) const;
  template <class T>
  std::optional<T> Lookup(const std::string& id, std::string* unavailable) const;
  Fault Switch(std::string_view name, std::string* unavailable) const;
  Acted Transact(const std::function<Acted()>& fn) const;
  // One attempt of a leased delivery, sent without the lock, and its
  // outcome stored while the lease is still this instance's (delivery.cpp).
  void MakeAttempt(Delivery& d);
  // Queues a notification; seal makes it with the fault of the switch
  // (delivery.cpp); returns the delivery queued.
  Delivery Notify(std::string merchantId, std::string kind, std::string ref, std::string url,
                  const std::function<Sealed(const Fault&)>& seal);
  // A new id of the table's records: prefix, run tag, number (the
  // record's seq, when asked).
  std::string NewId(std::string_view prefix, Table t, std::uint64_t* seq = nullptr);
  std::string Now() const;
  void Log(std::string_view line) const;

  Options opt_;
  std::shared_ptr<Store> store_;
  WallClock wall_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  bool woken_ = false;
  mutable base::Error opErr_;  // the operation under way: its first store failure

  std::vector<Exchange> exchanges_;  // this instance's own, newest last
  std::string runTag_;
};

}  // namespace sandbox
