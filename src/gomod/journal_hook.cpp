#include "gomod/journal_hook.hpp"

#include <string>
#include <utility>

#include "utils/json.hpp"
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
  // Reached only by a value outside the listed kinds. With no default in the switch, a compiler
  // can warn when a new kind is left out.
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

journal::Entry ToJournalEntry(ExchangeTrace&& t) {
  journal::Entry e = std::move(t.entry);
  e.kind = KindName(t.kind);
  // By key, then in arrival order: the parsed form keeps no order across keys.
  for (auto& [key, values] : t.form)
    for (std::string& v : values) e.form.emplace_back(key, std::move(v));
  // A raw post's body is read by nobody else: its one parse finds the ids.
  if (t.kind == ExchangeTrace::Kind::kPost) {
    utils::json::FlatTree tree;
    if (!utils::json::ParseFlat(e.answer, tree)) journal::TakeIds(e, tree);
  }
  return e;
}

TraceHook JournalHook(std::shared_ptr<journal::Journal> j) {
  return [j = std::move(j)](ExchangeTrace&& t) {
    std::int64_t id = j->Record(ToJournalEntry(std::move(t)));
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
  options.journalReader = [access = routes.access](const web::Request& r) {
    return journal::Allows(access, r);
  };
  options.moreRoutes = [j, routes = std::move(routes)](web::ServeMux& mux) {
    journal::RegisterRoutes(mux, j, routes);
  };
}

}  // namespace gomod
