#pragma once
// One journal entry: everything an exchange, a raw post, a notification or a
// browser callback left behind. Plain values only, so that the caller that
// collected them can fill it without knowing the store.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

  // Pulled out of the records for the list and the search.
  std::string request_id;
  std::string order_id;  // paymentOrderId or orderId
  std::string bind_card_id;
  std::string status;  // the gateway's status word ("SUCCESS", "FAILED", ...)
  std::int64_t duration_ms = 0;
  std::string error;  // the first step error, or why nothing came back

  std::vector<Cut> cuts;  // the artefacts kept only in part (journal/journal.hpp)
};

}  // namespace journal
