#include "web/settings.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace web {
namespace {

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// A number setting, or its default with a warning when it is malformed.
std::size_t Count(const char* name, std::size_t fallback, std::vector<std::string>& warnings) {
  std::optional<std::string> v = Env(name);
  std::size_t n = fallback;
  if (v && !ParseCount(v->c_str(), n)) {
    warnings.push_back(std::string(name) + " is not a positive whole number; using " +
                       std::to_string(fallback));
    n = fallback;
  }
  return n;
}

}  // namespace

Settings ReadSettings(std::vector<std::string>& warnings) {
  Settings s;
  s.api_base = Env("QUICKPAY_API_BASE");
  for (const std::string& p : HttpsOriginProblems(s.api_base ? s.api_base->c_str() : nullptr)) {
    warnings.push_back("QUICKPAY_API_BASE " + p +
                       "; it should hold the gateway's HTTPS origin, e.g. "
                       "https://gateway.example.com");
  }
  s.pfx_password = Env("QUICKPAY_PFX_PASSWORD");
  if (!s.pfx_password) {
    warnings.push_back(
        "QUICKPAY_PFX_PASSWORD is not set; every operation needs the key store's password");
  }
  s.max_inflight_mb = Count("QUICKPAY_MAX_INFLIGHT_MB", s.max_inflight_mb, warnings);
  s.read_timeout_s = Count("QUICKPAY_READ_TIMEOUT_S", s.read_timeout_s, warnings);
  s.write_timeout_s = Count("QUICKPAY_WRITE_TIMEOUT_S", s.write_timeout_s, warnings);
  s.allowed_hosts = Env("QUICKPAY_ALLOWED_HOSTS");
  if (std::optional<std::string> l = Env("QUICKPAY_LISTEN"); l && !l->empty()) s.listen = *l;
  std::error_code ec;
  s.workdir = std::filesystem::current_path(ec).string();
  if (ec) {
    s.workdir.clear();
    s.workdir_error = base::Error("getwd: " + ec.message());
  }
  return s;
}

std::uint16_t Settings::ListenPort() const {
  std::size_t port = 8082;
  std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos || !ParseCount(listen.c_str() + colon + 1, port) || port == 0 ||
      port > 65535)
    return 8082;
  return static_cast<std::uint16_t>(port);
}

std::vector<std::string> HttpsOriginProblems(const char* value) {
  if (value == nullptr) return {"is not set"};
  std::string_view v = value;
  if (v.empty()) return {"is empty"};
  std::vector<std::string> out;
  std::size_t sep = v.find("://");
  if (v.substr(0, 8) != "https://") out.emplace_back("does not start with https://");
  if (sep == std::string_view::npos) return out;
  std::string_view rest = v.substr(sep + 3);
  std::size_t end = rest.find_first_of("/?#");
  if (end == 0 || rest.empty()) out.emplace_back("names no host");
  if (end == std::string_view::npos) return out;
  rest.remove_prefix(end);
  std::size_t query = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, query);
  if (path.size() > 1) out.emplace_back("carries a path (" + std::string(path) + ")");
  if (!path.empty() && path.back() == '/') out.emplace_back("ends with a slash");
  if (query != std::string_view::npos) out.emplace_back("carries a query or fragment");
  return out;
}

bool ParseCount(const char* text, std::size_t& out) {
  // strtoull would skip leading spaces and accept a sign, turning "-1" into a huge count, so the
  // first character must be a digit.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  // strtoull sets errno on overflow but never clears it, so a stale value would reject a good
  // number.
  errno = 0;
  char* end = nullptr;
  unsigned long long n = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || n == 0) return false;
  out = static_cast<std::size_t>(n);
  return true;
}

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  // Raising the soft limit up to the hard one needs no privilege; on failure the old limit stays.
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace web
