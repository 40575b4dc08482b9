#include "sandbox/gateway.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <random>

#include "models/codec.hpp"
#include "utils/JsonUtils.hpp"
#include "utils/RSAEncryptCert.hpp"
#include "utils/json.hpp"
#include "web/client.hpp"
#include "web/console.hpp"

namespace sandbox {
namespace {

constexpr std::size_t kKeptExchanges = 100;
constexpr std::size_t kKeptReply = 4096;

constexpr std::string_view kModes = "CASHIER, JSAPI, MINIAPP, SCAN, APP, BARCODE, PROTOCOL";

struct FaultName {
  Fault::Envelope e;
  std::string_view name;
};
constexpr FaultName kFaultNames[] = {
    {Fault::Envelope::kNone, "none"},       {Fault::Envelope::kUnsigned, "unsigned"},
    {Fault::Envelope::kBadSign, "badsign"}, {Fault::Envelope::kEmptyKey, "emptykey"},
    {Fault::Envelope::kNoKey, "nokey"},     {Fault::Envelope::kNotJson, "notjson"},
};

std::string LocalTime() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Six decimal digits from the system's random source.
std::string NewCode() {
  static thread_local std::random_device rd;
  std::uniform_int_distribution<int> d(0, 999999);
  std::string s = std::to_string(d(rd));
  return std::string(6 - s.size(), '0') + s;
}

bool AllDigits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A positive amount with at most two decimals ("100", "12.5", "0.01") in
// hundredths; nothing for anything else.
std::optional<long long> ParseCents(std::string_view s) {
  std::string_view whole = s, frac;
  if (auto dot = s.find('.'); dot != std::string_view::npos) {
    whole = s.substr(0, dot);
    frac = s.substr(dot + 1);
    if (frac.empty() || frac.size() > 2 || !AllDigits(frac)) return std::nullopt;
  }
  if (!AllDigits(whole) || whole.size() > 13) return std::nullopt;
  long long cents = std::stoll(std::string(whole)) * 100;
  if (!frac.empty()) cents += std::stoll(std::string(frac)) * (frac.size() == 1 ? 10 : 1);
  if (cents <= 0) return std::nullopt;
  return cents;
}

// The first six and the last four digits of a card number.
std::string MaskCard(const std::string& n) {
  if (n.size() < 12) return n;
  return n.substr(0, 6) + std::string(n.size() - 10, '*') + n.substr(n.size() - 4);
}

std::string JsonObject(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (out.size() > 1) out.push_back(',');
    utils::json::AppendString(out, k);
    out.push_back(':');
    utils::json::AppendString(out, v);
  }
  out.push_back('}');
  return out;
}

std::string Cut(std::string s) {
  if (s.size() > kKeptReply) {
    s.resize(kKeptReply);
    s += "...";
  }
  return s;
}

// Query escaping of one value: unreserved characters stay, the rest %XX.
std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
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
  char sep = base.find('?') == std::string::npos
                 ? '?'
                 : (base.back() == '?' || base.back() == '&' ? '\0' : '&');
  if (sep != '\0') base.push_back(sep);
  base += "merchantId=" + QueryEscape(merchantId) + "&requestId=" + QueryEscape(requestId);
  return base + fragment;
}

template <class Back>
Back Failed(Back b, std::string errorMsg) {
  b.Status = "FAILED";
  b.ErrorMsg = std::move(errorMsg);
  return b;
}

}  // namespace

std::string FormatCents(long long c) {
  std::string frac = std::to_string(c % 100);
  return std::to_string(c / 100) + "." + (frac.size() == 1 ? "0" : "") + frac;
}

// ---- Faults ----

std::optional<Fault::Envelope> ParseEnvelopeFault(std::string_view word) {
  for (const auto& f : kFaultNames) {
    if (f.name == word) return f.e;
  }
  return std::nullopt;
}

std::string_view EnvelopeFaultName(Fault::Envelope e) {
  for (const auto& f : kFaultNames) {
    if (f.e == e) return f.name;
  }
  return "none";
}

std::string Fault::Describe() const {
  std::string out;
  auto add = [&out](std::string_view part) {
    if (!out.empty()) out.push_back(' ');
    out += part;
  };
  if (envelope != Envelope::kNone) add(EnvelopeFaultName(envelope));
  if (http500) add("http500");
  if (status) add("status=" + *status);
  return out.empty() ? "none" : out;
}

