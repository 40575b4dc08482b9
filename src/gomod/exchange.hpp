#pragma once
// The signed exchange, written once. An operation states only what differs:
// the gateway path, how its record is filled from the form, whether the
// "requestId" header carries the record's number, what the browser gets for
// an unsigned answer and for a failed check, and its report.
//
// The exchange is steps around a transport: sealing runs on the handler's
// thread, the transport sends and calls back with the answer, and the
// continuation opens, checks and reports from shared state alone, so that a
// transport may call back on another thread after the handler has returned.
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "gomod/trace.hpp"
#include "models/codec.hpp"
#include "models/models.hpp"
#include "utils/HttpClient.hpp"
#include "utils/JsonUtils.hpp"
#include "utils/envelope.hpp"
#include "web/client.hpp"
#include "web/form.hpp"
#include "web/http.hpp"
#include "web/mux.hpp"

namespace gomod {

// Sends one request and calls done with the outcome, once.
using TransportDone = std::function<void(web::ClientResult, web::ClientResponse)>;
using Transport = std::function<void(web::ClientRequest, TransportDone)>;

// web::Do on the calling thread, calling back before it returns.
Transport SyncTransport();

struct ExchangeOptions {
  Transport transport;  // unset: SyncTransport
  TraceHook onTrace;    // unset: no trace is kept
  // Registers routes beside the console's own (the journal's pages).
  std::function<void(web::ServeMux&)> moreRoutes;
};

// The console's routes (NewConsoleMux) with these options for every request.
web::Handler NewConsoleMux(ExchangeOptions options);

// The two values that differ between deployments, read on every request.
struct Deployment {
  std::string apibase;  // QUICKPAY_API_BASE
  std::string pfxpwd;   // QUICKPAY_PFX_PASSWORD; never printed
};
Deployment ReadDeployment();

// The key-store and certificate paths made absolute against the working
// directory of the moment; a failure leaves that path empty with its error.
struct KeyPaths {
  std::string privatepfxpath;
  std::string publiccerpath;
  base::Error pfxerr;
  base::Error cererr;
};
KeyPaths ResolveKeyPaths();

// Reports are text: never rendered as a page, whatever the answer holds.
void BeginTextReply(web::ResponseWriter& w);

// IsNull of the form's values under key.
std::string FormValue(const web::Values& form, std::string_view key);

// One request's outputs: console lines and browser texts go through here,
// and both are kept in its trace, which Finish hands to the hook.
class Exchange {
 public:
  Exchange(web::ResponseWriter& w, const web::Request& r, ExchangeTrace::Kind kind);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // A console line: the parts joined by one blank.
  void Line(std::initializer_list<std::string_view> parts);
  // "<tag> <error>" when err is set.
  void LineIf(std::string_view tag, const base::Error& err);
  // Appended to the reply unchanged.
  void Write(std::string_view text);

  ExchangeTrace& Trace() { return trace_; }
  const ExchangeOptions& Options() const { return options_; }
  web::ResponseWriter& Writer() { return *w_; }
  void Record(const utils::Step& step);
  // "pfxerr:"/"cererr:" for paths that could not be made absolute.
  KeyPaths Keys();
  // The trace is complete: the reply's status, type and body, then the hook.
  void Finish();

