#include "web/guard.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <utility>

#include "base/text.hpp"

namespace web {
namespace {

// Changes ASCII letters only, whatever the locale; other bytes stay as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The result is a view into s, so it must not outlive the text behind it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool Matches(const std::vector<std::string>& patterns, std::string_view path) {
  return std::any_of(patterns.begin(), patterns.end(), [path](const std::string& p) {
    // "/pay/" covers "/pay/" and "/pay/x" but not "/pay"; a pattern without the final slash must
    // equal the path.
    if (!p.empty() && p.back() == '/') return path.substr(0, p.size()) == p;
    return path == p;
  });
}

// "host", "host:port", "[v6]", "[v6]:port" -> host (brackets off) and port
// ("" when none); false when the form is broken.
bool SplitAuthority(std::string_view authority, std::string_view& host, std::string_view& port) {
  if (!authority.empty() && authority.front() == '[') {
    std::size_t end = authority.find(']');
    if (end == std::string_view::npos) return false;
    host = authority.substr(1, end - 1);
    std::string_view rest = authority.substr(end + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
    return true;
  }
  std::size_t colon = authority.rfind(':');
  host = authority.substr(0, colon);
  port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
  // A second colon outside brackets is no host:port.
  return host.find(':') == std::string_view::npos;
}

}  // namespace

bool IsDottedQuad(std::string_view host) {
  // Four decimal numbers up to 255 with dots between, none with a leading
  // zero: what the address parser takes, without its cost on every request.
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    if (parts > 0) {
      if (i >= host.size() || host[i] != '.') return false;
      ++i;
    }
    const std::size_t from = i;
    int value = 0;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - from < 3) {
      value = value * 10 + (host[i] - '0');
      ++i;
    }
    const std::size_t digits = i - from;
    if (digits == 0 || value > 255 || (digits > 1 && host[from] == '0')) return false;
    ++parts;
  }
  return i == host.size();
}

namespace {

bool IsIpLiteral(std::string_view host) {
  // Without a colon only a dotted quad can be one: the IPv6 parse is tried
  // only where it could succeed (every request asks).
  if (host.find(':') == std::string_view::npos) return IsDottedQuad(host);
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

// scheme://host[:port], lower case, the scheme's default port left out.
std::string NormalOrigin(std::string_view scheme, std::string_view host, std::string_view port) {
  std::string s = Lower(scheme);
  if ((s == "http" && port == "80") || (s == "https" && port == "443")) port = {};
  std::string h = Lower(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return s + "://" + h + (port.empty() ? "" : ":" + std::string(port));
}

// The text may repeat the client's Host; Error sends it as plain text with nosniff, so it is not
// read as markup.
void Refuse(ResponseWriter& w, const std::string& text) { Error(w, "403 Forbidden: " + text, 403); }

}  // namespace

std::vector<std::string> SplitHostList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = Trim(list.substr(0, comma));
    if (!item.empty()) out.push_back(Lower(item));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

Handler Guard(Handler next, GuardRules rules) {
  // A listed name may come with a port; any port of it is allowed.
  for (auto& h : rules.allowed_hosts) {
    std::string_view host, port;
    if (SplitAuthority(h, host, port)) h = std::string(host);
    h = Lower(h);
  }
  auto shared = std::make_shared<const GuardRules>(std::move(rules));
  return [next = std::move(next), rules = std::move(shared)](ResponseWriter& w, const Request& r) {
    std::string_view host, port;
    bool authority_ok = SplitAuthority(r.host, host, port);
    bool any_host = Matches(rules->any_host, r.path);
    if (!any_host) {
      // No Host at all (HTTP/1.0) names nothing a page could have rebound.
      // The allowed names are lower case already.
      auto named = [host](const std::string& allowed) {
        return base::EqualFoldAscii(host, allowed);
      };
      bool allowed =
          r.host.empty() ||
          (authority_ok &&
           (base::EqualFoldAscii(host, "localhost") || IsIpLiteral(host) ||
            std::any_of(rules->allowed_hosts.begin(), rules->allowed_hosts.end(), named)));
      if (!allowed) {
        return Refuse(w, "this server does not answer to the host name \"" + r.host +
                             "\"; add the name to " + rules->allow_setting + " to allow it");
      }
    }
    if (!any_host && r.method != "GET" && r.method != "HEAD" &&
        Matches(rules->state_changing, r.path)) {
      if (base::EqualFoldAscii(Trim(r.headers.Get("Sec-Fetch-Site")), "cross-site")) {
        return Refuse(w, "a request from another site may not change anything here");
      }
      if (r.headers.Has("Origin")) {
        std::string origin(Trim(r.headers.Get("Origin")));
        std::size_t sep = origin.find("://");
        std::string_view ohost, oport;
        bool same = sep != std::string::npos && authority_ok && !r.host.empty() &&
                    SplitAuthority(std::string_view(origin).substr(sep + 3), ohost, oport) &&
                    NormalOrigin(origin.substr(0, sep), ohost, oport) ==
                        NormalOrigin(rules->scheme, host, port);
        if (!same) {
          return Refuse(w, "a request from another origin may not change anything here");
        }
      }
    }
    next(w, r);
  };
}

}  // namespace web
