#pragma once
// What one exchange did, step by step, for whoever keeps a journal of them:
// the console hands each finished exchange, post, notification or callback
// to a hook of the caller's (ExchangeOptions::onTrace). AES keys are never
// recorded; ciphertexts only by size and SHA-256.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "web/form.hpp"

namespace gomod {

struct TraceStep {
  std::string name;   // utils::StepName
  std::string error;  // "" on success
  std::chrono::nanoseconds took{};
};

struct ExchangeTrace {
  enum class Kind { kExchange, kPost, kNotification, kCallback };
  Kind kind = Kind::kExchange;
  std::string route;       // the console's path
  std::string gatewayUrl;  // apiurl, or the raw post's target
  web::Values form;        // the parsed form

  // The request (exchanges).
  std::string requestRecord;  // the signed record's JSON
  std::string signingText;
  std::string signingSha1Hex;
  std::string hmac;
  std::string encryptKeySent;
  std::size_t requestCipherSize = 0;
  std::string requestCipherSha256;

  // The answer (exchanges, raw posts).
  int answerStatus = 0;  // 0: no answer
  std::vector<std::pair<std::string, std::string>> answerHeaders;
  std::size_t answerCipherSize = 0;  // of the body's "data"
  std::string answerCipherSha256;
  std::string answer;  // decrypted (the raw body for a post)
  std::string answerSigningText;
  std::string check = "none";  // utils::CheckName

  // Notifications.
  std::string notificationBody;
  std::string notificationEncryptKey;

  std::vector<TraceStep> steps;
  std::vector<std::string> console;  // the lines printed, in order

  // What the browser (or the gateway, for a notification) got.
  int replyStatus = 200;
  std::string replyType;
  std::string replyBody;
};

// Called once the reply is complete but not yet sent; what it returns (the
// journal entry's id, or nothing) goes out as the reply's X-Journal-Entry.
using TraceHook = std::function<std::string(const ExchangeTrace&)>;

}  // namespace gomod