 private:
  web::ResponseWriter* w_;
  ExchangeOptions options_;
  ExchangeTrace trace_;
};

// The console lines of sealing, in the order of the steps: null members,
// "oerr:", "err:" for signing, "perr:"/"cherr:" beside the "err:" of the key
// wrap, "err:" for the encryption.
void ReportSeal(Exchange& x, const utils::Sealed& s);

// The console lines of a check, once an hmac was found: null members,
// "oerr:", "verr:".
void ReportCheck(Exchange& x, const utils::Opened& o);

// The transport's step: its error, timed from start to now.
utils::Step TransportStep(const base::Error& err, std::chrono::steady_clock::time_point start);

// Keeps the answer's facts in the trace.
void RecordAnswer(Exchange& x, const web::ClientResponse& resp, const utils::Answer& a);

// The browser's text for an unsigned answer.
using UnsignedReply = std::string (*)(const std::string& response);
std::string RawAnswer(const std::string& response);
std::string NoText(const std::string& response);

template <class Req, class Back>
struct Operation {
  std::string_view path;                              // appended to apibase
  void (*fill)(Req&, const web::Values&, Exchange&);  // the record from the form
  bool request_id_header;                             // else the header goes out empty
  UnsignedReply unsigned_reply;                       // answer without hmac
  std::string_view bad_signature_reply;               // failed check
  void (*report)(Exchange&, const Back&, const std::string& response);
};

// What the continuation needs once the answer is in, owned jointly by the
// handler and the transport. The reply writer is the one thing it shares
// with the handler: until the server hands out a writer that outlives the
// handler, a transport must call back before the handler returns.
struct ExchangeState {
  ExchangeState(web::ResponseWriter& w, const web::Request& r)
      : x(w, r, ExchangeTrace::Kind::kExchange) {}
  Exchange x;
  KeyPaths keys;
  Deployment dep;
};

// The answer's half: open, decode, check, report.
template <class Req, class Back>
void FinishExchange(ExchangeState& st, const Operation<Req, Back>& op, web::ClientResult sent,
                    const web::ClientResponse& resp) {
  Exchange& x = st.x;
  Back back{};
  // rhmac is the decoded record's; whatever decodes is used.
  auto hmacOf = [&back](const std::string& text) {
    models::Decode(text, back);
    return back.Hmac;
  };
  utils::Answer a = utils::OpenAnswer(sent, resp, st.keys.privatepfxpath, st.dep.pfxpwd, hmacOf,
                                      st.keys.publiccerpath);
  RecordAnswer(x, resp, a);
  x.LineIf("rperr:", a.error);
  switch (a.opened.check) {
    case utils::Check::kNone:
    case utils::Check::kUnsigned:
      x.Line({"response:", a.response});
      x.Write(op.unsigned_reply(a.response));
      break;
    case utils::Check::kBad:
      ReportCheck(x, a.opened);
      x.Write(op.bad_signature_reply);
      break;
    case utils::Check::kGood:
      ReportCheck(x, a.opened);
      op.report(x, back, a.response);
      break;
  }
  x.Finish();
}

template <class Req, class Back>
void RunExchange(web::ResponseWriter& w, const web::Request& r, const Operation<Req, Back>& op) {
  auto st = std::make_shared<ExchangeState>(w, r);
  Exchange& x = st->x;
  BeginTextReply(w);
  st->dep = ReadDeployment();
  std::string apiurl = st->dep.apibase + std::string(op.path);
  st->keys = x.Keys();
  std::string aesKeyValue = utils::GetRandomString(16);
  x.Trace().gatewayUrl = apiurl;
  x.Trace().form = web::ParseForm(r);

  Req record{};
  op.fill(record, x.Trace().form, x);
  std::string requestId;
  if constexpr (requires { record.RequestId; }) {
    if (op.request_id_header) requestId = record.RequestId;
  }
  utils::SealInput in;
  in.encode = [&record](const std::string& hmac) {
    record.Hmac = hmac;
    return models::Encode(record);
  };
  in.keyStore = st->keys.privatepfxpath;
  in.password = st->dep.pfxpwd;
  in.certificate = st->keys.publiccerpath;
  in.aesKey = aesKeyValue;
  utils::Sealed sealed = utils::Seal(in);
  ReportSeal(x, sealed);

  // op is one of the operations' static tables and outlives every request.
  const auto* opp = &op;
  const auto start = std::chrono::steady_clock::now();
  x.Options().transport(utils::GatewayRequest(apiurl, sealed.EncryptKey(), record.MerchantId,
                                              requestId, sealed.Data()),
                        [st, opp, start](web::ClientResult sent, web::ClientResponse resp) {
                          utils::Step transport{utils::StepId::kTransport};
                          transport.ran = true;
                          transport.error = sent.err;
                          transport.took = std::chrono::steady_clock::now() - start;
                          st->x.Record(transport);
                          FinishExchange(*st, *opp, std::move(sent), resp);
                        });
}

// Inbound notifications: open the envelope, verify, answer the gateway.
// decode reads the record's hmac and status out of the decrypted text;
// refund selects the refund route's reply to an unsigned notification.
struct NotificationFields {
  std::string hmac;
  std::string status;
};
void HandleNotification(web::ResponseWriter& w, const web::Request& r, bool refund,
                        NotificationFields (*decode)(const std::string& ret));

}  // namespace gomod
