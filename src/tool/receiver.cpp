#include "tool/receiver.hpp"

#include <algorithm>

#include "models/codec.hpp"
#include "models/models.hpp"
#include "utils/JsonUtils.hpp"
#include "utils/envelope.hpp"
#include "web/server.hpp"

namespace tool {

std::string ConsoleReply(const Notification& n, bool noData) {
  if (noData) return {};
  if (n.check == "good")
    return n.fields.count("status") && n.fields.at("status") == "SUCCESS" ? "SUCCESS" : "";
  if (n.kind == "refund" && (n.check == "none" || n.check == "unsigned"))
    return "退款异常\n" + n.text;
  return {};
}

Notification OpenNotification(const std::string& kind, const std::string& encryptKey,
                              const std::string& body, const Keys& keys, bool& noData) {
  Notification n;
  n.kind = kind;
  utils::OpenInput in;
  in.body = body;
  in.encryptKey = encryptKey;
  in.keyStore = keys.keyStore;
  in.password = keys.password;
  in.certificate = keys.certificate;
  in.carryOn = true;
  in.hmacOf = [&kind](const utils::ParsedText& parsed) {
    if (parsed.error) return std::string();
    if (kind == "refund") {
      models::RefundOrderBack r{};
      models::Decode(parsed.tree, r);
      return r.Hmac;
    }
    models::PayOrderBacks r{};
    models::Decode(parsed.tree, r);
    return r.Hmac;
  };
  utils::Opened o = utils::Open(in);
  noData = o.noData;
  n.check = std::string(utils::CheckName(o.check));
  if (o.noData) n.openError = "NO Data (the encryptKey header is empty)";
  if (const utils::Step* f = o.Failed())
    n.openError = std::string(utils::StepName(f->id)) + ": " + f->error.Message();
  n.text = o.Text();
  FlattenText(n.text, n.fields);
  return n;
}

ReplyWith Inbox::Deliver(Notification n, const std::string& consoleBody,
                         std::chrono::milliseconds hold) {
  auto e = std::make_shared<Entry>();
  e->n = std::move(n);
  e->consoleBody = consoleBody;
  std::unique_lock lock(mu_);
  entries_.push_back(e);
  cv_.notify_all();
  cv_.wait_for(lock, hold, [&] {
    return e->answered || std::none_of(kinds_.begin(), kinds_.end(), [&](const std::string& k) {
             return k.empty() || k == e->n.kind;
           });
  });
  if (!e->answered) {
    e->answered = true;
    e->reply = ReplyWith{};
  }
  ReplyWith r = e->reply;
  if (r.console) r.body = e->consoleBody;
  e->n.http = r.status;
  e->n.reply = r.body;
  cv_.notify_all();
  return r;
}

std::optional<Notification> Inbox::Take(const std::function<bool(const Notification&)>& pick,
                                        std::chrono::steady_clock::time_point deadline,
                                        const ReplyWith& reply) {
  std::unique_lock lock(mu_);
  std::shared_ptr<Entry> found;
  cv_.wait_until(lock, deadline, [&] {
    for (auto& e : entries_)
      if (!e->taken && pick(e->n)) {
        found = e;
        return true;
      }
    return false;
  });
  if (!found) return std::nullopt;
  found->taken = true;
  if (!found->answered) {
    found->answered = true;
    found->reply = reply;
    cv_.notify_all();
    // The reply is on its way: what it was, for the step's report.
    cv_.wait_until(lock, deadline + std::chrono::seconds(1), [&] { return found->n.http != 0; });
  }
  return found->n;
}

void Inbox::Expecting(std::vector<std::string> kinds) {
  std::lock_guard lock(mu_);
  kinds_ = std::move(kinds);
  cv_.notify_all();
}

std::size_t Inbox::Count() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Receiver::Receiver(Keys keys, std::chrono::milliseconds hold)
    : keys_(std::move(keys)), hold_(hold) {}

Receiver::~Receiver() {
  if (server_) server_->Stop();
  if (thread_.joinable()) thread_.join();
}

namespace {

// One event loop is plenty; a handler may hold its reply for a wait step
// (a few seconds at most), so there are workers enough for several held at once.
web::ServerOptions Options() {
  web::ServerOptions o;
  o.io_threads = 1;
  o.workers = 16;
  return o;
}

}  // namespace

base::Error Receiver::Start(const std::string& addr) {
  server_ = std::make_unique<web::Server>(
      [this](web::ResponseWriter& w, const web::Request& r) {
        // /s/<inbox>/notify or /s/<inbox>/refundNotify
        std::size_t index = 0;
        std::string rest;
        if (r.path.rfind("/s/", 0) == 0) {
          auto slash = r.path.find('/', 3);
          if (slash != std::string::npos) {
            index = std::strtoul(r.path.substr(3, slash - 3).c_str(), nullptr, 10);
            rest = r.path.substr(slash);
          }
        }
        std::shared_ptr<Inbox> inbox;
        {
          std::lock_guard lock(mu_);
          if (index >= 1 && index <= inboxes_.size()) inbox = inboxes_[index - 1];
        }
        if (!inbox || (rest != "/notify" && rest != "/refundNotify") || r.method != "POST") {
          w.WriteHeader(404);
          return;
        }
        const std::string kind = rest == "/notify" ? "payment" : "refund";
        bool noData = false;
        Notification n = OpenNotification(kind, utils::IsNull(r.headers.Values("Encryptkey")),
                                          r.body, keys_, noData);
        std::string console = ConsoleReply(n, noData);
        ReplyWith reply = inbox->Deliver(std::move(n), console, hold_);
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(reply.status);
        w.Write(reply.console ? console : reply.body);
      },
      Options());
  if (base::Error err = server_->Listen(addr)) return err;
  std::string host = addr.substr(0, addr.rfind(':'));
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::" || host == "[::]") host = "[::1]";
  origin_ = "http://" + host + ":" + std::to_string(server_->Port());
  thread_ = std::thread([this] { server_->Serve(); });
  return {};
}

std::shared_ptr<Inbox> Receiver::NewInbox(std::string& paymentUrl, std::string& refundUrl) {
  std::lock_guard lock(mu_);
  inboxes_.push_back(std::make_shared<Inbox>());
  std::string base = origin_ + "/s/" + std::to_string(inboxes_.size());
  paymentUrl = base + "/notify";
  refundUrl = base + "/refundNotify";
  return inboxes_.back();
}

}  // namespace tool
