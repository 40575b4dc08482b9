#include "tool/trigger.hpp"

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "models/codec.hpp"
#include "models/models.hpp"
#include "models/operations.hpp"
#include "tool/control.hpp"
#include "tool/ops.hpp"
#include "tool/runner.hpp"
#include "utils/JsonUtils.hpp"
#include "utils/envelope.hpp"
#include "web/client.hpp"

namespace tool {
namespace {

// The one reply a gateway takes as delivered.
constexpr const char* kAck = "SUCCESS";

struct Made {
  std::string record;  // the JSON sent, hmac included
  std::string encryptKey;
  std::string body;
  std::string error;
};

template <models::Record R>
Made Seal(R record, const TriggerOptions& o) {
  Made m;
  utils::SealInput in;
  in.encode = [&record](const std::string& hmac) {
    record.Hmac = hmac;
    return models::Encode(record);
  };
  in.keyStore = o.gatewayKey;
  in.password = o.password;
  in.certificate = o.merchantCert;
  in.aesKey = utils::GetRandomString(16);
  utils::Sealed s = utils::Seal(in);
  for (const utils::Step* st : s.Steps())
    if (st->error && m.error.empty())
      m.error = std::string(utils::StepName(st->id)) + ": " + st->error.Message();
  m.record = s.orderjson;
  m.encryptKey = s.EncryptKey();
  m.body = utils::DataBody(s.Data());
  return m;
}

// The record from its defaults and the given members; false with why when
// a member is not the record's.
template <models::Record R>
bool Fill(R& record, std::map<std::string, std::string> values, const TriggerOptions& o,
          std::string& why) {
  std::vector<std::string> keys;
  std::apply([&](const auto&... f) { (keys.emplace_back(f.key()), ...); }, models::FieldsOf<R>());
  for (const auto& [k, v] : o.fields) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end() || k == "hmac") {
      why = "the " + o.kind + " notification has no member \"" + k + "\"";
      return false;
    }
    values[k] = v;
  }
  models::FillFromForm(record, [&values](std::string_view key) {
    auto it = values.find(std::string(key));
    return it == values.end() ? std::string() : it->second;
  });
  return true;
}

std::string Id(const std::string& prefix) { return prefix + utils::GetRandomString(18); }

int Local(const TriggerOptions& o) {
  Made m;
  std::string why;
  // A record of either kind: the merchant's numbers, its own id, the status.
  auto make = [&](auto r, const char* idKey, std::string id) {
    if (!Fill(r,
              {{"merchantId", "M100"}, {"requestId", Id("R")}, {idKey, id}, {"status", o.status}},
              o, why))
      return false;
    m = Seal(r, o);
    return true;
  };
  bool made =
      o.kind == "payment"
          ? make(models::PayOrderBacks{}, "paymentOrderId", o.order.empty() ? Id("PO") : o.order)
          : make(models::RefundOrderBack{}, "serialNumber", o.refund.empty() ? Id("RF") : o.refund);
  if (!made) {
    std::cerr << "quickpay-tool trigger: " << why << "\n";
    return kExitUsage;
  }
  if (!m.error.empty()) {
    std::cerr << "quickpay-tool trigger: cannot seal the notification: " << m.error << "\n";
    return kExitCouldNotRun;
  }
  Masker masks;
  Fields fields;
  FlattenText(m.record, fields);
  masks.Learn(fields);
  std::cout << "notification: " << masks.Apply(m.record) << "\n";

  std::mutex mu;
  std::atomic<int> next{0}, acked{0}, unanswered{0};
  auto worker = [&] {
    for (int i = next++; i < o.repeat; i = next++) {
      web::ClientRequest req;
      req.method = "POST";
      req.url = o.url;
      req.timeout_ms = 30000;
      req.headers = {{"Content-Type", "application/json;charset=UTF-8"},
                     {"encryptKey", m.encryptKey}};
      req.body = m.body;
      web::ClientResponse resp;
      const auto t0 = std::chrono::steady_clock::now();
      web::ClientResult res = web::Do(req, resp);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count();
      std::string line = std::to_string(i + 1) + ": ";
      if (res.err) {
        ++unanswered;
        line += "no answer: " + res.err.Message();
      } else {
        const bool ack = resp.body == kAck;
        acked += ack ? 1 : 0;
        std::string shown = resp.body.size() > 200 ? resp.body.substr(0, 200) + "..." : resp.body;
        line += "HTTP " + std::to_string(resp.status) + " \"" + masks.Apply(shown) + "\", " +
                std::to_string(ms) + " ms: " +
                (ack ? "acknowledged"
                     : "not the acknowledgement (the gateway wants exactly \"" + std::string(kAck) +
                           "\" and will try again)");
      }
      std::lock_guard lock(mu);
      std::cout << line << "\n" << std::flush;
    }
  };
  std::vector<std::thread> pool;
  for (int j = 0; j < std::max(1, std::min(o.concurrency, o.repeat)); ++j)
    pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  std::cout << o.repeat << " sent to " << o.url << ": " << acked << " acknowledged, "
            << o.repeat - acked - unanswered << " not, " << unanswered << " unanswered\n";
  if (unanswered > 0) return kExitCouldNotRun;
  return acked == o.repeat ? kExitPassed : kExitFailed;
}