Fault ParseRemarkMarkers(std::string_view remark) {
  constexpr std::string_view kPrefix = "sandbox:";
  Fault f;
  std::size_t i = 0;
  while (i < remark.size()) {
    std::size_t end = remark.find_first_of(" \t\r\n", i);
    if (end == std::string_view::npos) end = remark.size();
    std::string_view token = remark.substr(i, end - i);
    i = end + 1;
    if (token.substr(0, kPrefix.size()) != kPrefix) continue;
    std::string_view word = token.substr(kPrefix.size());
    if (word == "http500") {
      f.http500 = true;
    } else if (word.substr(0, 7) == "status=") {
      f.status = std::string(word.substr(7));
    } else if (auto e = ParseEnvelopeFault(word); e && *e != Fault::Envelope::kNone) {
      f.envelope = *e;
    }
  }
  return f;
}

Fault Merge(Fault base, const Fault& over) {
  if (over.envelope != Fault::Envelope::kNone) base.envelope = over.envelope;
  if (over.http500) base.http500 = true;
  if (over.status) base.status = over.status;
  return base;
}

SendResult HttpSend(const std::string& url,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    const std::string& body) {
  web::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = headers;
  req.body = body;
  req.timeout_ms = 30000;  // a receiver that never answers must not stall delivery
  web::ClientResponse resp;
  web::ClientResult res = web::Do(req, resp);
  SendResult out;
  out.status = resp.status;
  out.body = resp.body;
  if (res.err) out.error = res.err.Message();
  return out;
}

// ---- Gateway ----

Gateway::Gateway(Options options) : opt_(std::move(options)) {
  if (!opt_.now) opt_.now = [] { return Clock::now(); };
  if (!opt_.wallTime) opt_.wallTime = LocalTime;
  if (!opt_.send) opt_.send = HttpSend;
  if (!opt_.log) opt_.log = [](std::string_view line) { web::Println({line}); };
  if (opt_.maxAttempts < 1) opt_.maxAttempts = 1;
  // Ids of one run share a tag, so that ids of an earlier run are not reused
  // by accident on a restarted sandbox.
  runTag_ = NewCode().substr(0, 4);
}

bool Gateway::IsGatewayPath(std::string_view path) {
  static constexpr std::string_view kPaths[] = {
      "/cashier/bindcard/submit",  "/cashier/bindcard/getKaptcha",
      "/cashier/bindcard/confirm", "/cashier/bindcard/query",
      "/cashier/bindcard/unbind",  "/cashier/receipt/payment",
      "/onlinePay/order",          "/onlinePay/query",
      "/onlinePay/refund",         "/onlinePay/refundQuery",
  };
  return std::find(std::begin(kPaths), std::end(kPaths), path) != std::end(kPaths);
}

Envelope Gateway::Handle(std::string_view path, const web::Headers& headers,
                         std::string_view body) {
  if (path == "/cashier/bindcard/submit") return Serve(path, headers, body, &Gateway::BindCardOp);
  if (path == "/cashier/bindcard/getKaptcha")
    return Serve(path, headers, body, &Gateway::KaptchaOp);
  if (path == "/cashier/bindcard/confirm") return Serve(path, headers, body, &Gateway::ConfirmOp);
  if (path == "/cashier/bindcard/query")
    return Serve(path, headers, body, &Gateway::BindingQueryOp);
  if (path == "/cashier/bindcard/unbind") return Serve(path, headers, body, &Gateway::UnbindOp);
  if (path == "/cashier/receipt/payment") return Serve(path, headers, body, &Gateway::ReceiptOp);
  if (path == "/onlinePay/order") return Serve(path, headers, body, &Gateway::OrderOp);
  if (path == "/onlinePay/query") return Serve(path, headers, body, &Gateway::OrderQueryOp);
  if (path == "/onlinePay/refund") return Serve(path, headers, body, &Gateway::RefundOp);
  if (path == "/onlinePay/refundQuery") return Serve(path, headers, body, &Gateway::RefundQueryOp);
  Envelope e;
  e.status = 404;
  e.headers.Set("Content-Type", "text/plain; charset=utf-8");
  e.body = "404 page not found\n";
  return e;
}

