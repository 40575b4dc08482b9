#pragma once
// The signed exchange, written once. The operation table (models/operations.hpp)
// gives an operation's gateway path, records, form keys and whether the
// "requestId" header carries the record's number; an Operation here adds
// only what the console does with the answer: the browser's text for an
// unsigned answer and for a failed check, and its report.
//
// The exchange is steps around a network wait: the form is read and the
// record sealed on the handler's worker; the transport sends and calls back
// when the answer is in; the continuation (open, check, report) then runs on
// the server's workers from shared state alone and sends the deferred reply.
// No thread waits for the gateway meanwhile.
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "gomod/options.hpp"
#include "gomod/trace.hpp"
#include "journal/entry.hpp"
#include "models/codec.hpp"
#include "models/models.hpp"
#include "models/operations.hpp"
#include "utils/HttpClient.hpp"
#include "utils/JsonUtils.hpp"
#include "utils/envelope.hpp"
#include "web/client.hpp"
#include "web/form.hpp"
#include "web/http.hpp"
#include "web/mux.hpp"

namespace gomod {

// web::Do on the calling thread, calling back before it returns.
Transport SyncTransport();
// web::DoAsync: calls back later on the client's own thread.
Transport AsyncTransport();

// The two values that differ between deployments, from the settings read at
// start (unset: empty).
struct Deployment {
  std::string apibase;  // QUICKPAY_API_BASE
  std::string pfxpwd;   // QUICKPAY_PFX_PASSWORD; never printed
};
Deployment ReadDeployment(const ExchangeOptions& options);

// The key-store and certificate paths made absolute against the working
// directory read at start; when it could not be read, both paths are empty
// with its error.
struct KeyPaths {
  std::string privatepfxpath;
  std::string publiccerpath;
  base::Error pfxerr;
  base::Error cererr;
};
KeyPaths ResolveKeyPaths(const ExchangeOptions& options);

// Reports are text: never rendered as a page, whatever the answer holds.
void BeginTextReply(web::ResponseWriter& w);

// IsNull of the form's values under key.
std::string FormValue(const web::Values& form, std::string_view key);

// One request's outputs: console lines and browser texts go through here,
// and both are kept in its trace, which Finish hands to the hook.
class Exchange {
 public:
  Exchange(web::ResponseWriter& w, const web::Request& r, ExchangeTrace::Kind kind,
           const ExchangeOptions& options);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // A console line: the parts joined by one blank.
  void Line(std::initializer_list<std::string_view> parts);
  // "<tag> <error>" when err is set.
  void LineIf(std::string_view tag, const base::Error& err);
  // Appended to the reply unchanged.
  void Write(std::string_view text);

  ExchangeTrace& Trace() { return trace_; }
  web::ResponseWriter& Writer() { return *w_; }
  void Record(const utils::Step& step);
  // Sends req by the options' transport and defers the reply: once the
  // answer is in, the transport step is recorded and then(result, answer)
  // runs on the server's workers, after which the reply goes out. For a
  // handler called directly (no server) the default transport waits, so
  // all of it happens before Send returns; a transport of the caller's
  // that calls back later needs a server. then must own this exchange (it
  // is kept until then is gone).
  using AnswerThen = std::function<void(web::ClientResult, web::ClientResponse)>;
  void Send(web::ClientRequest req, AnswerThen then);
  // "pfxerr:"/"cererr:" for paths that could not be made absolute.
  KeyPaths Keys();
  // The trace is complete: the reply's status, type and body, then the hook.
  void Finish();

