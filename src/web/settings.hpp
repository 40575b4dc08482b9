#pragma once
// Reading the programs' settings at start: the console's settings read once
// into one value, checks that warn rather than refuse, and the process
// limits a server wants raised.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace web {

// The console's settings: its environment and its working directory, read
// once at start and handed to everything that needs them. The files named
// relative to the working directory (templates, key store, certificate) are
// still read on every request that needs them.
struct Settings {
  std::optional<std::string> api_base;       // QUICKPAY_API_BASE, the gateway's origin
  std::optional<std::string> pfx_password;   // QUICKPAY_PFX_PASSWORD; never printed
  std::optional<std::string> allowed_hosts;  // QUICKPAY_ALLOWED_HOSTS, comma-separated
  std::size_t max_inflight_mb = 256;         // QUICKPAY_MAX_INFLIGHT_MB
  std::size_t read_timeout_s = 60;           // QUICKPAY_READ_TIMEOUT_S
  std::size_t write_timeout_s = 60;          // QUICKPAY_WRITE_TIMEOUT_S
  // QUICKPAY_LISTEN: where the console listens (a second console beside a
  // running one); a malformed address fails at Listen, with its reason.
  std::string listen = ":8082";
  // The port of listen, where the journal's replays go (8082 when it names none).
  std::uint16_t ListenPort() const;
  // The working directory, against which the relative paths resolve; when
  // it cannot be read, workdir is empty and workdir_error says why.
  std::string workdir;
  base::Error workdir_error;
};

// The settings as they are now. What is wrong with one (an origin that is
// not a bare HTTPS origin, a missing password, a malformed number, which
// keeps its default) adds one line to warnings.
Settings ReadSettings(std::vector<std::string>& warnings);

// What is wrong with a setting that must name an HTTPS origin
// ("https://host[:port]", nothing after it), one text per problem; empty
// when nothing is. value is null when the setting is unset.
std::vector<std::string> HttpsOriginProblems(const char* value);

// A whole number of at least 1 from text; false when it is not one.
bool ParseCount(const char* text, std::size_t& out);

// Raises the soft limit on open files to the hard limit: every connection
// and every outbound call takes a descriptor.
void RaiseOpenFileLimit();

}  // namespace web