template <class Req, class Back>
Envelope Gateway::Serve(std::string_view path, const web::Headers& headers, std::string_view body,
                        Back (Gateway::*op)(const Req&)) {
  Req req{};
  std::string plain;
  std::string refusal = Open(headers, body, req, plain);

  Back back{};
  Fault fault;
  {
    std::lock_guard lock(mu_);
    CompleteDueRefunds(opt_.now());
    if (refusal.empty()) {
      back = (this->*op)(req);
      if constexpr (requires { req.Remark; }) fault = ParseRemarkMarkers(req.Remark);
    } else {
      back.MerchantId = req.MerchantId.empty() ? headers.Get("merchantId") : req.MerchantId;
      if constexpr (requires {
                      req.RequestId;
                      back.RequestId;
                    })
        back.RequestId = req.RequestId;
      back = Failed(std::move(back), refusal);
    }
    fault = Merge(fault, nextAnswer_);
    nextAnswer_ = Fault{};
  }

  std::string status = fault.status ? *fault.status : back.Status;
  std::string line = "gateway: " + std::string(path) + " " + back.MerchantId + " -> " + status;
  if (!back.ErrorMsg.empty()) line += " (" + back.ErrorMsg + ")";
  if (fault.Any()) line += " [" + fault.Describe() + "]";
  Log(line);

  Sealed s = Seal(back, fault);
  Envelope e;
  e.status = fault.http500 ? 500 : 200;
  e.headers.Set("Content-Type", s.contentType);
  if (s.keyHeader) e.headers.Set("Encryptkey", s.encryptKey);
  e.body = s.body;

  std::lock_guard lock(mu_);
  exchanges_.push_back(
      Exchange{Now(), std::string(path),
               refusal.empty() ? plain : refusal + (plain.empty() ? "" : "\n" + plain), s.record,
               fault.Describe(), e.status});
  if (exchanges_.size() > kKeptExchanges) exchanges_.erase(exchanges_.begin());
  return e;
}

template <class Req>
std::string Gateway::Open(const web::Headers& headers, std::string_view body, Req& req,
                          std::string& plain) const {
  if (!headers.Has("Encryptkey")) return "encryptKey header missing";
  std::string wrapped = headers.Get("Encryptkey");
  if (wrapped.empty()) return "encryptKey header empty";
  auto [aeskey, perr] = utils::PrivateDecrypt(wrapped, opt_.gatewayKeyStore, opt_.password);
  if (perr) return "encryptKey does not unwrap: " + perr.Message();
  auto [text, aerr] = utils::AesECBDecrypt(body, aeskey);
  if (aerr) return "request body does not decrypt: " + aerr.Message();
  plain = std::move(text);
  if (base::Error derr = models::Decode(plain, req))
    return "request is not a valid record: " + derr.Message();
  if (req.Hmac.empty()) return "hmac missing";
  auto [sorted, serr] = utils::GetDelJson(plain, "hmac");
  if (serr || utils::VerifySign(utils::Sha1(sorted), opt_.merchantCert, req.Hmac)) {
    return "hmac verification failed";
  }
  return {};
}

template <class Back>
Gateway::Sealed Gateway::Seal(Back back, const Fault& fault) const {
  if (fault.status) back.Status = *fault.status;
  back.Hmac.clear();
  if (fault.envelope != Fault::Envelope::kUnsigned) {
    auto [sorted, oerr] = utils::GetMapSortJson(models::Encode(back));
    // A genuine signature, but over other text: it does not verify.
    if (fault.envelope == Fault::Envelope::kBadSign) sorted += "sandbox#";
    auto [hmac, err] = utils::Sign(utils::Sha1(sorted), opt_.gatewayKeyStore, opt_.password);
    if (err) Log("signerr: " + err.Message());
    back.Hmac = hmac;
  }
  Sealed s;
  s.record = models::Encode(back);
  std::string aeskey = utils::GetRandomString(16);
  auto [wrapped, enerr] = utils::PublicEncrypt(aeskey, opt_.merchantCert);
  if (enerr) Log("encerr: " + enerr.Message());
  auto [data, aerr] = utils::AesECBEncrypt(s.record, aeskey);
  if (aerr) Log("encerr: " + aerr.Message());
  s.encryptKey = fault.envelope == Fault::Envelope::kEmptyKey ? std::string() : wrapped;
  s.keyHeader = fault.envelope != Fault::Envelope::kNoKey;
  if (fault.envelope == Fault::Envelope::kNotJson) {
    s.contentType = "text/html; charset=utf-8";
    s.body = "<html><body><h1>502 Bad Gateway</h1></body></html>\n";
  } else {
    s.contentType = "application/json;charset=UTF-8";
    s.body = "{\"data\":";
    utils::json::AppendString(s.body, data);
    s.body += "}";
  }
  return s;
}

// ---- Card binding ----

Binding* Gateway::FindBinding(const std::string& merchantId, const std::string& bindCardId) {
  auto it = bindings_.find(bindCardId);
  if (it == bindings_.end() || it->second.merchantId != merchantId) return nullptr;
  return &it->second;
}

