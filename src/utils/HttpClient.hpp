#pragma once
#include <string>
#include <utility>

#include "base/error.hpp"

namespace utils {
using base::Error;

// The body of gateway answers and notifications.
struct ResponseBack {
  std::string Data;  // "data"
};

// Decodes a JSON body into a ResponseBack ("data" exact first, then any
// letter case; anything else leaves Data empty).
ResponseBack DecodeResponseBack(std::string_view body);

// Sends one request envelope and opens the answer envelope.
std::pair<std::string, Error> Post(const std::string& url, const std::string& encryptKey,
                                   const std::string& merchantId, const std::string& requestId,
                                   const std::string& data, const std::string& path,
                                   const std::string& password);

}  // namespace utils