// Through a running sandbox: it seals and sends, and keeps the delivery.
int ThroughSandbox(const TriggerOptions& o) {
  Control control(o.apiBase, o.token);
  std::string fieldsJson = "{";
  for (const auto& [k, v] : o.fields) {
    if (fieldsJson.size() > 1) fieldsJson += ",";
    utils::json::AppendString(fieldsJson, k);
    fieldsJson += ":";
    utils::json::AppendString(fieldsJson, v);
  }
  fieldsJson += "}";
  std::map<std::string, std::string> params = {
      {"kind", o.kind}, {"status", o.status}, {"url", o.url}};
  if (!o.order.empty()) params["order"] = o.order;
  if (!o.refund.empty()) params["refund"] = o.refund;
  int failed = 0, unanswered = 0;
  std::mutex mu;
  std::atomic<int> next{0};
  auto worker = [&] {
    for (int i = next++; i < o.repeat; i = next++) {
      ActionResult a = control.Act("notify", params, fieldsJson);
      Masker masks;
      masks.Learn(a.fields);
      std::string line = std::to_string(i + 1) + ": ";
      if (a.error) {
        line += a.error.Message();
        std::lock_guard lock(mu);
        ++unanswered;
        std::cout << line << "\n";
        continue;
      }
      if (a.http < 200 || a.http > 299) {
        line += "the sandbox refused: HTTP " + std::to_string(a.http) + " " + masks.Apply(a.body);
        std::lock_guard lock(mu);
        ++failed;
        std::cout << line << "\n";
        continue;
      }
      // The delivery as the sandbox keeps it: its attempts so far.
      auto f = [&](const std::string& k) {
        auto it = a.fields.find(k);
        return it == a.fields.end() ? std::string() : it->second;
      };
      line += "delivery " + f("id");
      if (!f("attempts.0.status").empty() || !f("attempts.0.error").empty()) {
        line += ", HTTP " + f("attempts.0.status") + " \"" + masks.Apply(f("attempts.0.reply")) +
                "\"" + (f("attempts.0.error").empty() ? "" : " " + f("attempts.0.error"));
        if (f("attempts.0.reply") != kAck) ++failed;
        line += f("attempts.0.reply") == kAck ? ": acknowledged" : ": not the acknowledgement";
      } else {
        line += " queued (its attempts: GET " + o.apiBase + "/api/deliveries/" + f("id") + ")";
      }
      std::lock_guard lock(mu);
      std::cout << line << "\n" << std::flush;
    }
  };
  std::vector<std::thread> pool;
  for (int j = 0; j < std::max(1, std::min(o.concurrency, o.repeat)); ++j)
    pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  if (unanswered) return kExitCouldNotRun;
  return failed ? kExitFailed : kExitPassed;
}

}  // namespace

int Trigger(const TriggerOptions& o) { return o.apiBase.empty() ? Local(o) : ThroughSandbox(o); }

}  // namespace tool