models::BindCardBack Gateway::BindCardOp(const models::BindCard& r) {
  models::BindCardBack b;
  b.MerchantId = r.MerchantId;
  b.MerchantUserId = r.MerchantUserId;
  b.BankCardNumber = MaskCard(r.BankCardNumber);
  b.Name = r.Name;
  if (r.MerchantUserId.empty()) return Failed(b, "merchantUserId missing");
  if (!AllDigits(r.BankCardNumber) || r.BankCardNumber.size() < 12 ||
      r.BankCardNumber.size() > 19) {
    return Failed(b, "bankCardNumber must be 12 to 19 digits");
  }
  if (r.PhoneNumber.empty()) return Failed(b, "phoneNumber missing");
  if (r.Name.empty()) return Failed(b, "name missing");
  for (const auto& [id, bd] : bindings_) {
    if (bd.merchantId == r.MerchantId && bd.merchantUserId == r.MerchantUserId &&
        bd.bankCardNumber == r.BankCardNumber && bd.bindStatus == "SUCCESS") {
      b.BindCardId = id;
      b.BindStatus = bd.bindStatus;
      return Failed(b, "card already bound as " + id);
    }
  }
  Binding bd;
  bd.bindCardId = NewId("BC");
  bd.merchantId = r.MerchantId;
  bd.merchantUserId = r.MerchantUserId;
  bd.bankCardNumber = r.BankCardNumber;
  bd.name = r.Name;
  bd.phoneNumber = r.PhoneNumber;
  bool credit = !r.ValidTerm.empty() && !r.BankCardCvv.empty() && r.ValidTerm != "error" &&
                r.BankCardCvv != "error";
  bd.cardType = credit ? "CREDIT" : "DEBIT";
  bd.bindStatus = "WAIT_CONFIRM";
  bd.code = NewCode();
  bd.created = Now();
  Log("kaptcha: " + bd.code + " for binding " + bd.bindCardId + " (merchant " + bd.merchantId +
      ", user " + bd.merchantUserId + ")");
  b.BindCardId = bd.bindCardId;
  b.BindStatus = bd.bindStatus;
  b.CardType = bd.cardType;
  b.BankCode = "SANDBOX";
  b.Status = "SUCCESS";
  bindings_[bd.bindCardId] = std::move(bd);
  return b;
}

models::KaptchaBack Gateway::KaptchaOp(const models::Kaptcha& r) {
  models::KaptchaBack b;
  b.MerchantId = r.MerchantId;
  b.BindCardId = r.BindCardId;
  Binding* bd = FindBinding(r.MerchantId, r.BindCardId);
  if (bd == nullptr) return Failed(b, "binding not found");
  if (bd->bindStatus != "WAIT_CONFIRM") {
    return Failed(b, "binding is not waiting for confirmation (bindStatus " + bd->bindStatus + ")");
  }
  bd->code = NewCode();
  Log("kaptcha: " + bd->code + " for binding " + bd->bindCardId + " (merchant " + bd->merchantId +
      ", user " + bd->merchantUserId + ")");
  b.Status = "SUCCESS";
  return b;
}

models::BindCardConfirmBack Gateway::ConfirmOp(const models::BindCardConfirm& r) {
  models::BindCardConfirmBack b;
  b.MerchantId = r.MerchantId;
  b.MerchantUserId = r.MerchantUserId;
  b.BindCardId = r.BindCardId;
  Binding* bd = FindBinding(r.MerchantId, r.BindCardId);
  if (bd == nullptr || bd->merchantUserId != r.MerchantUserId)
    return Failed(b, "binding not found");
  b.BindStatus = bd->bindStatus;
  if (bd->bindStatus != "WAIT_CONFIRM") {
    return Failed(b, "binding is not waiting for confirmation");
  }
  if (r.KaptchaCode != bd->code) return Failed(b, "wrong verification code");
  bd->bindStatus = "SUCCESS";
  bd->code.clear();
  b.BindStatus = bd->bindStatus;
  b.Status = "SUCCESS";
  return b;
}

models::BindCardQueryBack Gateway::BindingQueryOp(const models::BindCardQuery& r) {
  models::BindCardQueryBack b;
  b.MerchantId = r.MerchantId;
  b.MerchantUserId = r.MerchantUserId;
  b.BindCardId = r.BindCardId;
  Binding* bd = FindBinding(r.MerchantId, r.BindCardId);
  if (bd == nullptr || bd->merchantUserId != r.MerchantUserId)
    return Failed(b, "binding not found");
  b.BankCardNumber = MaskCard(bd->bankCardNumber);
  b.Name = bd->name;
  b.BindStatus = bd->bindStatus;
  b.CardType = bd->cardType;
  b.BankCode = "SANDBOX";
  b.Status = "SUCCESS";
  return b;
}

