/*
 * Turns the command line into a Flags struct, builds the help text, and converts listener
 * addresses to host and port or to a browser origin. ParseFlags walks the arguments once and
 * writes each value straight into the caller's struct, numbers by way of a range-checked helper.
 * It stops at the first error, so values set by earlier arguments stay in place. The help text
 * quotes a default-built Flags, which keeps the printed values in step with the struct.
 */
#include "sandbox/flags.hpp"

#include <charconv>
#include <string_view>

namespace sandbox {
namespace {

// Accepts text only if the number fills it completely and is at least min; out is untouched on
// failure. from_chars skips no blanks and takes no plus sign, and it reports a value too large for
// T through ec. So "" fails on ec, "12x" on the end pointer, and "0" with min 1 on the range.
template <class T>
base::Error Number(const std::string& name, const std::string& text, T min, T& out) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min) {
    return base::Error("invalid value \"" + text + "\" for flag --" + name +
                       ": want a whole number of at least " + std::to_string(min));
  }
  out = v;
  return {};
}

}  // namespace

// A flag given twice keeps its later value. Help does not end the walk: "--help --bogus" sets
// out.help and still returns an error, so a caller has both to look at.
base::Error ParseFlags(const std::vector<std::string>& args, Flags& out) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "-h" || arg == "--help" || arg == "-help") {
      out.help = true;
      continue;
    }
    // Searching back from position 0 tests the prefix alone. "-listen" and "listen" are refused
    // here; a bare "--" passes and fails below as an unknown, empty name.
    if (arg.rfind("--", 0) != 0) return base::Error("unexpected argument \"" + arg + "\"");
    std::string name = arg.substr(2), value;
    bool inlineValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      inlineValue = true;
    }
    // Names are checked before a value is fetched, so an unknown flag is reported as such even as
    // the last argument. A new flag needs an entry here and a branch in the chain below; with the
    // entry alone its value would be accepted and dropped.
    static const char* const kKnown[] = {
        "listen",       "pages",           "cert",          "key",
        "gateway-key",  "merchant-cert",   "password-env",  "retry-base-ms",
        "max-attempts", "refund-delay-ms", "allowed-hosts", "answer-delay-ms",
        "keep",         "write-timeout-s", "api-token-env", "inspector-journal",
        "state",        "lease-ms"};
    bool known = false;
    for (const char* k : kKnown) known = known || name == k;
    if (!known) return base::Error("flag provided but not defined: --" + name);
    if (!inlineValue) {
      if (i + 1 >= args.size()) return base::Error("flag needs an argument: --" + name);
      // The next argument is taken as it stands, even one that begins with dashes. Advancing i
      // keeps the loop from reading it again as a flag.
      value = args[++i];
    }
    base::Error err;
    // Text values are stored unchecked; the numeric branches alone can set err. The three delays
    // may be 0, while attempts, keep, the write timeout and the lease start at 1, so
    // "--max-attempts 0" is an error.
    if (name == "listen")
      out.listen = value;
    else if (name == "pages")
      out.pages = value;
    else if (name == "cert")
      out.cert = value;
    else if (name == "key")
      out.key = value;
    else if (name == "gateway-key")
      out.gatewayKey = value;
    else if (name == "merchant-cert")
      out.merchantCert = value;
    else if (name == "password-env")
      out.passwordEnv = value;
    else if (name == "allowed-hosts")
      out.allowedHosts = value;
    else if (name == "api-token-env")
      out.apiTokenEnv = value;
    else if (name == "inspector-journal")
      out.inspectorJournal = value;
    else if (name == "retry-base-ms")
      err = Number<long long>(name, value, 0, out.retryBaseMs);
    else if (name == "max-attempts")
      err = Number<int>(name, value, 1, out.maxAttempts);
    else if (name == "refund-delay-ms")
      err = Number<long long>(name, value, 0, out.refundDelayMs);
    else if (name == "answer-delay-ms")
      err = Number<long long>(name, value, 0, out.answerDelayMs);
    else if (name == "keep")
      err = Number<long long>(name, value, 1, out.keep);
    else if (name == "write-timeout-s")
      err = Number<long long>(name, value, 1, out.writeTimeoutS);
    else if (name == "state")
      out.state = value;
    else if (name == "lease-ms")
      err = Number<long long>(name, value, 1, out.leaseMs);
    if (err) return err;
  }
  return {};
}

