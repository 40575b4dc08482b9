#pragma once
// The sandbox's command line.
#include <string>
#include <vector>

#include "base/error.hpp"

namespace sandbox {

struct Flags {
  std::string listen = "127.0.0.1:9443";
  std::string pages = "127.0.0.1:9080";
  std::string cert = ".local/keys/server.pem";
  std::string key = ".local/keys/server.key.pem";
  std::string gatewayKey = ".local/keys/gateway.pfx";
  std::string merchantCert = ".local/keys/merchant.cer";
  std::string passwordEnv = "QUICKPAY_PFX_PASSWORD";
  long long retryBaseMs = 1000;
  int maxAttempts = 6;
  long long refundDelayMs = 5000;
  long long answerDelayMs = 0;   // gateway answers held back this long
  long long keep = 10000;        // records kept per merchant and table
  long long writeTimeoutS = 60;  // a reply whose peer takes nothing this long is dropped
  std::string state = ".local/sandbox.sqlite";  // "memory", a SQLite file, a postgresql:// URL
  long long leaseMs = 60000;                    // how long an instance holds the due work it took
  std::string allowedHosts;                     // comma-separated
  std::string apiTokenEnv;  // names the variable holding the control API's token; "": none
  std::string inspectorJournal = ".local/sandbox-inbound.sqlite";  // a file, postgresql://..., off
  bool help = false;
};

// "--name value" or "--name=value"; args without the program name.
base::Error ParseFlags(const std::vector<std::string>& args, Flags& out);

std::string Usage();

// "127.0.0.1:9443" -> host "127.0.0.1", port "9443"; "[::1]:1" -> "::1", "1";
// ":9443" -> "", "9443". False when there is no port.
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port);

// The origin a browser on this machine reaches a listener at:
// "127.0.0.1:9080" -> "http://127.0.0.1:9080"; every-interface addresses
// ("", "0.0.0.0", "::") become 127.0.0.1.
std::string Origin(const std::string& scheme, const std::string& host, unsigned port);

}  // namespace sandbox