models::BindCardUnbindBack Gateway::UnbindOp(const models::BindCardUnbind& r) {
  models::BindCardUnbindBack b;
  b.MerchantId = r.MerchantId;
  b.MerchantUserId = r.MerchantUserId;
  b.BindCardId = r.BindCardId;
  Binding* bd = FindBinding(r.MerchantId, r.BindCardId);
  if (bd == nullptr || bd->merchantUserId != r.MerchantUserId)
    return Failed(b, "binding not found");
  b.BankCardNumber = MaskCard(bd->bankCardNumber);
  b.Name = bd->name;
  b.BindStatus = bd->bindStatus;
  if (bd->bindStatus == "UNBIND") return Failed(b, "binding already released");
  bd->bindStatus = "UNBIND";
  bd->code.clear();
  b.BindStatus = bd->bindStatus;
  b.Status = "SUCCESS";
  return b;
}

// ---- Orders ----

Order* Gateway::FindOrderLocked(const std::string& merchantId, const std::string& ref) {
  // ref is the merchant's requestId of the order or the gateway's paymentOrderId.
  if (auto it = orderIds_.find({merchantId, ref}); it != orderIds_.end())
    return &orders_.at(it->second);
  if (auto it = orders_.find(ref); it != orders_.end() && it->second.merchantId == merchantId) {
    return &it->second;
  }
  return nullptr;
}

models::PayOrderBacks Gateway::OrderOp(const models::PayOrder& r) {
  models::PayOrderBacks b;
  b.MerchantId = r.MerchantId;
  b.RequestId = r.RequestId;
  if (r.RequestId.empty()) return Failed(b, "requestId missing");
  if (auto it = orderIds_.find({r.MerchantId, r.RequestId}); it != orderIds_.end()) {
    return Failed(b, "requestId already used (order " + it->second + ")");
  }
  std::optional<long long> cents = ParseCents(r.OrderAmount);
  if (!cents) return Failed(b, "orderAmount must be a positive amount with at most two decimals");

  Order o;
  o.paymentOrderId = NewId("PO");
  o.merchantId = r.MerchantId;
  o.requestId = r.RequestId;
  o.orderAmount = r.OrderAmount;
  o.orderCurrency = r.OrderCurrency;
  o.amountCents = *cents;
  o.paymentModeCode = r.PaymentModeCode;
  o.notifyUrl = r.NotifyUrl;
  o.callbackUrl = r.CallbackUrl;
  o.remark = r.Remark;
  o.merchantUserId = r.MerchantUserId;
  o.bindCardId = r.BindCardId;
  o.payerName = r.Payer.Name;
  if (r.ProductDetails) {
    for (const auto& p : *r.ProductDetails) {
      if (!o.productSummary.empty()) o.productSummary += ", ";
      o.productSummary += p.Name + " x" + p.Quantity;
    }
  }
  o.state = "INIT";
  o.created = Now();

  const std::string payUrl = opt_.pagesBase + "/pay/" + o.paymentOrderId;
  const std::string& mode = r.PaymentModeCode;
  bool paidNow = false;
  if (mode == "CASHIER") {
    b.Status = "REDIRECT";
    b.RedirectUrl = payUrl;
  } else if (mode == "JSAPI" || mode == "MINIAPP") {
    // The string a payer's wallet page would run; here it names the order
    // and the page that completes it.
    b.Status = mode == "JSAPI" ? "REDIRECT" : "SUCCESS";
    b.JsString = JsonObject({{"paymentOrderId", o.paymentOrderId},
                             {"appId", r.AppId},
                             {"openId", r.OpenId},
                             {"payUrl", payUrl}});
    if (mode == "JSAPI") b.RedirectUrl = payUrl;
  } else if (mode == "SCAN") {
    b.Status = "SUCCESS";
    b.ScanCode = payUrl;
  } else if (mode == "APP") {
    b.Status = "SUCCESS";
    b.AppParams =
        JsonObject({{"paymentOrderId", o.paymentOrderId}, {"appId", r.AppId}, {"payUrl", payUrl}});
  } else if (mode == "BARCODE") {
    if (r.AuthCode.empty()) return Failed(b, "BARCODE needs the payer's authCode");
    b.Status = "SUCCESS";
    paidNow = true;
  } else if (mode == "PROTOCOL") {
    Binding* bd = FindBinding(r.MerchantId, r.BindCardId);
    if (bd == nullptr || bd->merchantUserId != r.MerchantUserId || bd->bindStatus != "SUCCESS") {
      return Failed(b, "PROTOCOL needs the merchantUserId and bindCardId of a bound card");
    }
    o.code = NewCode();
    b.Status = "SUCCESS";
    b.NeedKaptcha = "true";
    b.CardType = bd->cardType;
    Log("kaptcha: " + o.code + " for payment " + o.paymentOrderId + " (merchant " + o.merchantId +
        ", requestId " + o.requestId + ")");
  } else {
    return Failed(
        b, "unknown paymentModeCode \"" + mode + "\" (sandbox modes: " + std::string(kModes) + ")");
  }
  b.PaymentOrderId = o.paymentOrderId;

  std::string id = o.paymentOrderId;
  orderIds_[{o.merchantId, o.requestId}] = id;
  Order& stored = orders_[id] = std::move(o);
  if (paidNow) MarkPaid(stored);
  return b;
}

