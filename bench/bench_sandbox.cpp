// Sandbox throughput and delivery under a kill: starts N quickpay-sandbox
// instances on one state (memory, a SQLite file, a PostgreSQL URL), pays
// orders through them round-robin from several threads (BARCODE orders are
// paid when made, so each makes one notification), optionally SIGKILLs the
// first instance halfway, and waits until a receiver of its own has seen a
// notification for every acknowledged order. Prints one line:
//
//   state=sqlite instances=3 orders=2000 acknowledged=1990 orders/s=812
//   notified=1990 missing=0 duplicates=3
//
// Run from the repository root with the demonstration keys
// (scripts/demo-keys) and QUICKPAY_PFX_PASSWORD set; bench/sandbox runs the
// usual set of figures.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "models/codec.hpp"
#include "utils/JsonUtils.hpp"
#include "utils/crypto.hpp"
#include "utils/envelope.hpp"
#include "web/client.hpp"
#include "web/server.hpp"

// Start spawns the sandboxes and learns each one's address from its output. Worker threads then
// run each order through Seal, an HTTP post and OpenRecord. Workers collect the ids of paid orders
// in one set while the receiver's handler counts notified ids in a map, both under the same mutex.
// When the workers are done, main compares the two until nothing is missing or the wait runs out.
// The order of set-up matters: the password comes before any sealing or opening, and the receiver
// must listen before orders are made, since each order carries its port.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kMerchantPfx = "src/velmora_onlinequickpay/package/client.pfx";
const std::string kGatewayCer = "src/velmora_onlinequickpay/package/velmora.cer";

struct Args {
  std::string sandbox = "build/quickpay-sandbox";
  std::string state = "memory";
  // Printed instead of state when not empty, which keeps a long database URL out of the result
  // line.
  std::string label;
  int instances = 1, orders = 2000, concurrency = 16;
  bool kill = false;
  long long leaseMs = 3000;
  int waitSeconds = 120;
};

// Written once in main before any thread starts and only read afterwards, so it needs no lock.
std::string password;

// A request as the console seals it.
void Seal(models::PayOrder rec, std::vector<std::pair<std::string, std::string>>& headers,
          std::string& body) {
  // Keys held as the sandbox holds them: the client's cost is not the figure.
  rec.Hmac =
      utils::SignText(models::Encode(rec), kMerchantPfx, password, {}, utils::HeldKeys()).Hmac();
  utils::SealInput in;
  // Called after rec.Hmac was filled above, so the sealed text carries the signature, while the
  // signature itself was made over the record without it. That is also why sign is off below.
  in.encode = [&rec](const std::string&) { return models::Encode(rec); };
  in.sign = false;
  in.certificate = kGatewayCer;
  in.aesKey = utils::GetRandomString(16);
  in.keys = &utils::HeldKeys();
  utils::Sealed e = utils::Seal(in);
  headers = {{"Content-Type", "application/vnd.tarvik-v3.0+json"},
             {"Encryptkey", e.EncryptKey()},
             {"Merchantid", rec.MerchantId}};
  body = e.Data();
}

// An answer or notification opened with the merchant's key store.
template <class Rec>
bool OpenRecord(const std::string& body, const std::string& encryptKey, Rec& out) {
  utils::OpenInput in;
  in.body = body;
  in.encryptKey = encryptKey;
  in.keyStore = kMerchantPfx;
  in.password = password;
  in.certificate = kGatewayCer;
  in.keys = &utils::HeldKeys();
  utils::Opened u = utils::Open(in);
  if (u.Failed() != nullptr) return false;
  // Decode's result is true on failure, hence the negation: the caller gets true only if the
  // envelope opened and its text decoded.
  return !models::Decode(u.Text(), out);
}

// One sandbox process; its output is drained so that it never blocks.
struct Instance {
  pid_t pid = -1;
  std::string gateway;
  std::thread drain;
};

