#pragma once
// Why an entry failed, read from its steps: the one classification that the
// workbench's result panel, the list's badges and the overview all show, so
// that they never disagree about what went wrong.
#include <cstddef>
#include <string>
#include <string_view>

#include "journal/entry.hpp"

namespace journal {

// In the order an exchange runs: the first failure met names the cause.
enum class Cause {
  kOk,
  kLocal,          // a step before sending failed (signing text, hmac, key wrap, encryption)
  kNoAnswer,       // the transport failed: no HTTP answer came
  kNotJson,        // an answer came, its body has no {"data": ...}
  kNoKey,          // an answer came without an Encryptkey header (or with an empty one)
  kUnwrap,         // the Encryptkey header does not unwrap with our key store
  kDecrypt,        // the data does not decrypt under the unwrapped key
  kUnsigned,       // opened, but the record carries no hmac
  kBadSignature,   // the hmac does not verify
  kGatewayFailed,  // verified, and the gateway says FAILED
  kOtherError,     // a failure none of the above describes
};
inline constexpr std::size_t kCauseCount = 11;

struct Outcome {
  Cause cause = Cause::kOk;
  std::string step;     // the failed step's name, "" when none failed
  std::string error;    // that step's error (or the entry's)
  int http_status = 0;  // the gateway's HTTP status, 0 when none came

  bool Failed() const { return cause != Cause::kOk; }
  // An answer came with a status other than 200 (whatever it held).
  bool UnusualStatus() const { return http_status != 0 && http_status != 200; }
};

// "ok", "local", "no_answer", "not_json", "no_key", "unwrap", "decrypt",
// "unsigned", "bad_signature", "gateway_failed", "other_error".
std::string_view CauseCode(Cause c);
// The code back; kOtherError for one it does not know.
Cause CauseFromCode(std::string_view code);
// What the operator reads ("应答不是 JSON", ...), in Chinese.
std::string_view CauseLabel(Cause c);

// From the steps when the entry has them; from the stored code (e.outcome)
// for list summaries; from the summary's check, status and error for entries
// kept before the code was. Failed() agrees with IsFailure(e).
Outcome OutcomeOf(const Entry& e);

// {"code":...,"label":...,"failed":...,"step":...,"error":...,"http_status":N}
std::string OutcomeJson(const Outcome& o);
// The same, added to out.
void AppendOutcomeJson(std::string& out, const Outcome& o);

}  // namespace journal