void Gateway::MarkPaid(Order& o) {
  o.state = "SUCCESS";
  o.code.clear();
  o.completed = Now();
  o.bankSerial = NewId("BK");
  models::PayOrderBacks n;
  n.MerchantId = o.merchantId;
  n.RequestId = o.requestId;
  n.PaymentOrderId = o.paymentOrderId;
  if (const Binding* bd = FindBinding(o.merchantId, o.bindCardId);
      bd && o.paymentModeCode == "PROTOCOL") {
    n.CardType = bd->cardType;
  }
  n.Status = "SUCCESS";
  Log("paid: " + o.paymentOrderId + " (merchant " + o.merchantId + ", requestId " + o.requestId +
      ")");
  Notify("payment", o.paymentOrderId, o.notifyUrl, n);
}

models::ReceiptPaymentBack Gateway::ReceiptOp(const models::ReceiptPayment& r) {
  models::ReceiptPaymentBack b;
  b.MerchantId = r.MerchantId;
  b.RequestId = r.RequestId;
  b.PaymentOrderId = r.PaymentOrderId;
  auto it = orders_.find(r.PaymentOrderId);
  if (it == orders_.end() || it->second.merchantId != r.MerchantId)
    return Failed(b, "order not found");
  Order& o = it->second;
  if (o.requestId != r.RequestId) return Failed(b, "requestId does not match the order");
  if (o.paymentModeCode != "PROTOCOL") return Failed(b, "not a protocol payment");
  if (o.state != "INIT") return Failed(b, "order already paid");
  if (r.KaptchaCode != o.code) return Failed(b, "wrong verification code");
  MarkPaid(o);
  b.Status = "SUCCESS";
  return b;
}

models::QueryOrderBack Gateway::OrderQueryOp(const models::QueryOrder& r) {
  models::QueryOrderBack b;
  b.MerchantId = r.MerchantId;
  b.RequestId = r.RequestId;
  auto it = orderIds_.find({r.MerchantId, r.RequestId});
  if (it == orderIds_.end()) return Failed(b, "order not found");
  const Order& o = orders_.at(it->second);
  b.SerialNumber = o.paymentOrderId;
  b.TotalRefundCount = std::to_string(o.refundCount);
  b.TotalRefundAmount = FormatCents(o.refundedCents);
  b.OrderCurrency = o.orderCurrency;
  b.OrderAmount = o.orderAmount;
  b.CompleteDateTime = o.completed;
  b.ClearingOrg = "SANDBOX";
  b.PaymentModeAlias = o.paymentModeCode;
  b.RealBankSerialNumber = o.bankSerial;
  b.BindCardId = o.paymentModeCode == "PROTOCOL" ? o.bindCardId : std::string();
  b.Remark = o.remark;
  b.Status = o.state;
  return b;
}

// ---- Refunds ----

