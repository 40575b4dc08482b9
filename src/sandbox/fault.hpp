#pragma once
// The failure switches of the sandbox: how an answer or a notification is
// spoiled on purpose, and the remark markers that ask for it.
#include <optional>
#include <string>
#include <string_view>

namespace sandbox {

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

}  // namespace sandbox