std::string Usage() {
  // Not the parsed flags: the help shows the built-in defaults even when the same command line
  // changes them.
  Flags d;
  return "usage: quickpay-sandbox [flags]\n"
         "A local gateway for trying every flow of the console offline; start it from the "
         "repository root.\n"
         "\n"
         "  --listen ADDR          TLS listener for the gateway paths and the pages (default " +
         d.listen +
         ")\n"
         "  --pages ADDR           plain-HTTP listener for the dashboard and payment pages "
         "(default " +
         d.pages +
         ")\n"
         "  --cert FILE            TLS certificate chain, PEM (default " +
         d.cert +
         ")\n"
         "  --key FILE             TLS private key, PEM (default " +
         d.key +
         ")\n"
         "  --gateway-key FILE     the gateway's key store, PKCS#12 (default " +
         d.gatewayKey +
         ")\n"
         "  --merchant-cert FILE   the merchant's certificate, DER (default " +
         d.merchantCert +
         ")\n"
         "  --password-env NAME    environment variable holding the key store's password "
         "(default " +
         d.passwordEnv +
         ")\n"
         "  --retry-base-ms N      delay before the first notification retry, doubling after each "
         "(default " +
         std::to_string(d.retryBaseMs) +
         ")\n"
         "  --max-attempts N       delivery attempts per notification (default " +
         std::to_string(d.maxAttempts) +
         ")\n"
         "  --refund-delay-ms N    how long a refund stays INIT (default " +
         std::to_string(d.refundDelayMs) +
         ")\n"
         "  --answer-delay-ms N    how long every gateway answer is held back (default " +
         std::to_string(d.answerDelayMs) +
         ")\n"
         "  --keep N               bindings, orders, refunds and notifications kept per merchant, "
         "each; beyond it the oldest finished ones go (default " +
         std::to_string(d.keep) +
         ")\n"
         "  --write-timeout-s N    seconds a reply may wait for a peer that takes nothing before "
         "its connection is closed (default " +
         std::to_string(d.writeTimeoutS) +
         ")\n"
         "  --allowed-hosts LIST   host names served besides IP literals and localhost, "
         "comma-separated (default none)\n"
         "  --api-token-env NAME   environment variable holding a token that the control API, the "
         "inspector and the dashboard then ask every client for (default none: they answer "
         "loopback clients, the dashboard everyone)\n"
         "  --inspector-journal W  where the inspector keeps inbound requests: a SQLite file, a "
         "postgresql:// URL or off (default " +
         d.inspectorJournal +
         ")\n"
         "  --state WHERE          where bindings, orders, refunds and notifications are kept: "
         "memory (gone when the sandbox stops), a SQLite file, or a postgresql:// URL that "
         "several sandboxes share (default " +
         d.state +
         ")\n"
         "  --lease-ms N           how long an instance holds a notification or refund it took; "
         "after it another instance takes it over (default " +
         std::to_string(d.leaseMs) +
         ")\n"
         "  --help                 this text\n"
         "\n"
         "ADDR is host:port (:port for every interface, port 0 for any free port).\n"
         "scripts/demo-keys makes the default key files and writes the password to "
         ".local/settings.\n"
         "On a shared host give the TLS listener a certificate of its own, issued for the host's "
         "name: --cert FULLCHAIN.pem --key KEY.pem (PEM; the chain from the server's certificate "
         "up, the key unencrypted and readable by the sandbox alone); it speaks TLS 1.3 and TLS "
         "1.2 with forward-secret AEAD suites only.\n"
         "A PostgreSQL password is best given by PGPASSWORD, ~/.pgpass or a service file (one in "
         "the URL shows in the process list); the sandbox never prints it.\n";
}

bool SplitHostPort(const std::string& addr, std::string& host, std::string& port) {
  // The last colon, because an IPv6 host has colons of its own: "[::1]:1" splits into "[::1]" and
  // "1".
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  // The brackets belong to the address notation, not to the host; Origin puts them back for a URL.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // Tests for digits, not for the port range. host and port are already written when this gives
  // false, so use them only after true.
  return port.find_first_not_of("0123456789") == std::string::npos;
}

std::string Origin(const std::string& scheme, const std::string& host, unsigned port) {
  std::string h = host;
  if (h.empty() || h == "0.0.0.0" || h == "::") h = "127.0.0.1";
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return scheme + "://" + h + ":" + std::to_string(port);
}

}  // namespace sandbox