models::RefundOrderBack Gateway::RefundOp(const models::RefundOrder& r) {
  models::RefundOrderBack b;
  b.MerchantId = r.MerchantId;
  b.RequestId = r.RequestId;
  b.Amount = r.Amount;
  if (r.RequestId.empty()) return Failed(b, "requestId missing");
  if (auto it = refundIds_.find({r.MerchantId, r.RequestId}); it != refundIds_.end()) {
    return Failed(b, "requestId already used (refund " + it->second + ")");
  }
  Order* o = FindOrderLocked(r.MerchantId, r.OrderId);
  if (o == nullptr) return Failed(b, "order not found");
  b.Currency = o->orderCurrency;
  if (o->state != "SUCCESS") return Failed(b, "order is not paid");
  std::optional<long long> cents = ParseCents(r.Amount);
  if (!cents) return Failed(b, "amount must be a positive amount with at most two decimals");
  long long left = o->amountCents - o->refundedCents;
  if (*cents > left)
    return Failed(b, "amount exceeds what is left to refund (" + FormatCents(left) + ")");

  Refund f;
  f.serialNumber = NewId("RF");
  f.merchantId = r.MerchantId;
  f.requestId = r.RequestId;
  f.paymentOrderId = o->paymentOrderId;
  f.amount = r.Amount;
  f.currency = o->orderCurrency;
  f.amountCents = *cents;
  f.notifyUrl = r.NotifyUrl;
  f.remark = r.Remark;
  f.state = "INIT";
  f.created = Now();
  f.due = opt_.now() + opt_.refundDelay;
  o->refundedCents += *cents;
  o->refundCount++;
  b.SerialNumber = f.serialNumber;
  b.Status = "INIT";
  refundIds_[{f.merchantId, f.requestId}] = f.serialNumber;
  refunds_[f.serialNumber] = std::move(f);
  woken_ = true;
  wake_.notify_all();
  return b;
}

models::RefundOrderBack Gateway::RefundQueryOp(const models::QueryOrder& r) {
  models::RefundOrderBack b;
  b.MerchantId = r.MerchantId;
  b.RequestId = r.RequestId;
  auto it = refundIds_.find({r.MerchantId, r.RequestId});
  if (it == refundIds_.end()) return Failed(b, "refund not found");
  const Refund& f = refunds_.at(it->second);
  b.SerialNumber = f.serialNumber;
  b.Amount = f.amount;
  b.Currency = f.currency;
  b.CompleteDateTime = f.completed;
  b.Status = f.state;
  return b;
}

void Gateway::CompleteDueRefunds(Clock::time_point now) {
  for (auto& [serial, f] : refunds_) {
    if (f.state == "INIT" && f.due <= now) CompleteRefund(f);
  }
}

void Gateway::CompleteRefund(Refund& f) {
  f.state = "SUCCESS";
  f.completed = Now();
  models::RefundOrderBack n;
  n.MerchantId = f.merchantId;
  n.RequestId = f.requestId;
  n.SerialNumber = f.serialNumber;
  n.Amount = f.amount;
  n.Currency = f.currency;
  n.CompleteDateTime = f.completed;
  n.Status = "SUCCESS";
  Log("refunded: " + f.serialNumber + " (merchant " + f.merchantId + ", requestId " + f.requestId +
      ")");
  Notify("refund", f.serialNumber, f.notifyUrl, n);
}

// ---- Notifications ----

template <class Back>
void Gateway::Notify(std::string kind, std::string ref, std::string url, Back record) {
  Fault fault = nextNotification_;
  nextNotification_ = Fault{};
  Sealed s = Seal(std::move(record), fault);
  Delivery d;
  d.id = static_cast<int>(deliveries_.size()) + 1;
  d.kind = std::move(kind);
  d.ref = std::move(ref);
  d.url = std::move(url);
  d.record = s.record;
  d.fault = fault.Describe();
  d.headers.emplace_back("Content-Type", s.contentType);
  if (s.keyHeader) d.headers.emplace_back("encryptKey", s.encryptKey);
  d.body = s.body;
  d.left = opt_.maxAttempts;
  d.due = opt_.now();
  deliveries_.push_back(std::move(d));
  woken_ = true;
  wake_.notify_all();
}

base::Error Gateway::Resend(int deliveryId) {
  std::lock_guard lock(mu_);
  if (deliveryId < 1 || deliveryId > static_cast<int>(deliveries_.size())) {
    return base::Error("no such delivery");
  }
  Delivery& d = deliveries_[deliveryId - 1];
  if (d.inFlight) return base::Error("an attempt is under way");
  d.delivered = false;
  d.left = opt_.maxAttempts;
  d.round = 0;
  d.due = opt_.now();
  woken_ = true;
  wake_.notify_all();
  return {};
}

