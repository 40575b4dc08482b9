#pragma once
// One journal entry: everything an exchange, a raw post, a notification or a
// browser callback left behind. Plain values only, so that the caller that
// collects them fills it as it goes (the console's exchange keeps its record
// in one) without knowing the store.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "models/record.hpp"

namespace journal {

using Pair = std::pair<std::string, std::string>;

struct Step {
  std::string name;  // "sign", "encrypt", "post", "decrypt", "verify", ...
  std::int64_t duration_us = 0;
  std::string error;  // empty on success
};

struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// An artefact kept only in part: its head is stored, with the size and the
// SHA-256 of the whole, so that it can still be matched with the original.
struct Cut {
  std::string field;  // "notify_body", "form", "console_lines", ...
  std::int64_t size = 0;
  std::string sha256;  // hex, of the whole text as it was before the cut
};

struct Entry {
  std::int64_t id = 0;       // set by the journal when recorded
  std::int64_t time_ms = 0;  // UTC, milliseconds since the epoch
  std::string kind;          // "exchange", "post", "notification", "callback"
  std::string route;         // the console route ("/bindCard", "/notify", ...)
  std::string gateway_url;

  std::vector<Pair> form;   // the form input, in arrival order
  std::string record_json;  // the request record as sent (with its hmac)
  std::string signing_text;
  std::string signing_sha1;  // hex
  std::string hmac;
  std::string encrypt_key;  // the "encryptKey" header sent
  std::int64_t request_cipher_size = 0;
  std::string request_cipher_sha256;  // hex
  std::int64_t answer_cipher_size = 0;
  std::string answer_cipher_sha256;  // hex

  int answer_status = 0;  // HTTP status of the gateway's answer; 0: none came
  std::vector<Pair> answer_headers;
  std::string answer;  // the decrypted answer (or the notification's record)
  std::string answer_signing_text;
  std::string check;  // "good", "bad", "unsigned", "none"

  std::vector<Step> steps;
  std::vector<std::string> console_lines;  // in the order printed
  Reply reply;  // what the browser (or the gateway, for notifications) got

  // Notifications keep their envelope so that they can be replayed.
  std::string notify_body;
  std::string notify_encrypt_key;

  // What a kind of its own keeps beside these, as one JSON text (the
  // sandbox's inspector: each opening step, the certificate, the diagnosis).
  std::string detail;

  // Taken from the records for the list and the search (TakeIds), the form
  // filling what they leave empty (CompleteSummary).
  std::string request_id;
  std::string order_id;  // paymentOrderId or orderId
  std::string bind_card_id;
  std::string status;  // the gateway's status word ("SUCCESS", "FAILED", ...)
  std::int64_t duration_ms = 0;
  std::string error;      // the first step error, or why nothing came back
  std::string outcome;    // the cause's code (journal/outcome.hpp), as a summary keeps it
  std::vector<Pair> ids;  // every id a panel offers to copy, for the search and the links

  std::vector<Cut> cuts;  // the artefacts kept only in part (journal/journal.hpp)
};

// The members a panel offers to copy: ids and serial numbers.
inline bool IsIdKey(std::string_view k) {
  return (k.size() > 2 && k.ends_with("Id")) || k.ends_with("serialNumber") ||
         k.ends_with("SerialNumber");
}

// One copyable id, each key once; wins replaces a value taken before ("error"
// marks an absent field and is no id).
inline void AddId(Entry& e, std::string_view key, std::string_view value, bool wins) {
  if (!IsIdKey(key) || value.empty() || value == "error") return;
  for (auto& [k, v] : e.ids) {
    if (k != key) continue;
    if (wins) v = value;
    return;
  }
  e.ids.emplace_back(key, value);
}

// The ids and the status word of one of the gateway's records, by the fields
// its type has, and every copyable id among its top-level texts. The answer's
// non-empty values win (its status is taken even when empty); the request's
// fill only what is still empty.
enum class From { kRequest, kAnswer };
template <class Record>
void TakeIds(Entry& e, const Record& r, From from) {
  auto take = [from](std::string& to, const std::string& v) {
    if (!v.empty() && (from == From::kAnswer || to.empty())) to = v;
  };
  if constexpr (requires { r.RequestId; }) take(e.request_id, r.RequestId);
  if constexpr (requires { r.PaymentOrderId; }) take(e.order_id, r.PaymentOrderId);
  if constexpr (requires { r.OrderId; }) {
    if constexpr (requires { r.PaymentOrderId; }) {
      if (r.PaymentOrderId.empty()) take(e.order_id, r.OrderId);
    } else {
      take(e.order_id, r.OrderId);
    }
  }
  if constexpr (requires { r.BindCardId; }) take(e.bind_card_id, r.BindCardId);
  if constexpr (requires { r.Status; }) {
    if (from == From::kAnswer && e.status.empty()) e.status = r.Status;
  }
  if constexpr (models::Record<Record>) {
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(field)>::Member,
                                         std::string>)
              AddId(e, field.key(), r.*(field.member), from == From::kAnswer);
          };
          (one(f), ...);
        },
        models::FieldsOf<Record>());
  }
}

}  // namespace journal