// Returns true only once the sandbox has printed its gateway address, so orders can be sent to
// out.gateway straight away. Port 0 lets the system pick free ports, which keeps several instances
// on one host from colliding.
bool Start(const Args& a, int n, Instance& out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only standard output goes into the pipe; standard error stays that of the benchmark.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<std::string> args = {a.sandbox,         "--listen",    "127.0.0.1:0",
                                   "--pages",         "127.0.0.1:0", "--state",
                                   a.state,           "--lease-ms",  std::to_string(a.leaseMs),
                                   "--retry-base-ms", "200"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change or go away before posix_spawn
  // returns.
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&out.pid, a.sandbox.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop its write end: while it is open, read would never report the end of
  // output after the sandbox exits, and both the loop below and the drain thread would hang.
  close(fds[1]);
  if (rc != 0) return false;
  // The gateway's line comes first; the rest is read and dropped.
  std::string seen;
  char buf[4096];
  std::regex re(R"(sandbox: gateway (https://127\.0\.0\.1:\d+))");
  std::smatch m;
  while (!std::regex_search(seen, m, re)) {
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got <= 0) {
      std::fprintf(stderr, "bench_sandbox: instance %d did not start:\n%s\n", n, seen.c_str());
      return false;
    }
    seen.append(buf, static_cast<std::size_t>(got));
  }
  out.gateway = m[1];
  int fd = fds[0];
  // The thread takes over the read end and closes it. It captures the descriptor by value because
  // fds is gone once Start returns, and it ends when the sandbox's side of the pipe closes.
  out.drain = std::thread([fd] {
    char b[4096];
    while (read(fd, b, sizeof b) > 0) {
    }
    close(fd);
  });
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  // A flag with a value needs an argument after it; the second half lets --kill, which takes none,
  // come last. With "--orders 500 --kill", argc is 4: the first pass uses arguments 1 and 2, and
  // at i = 3 only the second half holds.
  for (int i = 1; i + 1 < argc || (i < argc && std::strcmp(argv[i], "--kill") == 0); ++i) {
    std::string k = argv[i];
    if (k == "--kill") {
      a.kill = true;
      continue;
    }
    std::string v = argv[++i];
    if (k == "--sandbox")
      a.sandbox = v;
    else if (k == "--state")
      a.state = v;
    else if (k == "--label")
      a.label = v;
    else if (k == "--instances")
      a.instances = std::atoi(v.c_str());
    else if (k == "--orders")
      a.orders = std::atoi(v.c_str());
    else if (k == "--concurrency")
      a.concurrency = std::atoi(v.c_str());
    else if (k == "--lease-ms")
      a.leaseMs = std::atoll(v.c_str());
    else if (k == "--wait-s")
      a.waitSeconds = std::atoi(v.c_str());
    else {
      std::fprintf(stderr, "bench_sandbox: unknown flag %s\n", k.c_str());
      return 2;
    }
  }
  const char* pw = std::getenv("QUICKPAY_PFX_PASSWORD");
  if (pw == nullptr) {
    std::fprintf(stderr, "bench_sandbox: QUICKPAY_PFX_PASSWORD is not set\n");
    return 2;
  }
  password = pw;
  // OpenSSL reads its default CA file from this variable; a value set by the caller wins. It is
  // set before any thread exists because setenv may not run beside getenv in other threads.
  if (!std::getenv("SSL_CERT_FILE")) setenv("SSL_CERT_FILE", ".local/keys/ca.pem", 1);
  utils::InitCryptoThread();

  // The receiver: every notification's paymentOrderId, counted.
  std::mutex mu;
  std::map<std::string, int> notified;
  web::ServerOptions so;
  so.worker_init = utils::InitCryptoThread;
  web::Server receiver(
      [&](web::ResponseWriter& w, const web::Request& r) {
        models::PayOrderBacks rec;
        if (OpenRecord(r.body, r.headers.Get("encryptKey"), rec)) {
          std::lock_guard lock(mu);
          notified[rec.PaymentOrderId]++;
        }
        w.Write("SUCCESS");
      },
      so);
  if (base::Error err = receiver.Listen("127.0.0.1:0")) {
    std::fprintf(stderr, "bench_sandbox: %s\n", err.Message().c_str());
    return 1;
  }
  std::thread serving([&] { (void)receiver.Serve(); });
  // The system chose the port, so the URL can be built only after Listen succeeded.
  const std::string notifyUrl = "http://127.0.0.1:" + std::to_string(receiver.Port()) + "/n";

  std::vector<Instance> in(static_cast<std::size_t>(a.instances));
  for (int i = 0; i < a.instances; ++i) {
    if (!Start(a, i, in[static_cast<std::size_t>(i)])) return 1;
  }

  std::set<std::string> acknowledged;
  std::atomic<int> next{0};
  std::atomic<bool> killed{false};
  // Start time, process id and order number together keep request ids distinct between runs that
  // share a lasting state.
  const std::string run = std::to_string(std::time(nullptr));
  auto worker = [&] {
    utils::InitCryptoThread();
    // The atomic increment hands each order number to exactly one worker.
    for (int n; (n = next++) < a.orders;) {
      // With 2000 orders the signal goes out just before order 1000 is sent, while other workers
      // may still have requests in flight. SIGKILL cannot be caught, so the instance gets no
      // chance to clean up.
      if (a.kill && n == a.orders / 2 && !killed.exchange(true)) kill(in[0].pid, SIGKILL);
      models::PayOrder o;
      o.MerchantId = "M100";
      o.OrderAmount = "1.00";
      o.OrderCurrency = "CNY";
      o.RequestId = "B" + run + "-" + std::to_string(getpid()) + "-" + std::to_string(n);
      o.NotifyUrl = notifyUrl;
      o.PaymentModeCode = "BARCODE";
      o.AuthCode = "130000";
      web::ClientRequest req;
      // With 3 instances, order 7 goes to instance 1. Orders that fall to a killed instance are
      // still sent there, not moved to another.
      req.url = in[static_cast<std::size_t>(n % a.instances)].gateway + "/onlinePay/order";
      Seal(o, req.headers, req.body);
      req.timeout_ms = 30000;
      web::ClientResponse resp;
      // A failed request is not retried and does not count as acknowledged, so its notification is
      // not waited for. The sandbox may still have paid it, so notified can exceed acknowledged.
      if (web::Do(req, resp).err) continue;
      models::PayOrderBacks back;
      if (OpenRecord(resp.body, resp.headers.Get("Encryptkey"), back) && back.Status == "SUCCESS") {
        std::lock_guard lock(mu);
        acknowledged.insert(back.PaymentOrderId);
      }
    }
  };
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < a.concurrency; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  // Taken before the wait for notifications, so the rate covers only the paying of orders.
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();

  std::size_t missing = 0;
  int duplicates = 0;
  for (auto end = Clock::now() + std::chrono::seconds(a.waitSeconds);;) {
    {
      std::lock_guard lock(mu);
      missing = 0;
      for (const auto& id : acknowledged) missing += notified.count(id) == 0;
      duplicates = 0;
      // Each delivery after the first counts: an id seen 4 times adds 3. Ids that were never
      // acknowledged are included.
      for (const auto& [id, count] : notified) duplicates += count - 1;
    }
    if (missing == 0 || Clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf(
      "state=%s instances=%d orders=%d acknowledged=%zu orders/s=%.0f notified=%zu missing=%zu "
      "duplicates=%d%s\n",
      a.label.empty() ? a.state.c_str() : a.label.c_str(), a.instances, a.orders,
      acknowledged.size(), acknowledged.size() / secs, notified.size(), missing, duplicates,
      a.kill ? " (one instance killed halfway)" : "");
  // Puts the result out before the shutdown below, which blocks on the child processes.
  std::fflush(stdout);

  for (auto& i : in) {
    // An instance killed earlier has not been reaped yet, so its pid is still its own and
    // signalling it again does no harm. The drain thread is joined last, as it ends only when the
    // process has closed its output.
    kill(i.pid, SIGTERM);
    waitpid(i.pid, nullptr, 0);
    i.drain.join();
  }
  receiver.Stop();
  serving.join();
  // Only missing notifications fail the run; duplicates and unacknowledged orders are just
  // reported.
  return missing == 0 ? 0 : 1;
}