Clock::time_point Gateway::Tick() {
  struct Due {
    int id;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  std::vector<Due> due;
  {
    std::lock_guard lock(mu_);
    Clock::time_point now = opt_.now();
    CompleteDueRefunds(now);
    for (Delivery& d : deliveries_) {
      if (d.left > 0 && !d.inFlight && d.due <= now) {
        d.inFlight = true;
        due.push_back({d.id, d.url, d.headers, d.body});
      }
    }
  }
  for (const Due& x : due) {
    SendResult r = opt_.send(x.url, x.headers, x.body);
    std::lock_guard lock(mu_);
    Delivery& d = deliveries_[x.id - 1];
    Attempt a;
    a.at = Now();
    a.status = r.status;
    a.reply = Cut(r.body);
    a.error = r.error;
    a.delivered = r.error.empty() && r.body == "SUCCESS";
    d.attempts.push_back(a);
    d.inFlight = false;
    d.round++;
    d.left--;
    std::string line =
        "notify: " + d.kind + " " + d.ref + " attempt " + std::to_string(d.round) + " -> ";
    line += a.error.empty() ? std::to_string(a.status) + " \"" + Cut(a.reply).substr(0, 80) + "\""
                            : a.error;
    if (a.delivered) {
      d.delivered = true;
      d.left = 0;
      line += " delivered";
    } else if (d.left > 0) {
      auto delay = opt_.retryBase * (1LL << std::min(d.round - 1, 20));
      d.due = opt_.now() + delay;
      line += " retry in " + std::to_string(delay.count()) + " ms";
    } else {
      line += " given up";
    }
    Log(line);
  }

  std::lock_guard lock(mu_);
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [serial, f] : refunds_) {
    if (f.state == "INIT") next = std::min(next, f.due);
  }
  for (const Delivery& d : deliveries_) {
    if (d.left > 0 && !d.inFlight) next = std::min(next, d.due);
  }
  return next;
}

void Gateway::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    Clock::time_point next = Tick();
    std::unique_lock lock(mu_);
    if (woken_) {
      woken_ = false;
      continue;
    }
    auto wait = std::chrono::milliseconds(1000);
    if (next != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - opt_.now());
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    wake_.wait_for(lock, stop, wait, [this] { return woken_; });
    woken_ = false;
  }
}

// ---- Pages' side ----

PayResult Gateway::Pay(const std::string& paymentOrderId) {
  PayResult res;
  std::lock_guard lock(mu_);
  auto it = orders_.find(paymentOrderId);
  if (it == orders_.end()) {
    res.err = base::Error("no such order");
    return res;
  }
  Order& o = it->second;
  if (o.paymentModeCode == "PROTOCOL") {
    res.err = base::Error("a protocol payment is completed by the receipt payment with its code");
  } else if (o.state != "INIT") {
    res.err = base::Error("order already paid");
  } else {
    MarkPaid(o);
    res.redirect = CallbackRedirect(o.callbackUrl, o.merchantId, o.requestId);
  }
  res.order = o;
  return res;
}

std::optional<Order> Gateway::FindOrder(const std::string& paymentOrderId) const {
  std::lock_guard lock(mu_);
  auto it = orders_.find(paymentOrderId);
  if (it == orders_.end()) return std::nullopt;
  return it->second;
}

void Gateway::SetNextAnswer(Fault f) {
  std::lock_guard lock(mu_);
  nextAnswer_ = std::move(f);
}

void Gateway::SetNextNotification(Fault f) {
  std::lock_guard lock(mu_);
  nextNotification_ = std::move(f);
}

Snapshot Gateway::State() const {
  std::lock_guard lock(mu_);
  Snapshot s;
  for (const auto& [id, b] : bindings_) s.bindings.push_back(b);
  for (const auto& [id, o] : orders_) s.orders.push_back(o);
  for (const auto& [id, f] : refunds_) s.refunds.push_back(f);
  s.deliveries = deliveries_;
  s.exchanges = exchanges_;
  s.nextAnswer = nextAnswer_;
  s.nextNotification = nextNotification_;
  s.pagesBase = opt_.pagesBase;
  s.maxAttempts = opt_.maxAttempts;
  s.retryBaseMs = opt_.retryBase.count();
  s.refundDelayMs = opt_.refundDelay.count();
  return s;
}

std::string Gateway::NewId(std::string_view prefix) {
  std::string n = std::to_string(++counter_);
  return std::string(prefix) + runTag_ + std::string(n.size() < 8 ? 8 - n.size() : 0, '0') + n;
}

std::string Gateway::Now() const { return opt_.wallTime(); }

// Request values end up in these lines: control bytes are blanked so that
// one event stays one line.
void Gateway::Log(std::string_view line) const {
  std::string one(line);
  for (char& c : one) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  opt_.log(one);
}

}  // namespace sandbox
