#pragma once
// The runner's notification receiver: one listener for the whole run, one
// inbox per scenario (its own path), so that files run side by side never
// see each other's notifications. Each notification is opened and checked
// with the toolkit as the console does; its reply waits (a few seconds at
// most) for the wait step that takes it, which may answer otherwise to make
// the gateway try again, else it gets the console's.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "tool/ops.hpp"

namespace web {
class Server;
}

namespace tool {

struct Notification {
  std::string kind;   // "payment" or "refund"
  std::string check;  // "good", "bad", "unsigned", "none"
  std::string openError;
  std::string text;  // decrypted
  Fields fields;
  int http = 0;       // what the receiver answered
  std::string reply;  // with this body
};

// The console's answer to a notification: "SUCCESS" for a verified SUCCESS,
// "退款异常\n" and the text for a refund notification without a valid hmac
// that could be opened, else nothing.
std::string ConsoleReply(const Notification& n, bool noData);

struct ReplyWith {
  bool console = true;
  int status = 200;
  std::string body;
};

class Inbox {
 public:
  // The receiver's side: files n and waits (at most hold) for a taker's reply.
  ReplyWith Deliver(Notification n, const std::string& consoleBody, std::chrono::milliseconds hold);
  // The first notification not yet taken for which pick is true, waiting
  // until deadline; it is answered with reply unless answered already.
  std::optional<Notification> Take(const std::function<bool(const Notification&)>& pick,
                                   std::chrono::steady_clock::time_point deadline,
                                   const ReplyWith& reply);
  std::size_t Count();
  // The kinds the scenario's wait steps still to come take ("" for any): a
  // notification none of them may take is answered at once, so that a
  // gateway that sends one at a time is not kept waiting for nobody.
  void Expecting(std::vector<std::string> kinds);

 private:
  struct Entry {
    Notification n;
    std::string consoleBody;
    bool taken = false;
    bool answered = false;
    ReplyWith reply;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Entry>> entries_;
  std::vector<std::string> kinds_;
};

class Receiver {
 public:
  Receiver(Keys keys, std::chrono::milliseconds hold);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Listens on addr ("host:port", port 0 for any).
  base::Error Start(const std::string& addr);
  // A new inbox and the URL of its kind ("payment" -> .../notify).
  std::shared_ptr<Inbox> NewInbox(std::string& paymentUrl, std::string& refundUrl);

 private:
  Keys keys_;
  std::chrono::milliseconds hold_;
  std::string origin_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Inbox>> inboxes_;
  std::unique_ptr<web::Server> server_;
  std::thread thread_;
};

// Opens a notification body with its key header as the console does.
Notification OpenNotification(const std::string& kind, const std::string& encryptKey,
                              const std::string& body, const Keys& keys, bool& noData);

}  // namespace tool
