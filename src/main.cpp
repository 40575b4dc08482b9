// The console's entry: the route table on one server at ":8082".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gomod/App.hpp"
#include "utils/crypto.hpp"
#include "web/console.hpp"
#include "web/guard.hpp"
#include "web/server.hpp"
#include "web/settings.hpp"

namespace {

// Settings are checked once, with a warning line on standard error for each
// problem; standard output carries only the console's own lines.
void Warn(const std::string& text) { std::fprintf(stderr, "warning: %s\n", text.c_str()); }

void CheckSettings() {
  for (const std::string& p : web::HttpsOriginProblems(std::getenv("QUICKPAY_API_BASE"))) {
    Warn("QUICKPAY_API_BASE " + p +
         "; it should hold the gateway's HTTPS origin, e.g. https://gateway.example.com");
  }
  if (std::getenv("QUICKPAY_PFX_PASSWORD") == nullptr) {
    Warn("QUICKPAY_PFX_PASSWORD is not set; every operation needs the key store's password");
  }
}

// A number setting, or its default with a warning when it is malformed.
std::size_t Count(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  std::size_t n = fallback;
  if (v != nullptr && !web::ParseCount(v, n)) {
    Warn(std::string(name) + " is not a positive whole number; using " + std::to_string(fallback));
    n = fallback;
  }
  return n;
}

}  // namespace

int main() {
  CheckSettings();
  web::RaiseOpenFileLimit();

  web::ServerOptions options;
  // Each worker decodes keys on a library context of its own, so decodes on
  // different workers do not queue on the shared one.
  options.worker_init = utils::InitCryptoThread;
  // Files and pages are served on the connection's thread.
  options.run_inline = gomod::AnswersInline;
  options.max_inflight_bytes = Count("QUICKPAY_MAX_INFLIGHT_MB", 256) << 20;
  options.read_timeout = std::chrono::seconds(Count("QUICKPAY_READ_TIMEOUT_S", 60));

  web::GuardRules rules;
  const char* hosts = std::getenv("QUICKPAY_ALLOWED_HOSTS");
  if (hosts != nullptr) rules.allowed_hosts = web::SplitHostList(hosts);
  rules.allow_setting = "QUICKPAY_ALLOWED_HOSTS (comma-separated host names)";
  // The gateway and the payer's browser reach these under the merchant's public name.
  rules.any_host = {"/notify", "/refundNotify", "/callback"};
  rules.state_changing = {"/bindCard",
                          "/bindCardKaptcha",
                          "/bindCardConfirm",
                          "/bindCardQuery",
                          "/unbindCard",
                          "/receiptPayment",
                          "/order",
                          "/query",
                          "/refund",
                          "/refundQuery",
                          "/post"};

  web::Server server(web::Guard(gomod::NewConsoleMux(), std::move(rules)), std::move(options));
  base::Error err = server.ListenAndServe(":8082");
  web::Println({"ListenAndServe:", err.Message()});
  return 0;
}
