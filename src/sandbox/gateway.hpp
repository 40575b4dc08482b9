#pragma once
// The sandbox gateway: the other end of the console's signed exchange, kept
// in memory. Handle() takes one request envelope (path, headers, body) and
// gives back the answer envelope; everything the gateway remembers (card
// bindings, orders, refunds, notification deliveries, the failure switches)
// lives behind one mutex. Nothing here touches the network except the
// Sender that delivers notifications, which Tick() calls and tests replace.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "models/models.hpp"
#include "web/http.hpp"

namespace sandbox {

using Clock = std::chrono::steady_clock;

// How an answer (or a notification) is to be spoiled, so that every branch
// of the merchant's report can be reached on purpose.
struct Fault {
  enum class Envelope {
    kNone,
    kUnsigned,  // the record goes out with an empty "hmac"
    kBadSign,   // an hmac that does not verify
    kEmptyKey,  // "Encryptkey" header present and empty
    kNoKey,     // no "Encryptkey" header at all
    kNotJson,   // a body that is not JSON
  };
  Envelope envelope = Envelope::kNone;
  bool http500 = false;               // HTTP status 500, the envelope left valid
  std::optional<std::string> status;  // this status word instead of the real one

  bool Any() const { return envelope != Envelope::kNone || http500 || status.has_value(); }
  // "none", or the parts in marker form: "badsign http500 status=INIT".
  std::string Describe() const;
};

// The marker words and their envelope faults: "unsigned", "badsign",
// "emptykey", "nokey", "notjson".
std::optional<Fault::Envelope> ParseEnvelopeFault(std::string_view word);
std::string_view EnvelopeFaultName(Fault::Envelope e);

// The "sandbox:..." tokens of a remark, blank separated: sandbox:unsigned,
// sandbox:badsign, sandbox:emptykey, sandbox:nokey, sandbox:notjson,
// sandbox:http500, sandbox:status=WORD (sandbox:status= for the empty word).
// Other text and unknown markers are ignored; a later marker of the same
// kind wins.
Fault ParseRemarkMarkers(std::string_view remark);

// Where a later fault overrides an earlier one: its envelope fault if set,
// http500 if set, its status if set.
Fault Merge(Fault base, const Fault& over);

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

struct Options {
  std::string gatewayKeyStore;  // PKCS#12 with the gateway's key: signs answers, unwraps keys
  std::string password;         // of that key store; never printed
  std::string merchantCert;     // DER: checks the merchant's hmac, wraps answer keys
  std::string pagesBase = "http://127.0.0.1:9080";  // origin of the payment pages
  std::chrono::milliseconds retryBase{1000};    // delay after the first failed delivery, doubling
  int maxAttempts = 6;                          // per delivery (and per resend)
  std::chrono::milliseconds refundDelay{5000};  // a refund stays INIT this long
  std::function<Clock::time_point()> now;       // default: Clock::now
  std::function<std::string()> wallTime;        // "2006-01-02 15:04:05"; default: local time
  Sender send;                                  // default: HttpSend; called without the lock
  std::function<void(std::string_view)> log;    // default: a console line; called with the lock
                                                // held, so it must not call the gateway
};

// ---- What the gateway remembers (copies of it are handed out) ----

struct Binding {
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

struct Snapshot {
  std::vector<Binding> bindings;
  std::vector<Order> orders;
  std::vector<Refund> refunds;
  std::vector<Delivery> deliveries;
  std::vector<Exchange> exchanges;  // newest last, the last 100
  Fault nextAnswer, nextNotification;
  std::string pagesBase;
  int maxAttempts = 0;
  long long retryBaseMs = 0, refundDelayMs = 0;
};

struct PayResult {
  base::Error err;       // set when the order cannot be paid
  std::string redirect;  // callbackUrl with merchantId and requestId; "" when it is no http(s) URL
  Order order;
};

class Gateway {
 public:
  explicit Gateway(Options options);
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // The ten operation paths.
  static bool IsGatewayPath(std::string_view path);

  // One request envelope to the answer envelope. An unknown path gives 404.
  Envelope Handle(std::string_view path, const web::Headers& headers, std::string_view body);

  // The payer pays an order on the payment page.
  PayResult Pay(const std::string& paymentOrderId);
  std::optional<Order> FindOrder(const std::string& paymentOrderId) const;

  // One-shot switches: the next answer of any operation, the next
  // notification made. A Fault with nothing set clears a switch.
  void SetNextAnswer(Fault f);
  void SetNextNotification(Fault f);

  // Delivers a notification again, with a fresh budget of attempts.
  base::Error Resend(int deliveryId);

  // Completes due refunds and makes due delivery attempts (sending outside
  // the lock); returns when there will next be something to do.
  Clock::time_point Tick();
  // Calls Tick until stop is requested, sleeping in between.
  void Run(std::stop_token stop);

  Snapshot State() const;

 private:
  // A sealed record: what goes into an answer or a notification.
  struct Sealed {
    std::string record;      // the JSON sent, hmac included
    std::string encryptKey;  // the AES key wrapped for the merchant
    bool keyHeader = true;   // whether the key header is sent at all
    std::string body;        // {"data":"..."}, or the not-JSON text
    std::string contentType;
  };

  template <class Req, class Back>
  Envelope Serve(std::string_view path, const web::Headers& headers, std::string_view body,
                 Back (Gateway::*op)(const Req&));
  template <class Req>
  std::string Open(const web::Headers& headers, std::string_view body, Req& req,
                   std::string& plain) const;
  template <class Back>
  Sealed Seal(Back back, const Fault& fault) const;

  // The operations, on a verified request; called with mu_ held.
  models::BindCardBack BindCardOp(const models::BindCard& r);
  models::KaptchaBack KaptchaOp(const models::Kaptcha& r);
  models::BindCardConfirmBack ConfirmOp(const models::BindCardConfirm& r);
  models::BindCardQueryBack BindingQueryOp(const models::BindCardQuery& r);
  models::BindCardUnbindBack UnbindOp(const models::BindCardUnbind& r);
  models::ReceiptPaymentBack ReceiptOp(const models::ReceiptPayment& r);
  models::PayOrderBacks OrderOp(const models::PayOrder& r);
  models::QueryOrderBack OrderQueryOp(const models::QueryOrder& r);
  models::RefundOrderBack RefundOp(const models::RefundOrder& r);
  models::RefundOrderBack RefundQueryOp(const models::QueryOrder& r);

  // With mu_ held.
  Binding* FindBinding(const std::string& merchantId, const std::string& bindCardId);
  Order* FindOrderLocked(const std::string& merchantId, const std::string& ref);
  void CompleteDueRefunds(Clock::time_point now);
  void MarkPaid(Order& o);
  void CompleteRefund(Refund& f);
  template <class Back>
  void Notify(std::string kind, std::string ref, std::string url, Back record);
  std::string NewId(std::string_view prefix);
  std::string Now() const;
  void Log(std::string_view line) const;

  Options opt_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  bool woken_ = false;

  std::map<std::string, Binding> bindings_;                               // by bindCardId
  std::map<std::string, Order> orders_;                                   // by paymentOrderId
  std::map<std::string, Refund> refunds_;                                 // by serial number
  std::map<std::pair<std::string, std::string>, std::string> orderIds_;   // (merchant, requestId)
  std::map<std::pair<std::string, std::string>, std::string> refundIds_;  // (merchant, requestId)
  std::vector<Delivery> deliveries_;
  std::vector<Exchange> exchanges_;
  Fault nextAnswer_, nextNotification_;
  std::uint64_t counter_ = 0;
  std::string runTag_;
};

}  // namespace sandbox
