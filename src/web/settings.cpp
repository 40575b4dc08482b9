/*
 * Stateless helpers for start-up: the two parsers hand their verdict back to the caller rather
 * than log or exit, and the limit change is best effort.
 */
#include "web/settings.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace web {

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
