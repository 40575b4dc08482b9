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
  // QUICKPAY_MAX_CALLS: gateway calls and raw posts in flight at once;
  // unset, sized from the open-file limit (DescriptorBudget::DefaultMaxCalls).
  std::size_t max_calls = 0;
  std::size_t call_timeout_s = 300;  // QUICKPAY_CALL_TIMEOUT_S, a call's deadline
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
// keeps its default, more calls than the open-file limit has room for)
// adds one line to warnings. Read after RaiseOpenFileLimit: the default
// number of calls follows the limit.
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

// The descriptors of the process under its open-file limit: a call in flight
// takes two (the browser's connection and the call's own); the reserve is
// kept for everything else (pages, static files, notifications, the
// journal, the listener's next accept).
struct DescriptorBudget {
  std::size_t open_files = 0;  // the soft limit; 0 when it cannot be read
  std::size_t reserve = 0;     // a quarter of it, at least kMinReserve (or half a lower limit)
  static constexpr std::size_t kMinReserve = 256;
  static constexpr std::size_t kPerCall = 2;
  // The calls the rest has room for, at most kMaxDefaultCalls (each also
  // holds memory); at least 1.
  std::size_t DefaultMaxCalls() const;
  // Whether calls calls in flight leave the reserve free.
  bool Fits(std::size_t calls) const;
  static constexpr std::size_t kMaxDefaultCalls = 8192;
  static DescriptorBudget For(std::size_t open_files);
};
DescriptorBudget CurrentDescriptorBudget();

}  // namespace web