 private:
  web::ResponseWriter* w_;
  ExchangeOptions options_;
  ExchangeTrace trace_;
  bool showEntry_ = true;  // the client may follow the reply to its journal entry
};

// The console lines of sealing, in the order of the steps: null members,
// "oerr:", "err:" for signing, "perr:"/"cherr:" beside the "err:" of the key
// wrap, "err:" for the encryption.
void ReportSeal(Exchange& x, const utils::Sealed& s);

// The console lines of a check, once an hmac was found: null members,
// "oerr:", "verr:".
void ReportCheck(Exchange& x, const utils::Opened& o);

// Keeps the answer's facts in the trace.
void RecordAnswer(Exchange& x, const web::ClientResponse& resp, const utils::Answer& a);

// The browser's text for an unsigned answer.
using UnsignedReply = std::string (*)(const std::string& response);
std::string RawAnswer(const std::string& response);
std::string NoText(const std::string& response);

// What an operation of the table (models::ops) does with its answer.
template <class Op>
struct Operation {
  UnsignedReply unsigned_reply;          // answer without hmac
  std::string_view bad_signature_reply;  // failed check
  void (*report)(Exchange&, const typename Op::Answer&, const std::string& response);
};

// What the continuation needs once the answer is in, owned jointly by the
// handler and the transport; the exchange's writer is the deferred reply's.
struct ExchangeState {
  ExchangeState(web::ResponseWriter& w, const web::Request& r, const ExchangeOptions& options)
      : x(w, r, ExchangeTrace::Kind::kExchange, options) {}
  Exchange x;
  KeyPaths keys;
  Deployment dep;
};

// The answer's half: open, decode, check, report.
template <class Op>
void FinishExchange(ExchangeState& st, const Operation<Op>& op, web::ClientResult sent,
                    const web::ClientResponse& resp) {
  Exchange& x = st.x;
  typename Op::Answer back{};
  // rhmac is the decoded record's; whatever decodes is used. The decoding
  // reads the parse that the check's signing text is made from.
  auto hmacOf = [&back](const utils::ParsedText& parsed) {
    if (!parsed.error) models::Decode(parsed.tree, back);
    return back.Hmac;
  };
  utils::Answer a = utils::OpenAnswer(sent, resp, st.keys.privatepfxpath, st.dep.pfxpwd, hmacOf,
                                      st.keys.publiccerpath);
  RecordAnswer(x, resp, a);
  journal::TakeIds(x.Trace().entry, back, journal::From::kAnswer);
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

// The IsNull value of the form under a key, as models::FillFromForm asks.
inline auto FormLookup(const web::Values& form) {
  return [&form](std::string_view key) { return FormValue(form, key); };
}

// op must outlive every request (the operations keep theirs static).
template <class Op>
void RunExchange(web::ResponseWriter& w, const web::Request& r, const ExchangeOptions& options,
                 const Operation<Op>& op) {
  auto st = std::make_shared<ExchangeState>(w, r, options);
  Exchange& x = st->x;
  BeginTextReply(w);
  st->dep = ReadDeployment(options);
  std::string apiurl = st->dep.apibase + std::string(Op::info.path);
  st->keys = x.Keys();
  std::string aesKeyValue = utils::GetRandomString(16);
  x.Trace().entry.gateway_url = apiurl;
  x.Trace().form = web::ParseForm(r);

  typename Op::Request record{};
  // The order's product lines arrive as JSON text; what decodes is sent.
  x.LineIf("jsonerror:",
           models::FillFromForm(record, FormLookup(x.Trace().form), Op::info.formKeys));
  std::string requestId;
  if constexpr (requires { record.RequestId; }) {
    if (Op::info.requestIdHeader) requestId = record.RequestId;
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
  journal::TakeIds(x.Trace().entry, record, journal::From::kRequest);

  x.Send(utils::GatewayRequest(apiurl, sealed.EncryptKey(), record.MerchantId, requestId,
                               sealed.Data()),
         [st, &op](web::ClientResult sent, web::ClientResponse resp) {
           FinishExchange(*st, op, std::move(sent), resp);
         });
}

// Inbound notifications: open the envelope, verify, answer the gateway.
// decode reads the record's hmac and status out of the decrypted text;
// refund selects the refund route's reply to an unsigned notification.
struct NotificationFields {
  std::string hmac;
  std::string status;
};
void HandleNotification(web::ResponseWriter& w, const web::Request& r,
                        const ExchangeOptions& options, bool refund,
                        NotificationFields (*decode)(const utils::json::FlatTree& ret));

}  // namespace gomod
