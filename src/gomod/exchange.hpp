#pragma once
// The signed exchange, written once. An operation states only what differs:
// the gateway path, how its record is filled from the form, whether the
// "requestId" header carries the record's number, what the browser gets for
// an unsigned answer and for a failed check, and its report.
#include <functional>
#include <string>
#include <string_view>

#include "models/codec.hpp"
#include "models/models.hpp"
#include "utils/JsonUtils.hpp"
#include "web/form.hpp"
#include "web/http.hpp"

namespace gomod {

// The two values that differ between deployments, read on every request.
struct Deployment {
  std::string apibase;  // QUICKPAY_API_BASE
  std::string pfxpwd;   // QUICKPAY_PFX_PASSWORD; never printed
};
Deployment ReadDeployment();

// The key-store and certificate paths made absolute against the working
// directory of the moment; a failure prints "pfxerr:"/"cererr:" and leaves
// that path empty.
struct KeyPaths {
  std::string privatepfxpath;
  std::string publiccerpath;
};
KeyPaths ResolveKeyPaths();

// Reports are text: never rendered as a page, whatever the answer holds.
void BeginTextReply(web::ResponseWriter& w);

// IsNull of the form's values under key.
std::string FormValue(const web::Values& form, std::string_view key);

// Steps from the first encoding to the decrypted answer: sign, encrypt,
// post, with the console lines of each step. encode(hmac) gives the
// record's JSON with that hmac.
std::string SignAndPost(const std::string& apiurl, const std::string& aesKeyValue,
                        const std::function<std::string(const std::string&)>& encode,
                        const std::string& merchantId, const std::string& requestId,
                        const KeyPaths& keys, const Deployment& dep);

enum class AnswerCheck { kUnsigned, kBadSignature, kGood };

// Checks the answer's hmac over the answer text without its "hmac" member,
// printing "response:", "oerr:" or "verr:" as the case may be.
AnswerCheck CheckAnswer(const std::string& response, const std::string& rhmac,
                        const std::string& publiccerpath);

// The browser's text for an unsigned answer.
using UnsignedReply = std::string (*)(const std::string& response);
std::string RawAnswer(const std::string& response);
std::string NoText(const std::string& response);

template <class Req, class Back>
struct Operation {
  std::string_view path;                   // appended to apibase
  void (*fill)(Req&, const web::Values&);  // the record from the form
  bool request_id_header;                  // else the header goes out empty
  UnsignedReply unsigned_reply;            // answer without hmac
  std::string_view bad_signature_reply;    // failed check
  void (*report)(web::ResponseWriter&, const Back&, const std::string& response);
};

template <class Req, class Back>
void RunExchange(web::ResponseWriter& w, const web::Request& r, const Operation<Req, Back>& op) {
  BeginTextReply(w);
  Deployment dep = ReadDeployment();
  std::string apiurl = dep.apibase + std::string(op.path);
  KeyPaths keys = ResolveKeyPaths();
  std::string aesKeyValue = utils::GetRandomString(16);
  web::Values form = web::ParseForm(r);

  Req record{};
  op.fill(record, form);
  std::string requestId;
  if constexpr (requires { record.RequestId; }) {
    if (op.request_id_header) requestId = record.RequestId;
  }
  auto encode = [&record](const std::string& hmac) {
    record.Hmac = hmac;
    return models::Encode(record);
  };
  std::string response =
      SignAndPost(apiurl, aesKeyValue, encode, record.MerchantId, requestId, keys, dep);

  Back back{};
  models::Decode(response, back);  // whatever decodes is used
  switch (CheckAnswer(response, back.Hmac, keys.publiccerpath)) {
    case AnswerCheck::kUnsigned:
      w.Write(op.unsigned_reply(response));
      return;
    case AnswerCheck::kBadSignature:
      w.Write(op.bad_signature_reply);
      return;
    case AnswerCheck::kGood:
      op.report(w, back, response);
      return;
  }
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
