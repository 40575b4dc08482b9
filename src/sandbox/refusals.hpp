#pragma once
// The sandbox's refusals in Chinese, beside the English that its answers
// carry in errorMsg (which stays as it is: merchants match on it).
#include <string>
#include <string_view>

namespace sandbox {

// The Chinese of one errorMsg the sandbox writes, its variable part (an id,
// an amount, a library's reason) kept; "" for a text it does not know.
std::string RefusalZh(std::string_view errorMsg);

// The answer header that carries it, percent-encoded UTF-8.
inline constexpr std::string_view kRefusalZhHeader = "X-Sandbox-Error-Zh";
// The answer header that names the sandbox's dashboard, so that a console
// can say where the verification codes are.
inline constexpr std::string_view kDashboardHeader = "X-Sandbox-Dashboard";

}  // namespace sandbox
