#include "gomod/journal_hook.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "web/http.hpp"
#include "web/mux.hpp"

namespace gomod {
namespace {

std::string KindName(ExchangeTrace::Kind k) {
  switch (k) {
    case ExchangeTrace::Kind::kExchange:
      return "exchange";
    case ExchangeTrace::Kind::kPost:
      return "post";
    case ExchangeTrace::Kind::kNotification:
      return "notification";
    case ExchangeTrace::Kind::kCallback:
      return "callback";
  }
  return "exchange";
}

class StreamSink : public journal::EventSink {
 public:
  explicit StreamSink(std::shared_ptr<web::ReplyStream> s) : s_(std::move(s)) {}
  bool Send(std::string_view chunk) override { return s_->Send(chunk); }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<web::ReplyStream> s_;
};

}  // namespace

journal::Entry ToJournalEntry(const ExchangeTrace& t) {
  journal::Entry e;
  e.kind = KindName(t.kind);
  e.route = t.route;
  e.gateway_url = t.gatewayUrl;
  // By key, then in arrival order: the parsed form keeps no order across keys.
  for (const auto& [key, values] : t.form)
    for (const std::string& v : values) e.form.emplace_back(key, v);
  e.record_json = t.requestRecord;
  e.signing_text = t.signingText;
  e.signing_sha1 = t.signingSha1Hex;
  e.hmac = t.hmac;
  e.encrypt_key = t.encryptKeySent;
  e.request_cipher_size = static_cast<std::int64_t>(t.requestCipherSize);
  e.request_cipher_sha256 = t.requestCipherSha256;
  e.answer_cipher_size = static_cast<std::int64_t>(t.answerCipherSize);
  e.answer_cipher_sha256 = t.answerCipherSha256;
  e.answer_status = t.answerStatus;
  e.answer_headers = t.answerHeaders;
  e.answer = t.answer;
  e.answer_signing_text = t.answerSigningText;
  e.check = t.check;
  for (const TraceStep& s : t.steps) {
    e.steps.push_back(
        {s.name, std::chrono::duration_cast<std::chrono::microseconds>(s.took).count(), s.error});
  }
  e.console_lines = t.console;
  e.reply = {t.replyStatus, t.replyType, t.replyBody};
  e.notify_body = t.notificationBody;
  e.notify_encrypt_key = t.notificationEncryptKey;
  return e;
}

TraceHook JournalHook(std::shared_ptr<journal::Journal> j) {
  return [j = std::move(j)](const ExchangeTrace& t) {
    std::int64_t id = j->Record(ToJournalEntry(t));
    return id != 0 ? std::to_string(id) : std::string();
  };
}

journal::StreamFactory ReplyStreams() {
  return [](web::ResponseWriter& w) -> std::shared_ptr<journal::EventSink> {
    return std::make_shared<StreamSink>(w.Stream());
  };
}

void AttachJournal(ExchangeOptions& options, std::shared_ptr<journal::Journal> j,
                   journal::Options routes) {
  if (!routes.open_stream) routes.open_stream = ReplyStreams();
  // Without a store nothing would be kept: no trace is built either.
  if (j->Enabled()) options.onTrace = JournalHook(j);
  if (j->Enabled()) options.journalDropped = [j] { return j->Dropped(); };
  options.moreRoutes = [j, routes = std::move(routes)](web::ServeMux& mux) {
    journal::RegisterRoutes(mux, j, routes);
  };
}

}  // namespace gomod
