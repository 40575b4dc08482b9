#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "utils/json.hpp"

namespace utils {
using base::Error;

// The signing text of a JSON object: its values in unsigned byte order of
// their keys, each followed by "#"; nested objects and arrays flattened in
// place; empty texts and nulls left out. Text that is not an object: "".
// The keys of null members, which the console reports, are appended to
// nulls in the order they are met; the toolkit itself prints nothing.
std::pair<std::string, Error> GetMapSortJson(std::string_view jsonstr,
                                             std::vector<std::string>* nulls = nullptr);

// The same, with the member named delname left out.
std::pair<std::string, Error> GetDelJson(std::string_view jsonstr, std::string_view delname,
                                         std::vector<std::string>* nulls = nullptr);
// The same on a text parsed already (ParseFlat): one parse serves the
// signing text and the record's decoding.
std::pair<std::string, Error> GetDelJson(const json::FlatTree& tree, std::string_view delname,
                                         std::vector<std::string>* nulls = nullptr);

// First submitted value of a form field: "error" when absent.
std::string IsNull(const std::vector<std::string>& arr);

// l characters drawn uniformly from 0-9a-zA-Z by a secure random source.
std::string GetRandomString(long long l);

}  // namespace utils
