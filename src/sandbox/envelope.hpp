#pragma once
// The sandbox's end of the signed exchange: opening a merchant's request and
// sealing an answer or a notification, spoiled as a Fault asks. The crypto
// steps are the toolkit's envelope unit (utils/envelope.hpp); the templates
// here only decode records and set the status that a fault replaces.
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "models/codec.hpp"
#include "sandbox/fault.hpp"
#include "utils/crypto.hpp"
#include "utils/envelope.hpp"
#include "web/http.hpp"

namespace sandbox {

struct EnvelopeKeys {
  const std::string& gatewayKeyStore;  // PKCS#12: signs answers, unwraps request keys
  const std::string& password;         // of that key store
  const std::string& merchantCert;     // DER: checks the merchant's hmac, wraps answer keys
  // A gateway holds its keys: decoded once per version of each file, per
  // worker thread, instead of once per message as the console must.
  const utils::KeySource& source = utils::HeldKeys();
};

// A sealed record: what goes into an answer or a notification.
struct Sealed {
  std::string record;      // the JSON sent, hmac included
  std::string encryptKey;  // the AES key wrapped for the merchant
  bool keyHeader = true;   // whether the key header is sent at all
  std::string body;        // {"data":"..."}, or the not-JSON text
  std::string contentType;
};

using LogLine = std::function<void(std::string_view)>;

// Reads a decrypted request text into its record: the decoding error, and
// the record's hmac in hmac.
using ReadRecord = std::function<base::Error(const std::string& text, std::string& hmac)>;

// What opening a request did, step by step, for the inspector: the
// toolkit's steps (unwrap, decrypt, signing text, sha1, verify) and the two
// between them that the sandbox runs itself.
struct OpenTrace {
  struct Step {
    bool ran = false;
    base::Error error;
    utils::Duration took{};
  };
  bool keyHeader = false;
  utils::Opened opened;
  Step json;                        // the decrypted text read as JSON
  Step record;                      // the JSON read as the operation's request record
  std::string hmac;                 // the record's hmac
  std::vector<std::string> absent;  // the record's members the text left out or set null
};

// Opens a request with the toolkit's envelope: unwraps its key, decrypts
// its body into plain, reads the record and checks the merchant's hmac over
// plain without its "hmac" member. "" or why the request is refused. trace,
// when given, receives every step.
std::string OpenText(const web::Headers& headers, std::string_view body, const EnvelopeKeys& keys,
                     const ReadRecord& read, std::string& plain, OpenTrace* trace = nullptr);
// encode(hmac) gives the record's JSON with that hmac. Signing and
// encryption failures are logged ("signerr:", "encerr:").
Sealed SealText(const std::function<std::string(const std::string& hmac)>& encode,
                Fault::Envelope fault, const EnvelopeKeys& keys, const LogLine& log);

// The keys of fields (a record's) that the JSON object text lacks at its top
// level or holds as null; "hmac" is not counted.
std::vector<std::string> AbsentIn(std::string_view text, const std::vector<std::string_view>& keys);
template <class Fields>
std::vector<std::string> AbsentMembers(std::string_view text, const Fields& fields) {
  std::vector<std::string_view> keys;
  std::apply([&](const auto&... f) { (keys.push_back(f.key()), ...); }, fields);
  return AbsentIn(text, keys);
}

// "" when req holds a verified request, else why it is refused (plain holds
// what could be decrypted).
template <models::Record Req>
std::string OpenRequest(const web::Headers& headers, std::string_view body,
                        const EnvelopeKeys& keys, Req& req, std::string& plain,
                        OpenTrace* trace = nullptr) {
  return OpenText(
      headers, body, keys,
      [&req, trace](const std::string& text, std::string& hmac) {
        base::Error err = models::Decode(text, req);
        hmac = req.Hmac;
        if (trace != nullptr) trace->absent = AbsentMembers(text, models::FieldsOf<Req>());
        return err;
      },
      plain, trace);
}

template <models::Record Back>
Sealed SealRecord(Back back, const Fault& fault, const EnvelopeKeys& keys, const LogLine& log) {
  if (fault.status) back.Status = *fault.status;
  return SealText(
      [&back](const std::string& hmac) {
        back.Hmac = hmac;
        return models::Encode(back);
      },
      fault.envelope, keys, log);
}

}  // namespace sandbox
