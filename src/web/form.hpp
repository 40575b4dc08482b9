#pragma once
// Multi-valued forms from the URL query and URL-encoded bodies.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "web/http.hpp"

namespace web {

using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// Splits on "&"; "+" is a blank; percent escapes resolved. A malformed pair
// (bad escape, a ";") is skipped and reported; the rest is kept.
Values ParseQuery(std::string_view query, base::Error* err = nullptr);

// The query and, for POST, PUT and PATCH with an
// application/x-www-form-urlencoded body, the body; body values first.
Values ParseForm(const Request& r, base::Error* err = nullptr);

// Every value of name (exact case), empty when absent.
const std::vector<std::string>& FormValues(const Values& v, std::string_view name);

}  // namespace web
