#pragma once
// The overview computed where the entries are: the SQL stores group and
// count a day of entries in the database, and only the groups come back, so
// a busy day is never loaded into memory. The answer is the one
// ComputeOverview gives for the same entries.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "journal/overview.hpp"

namespace journal {

// One statement with integer values $1, $2, ...; each row's columns as text.
using SqlRow = std::function<void(const std::vector<std::string>& columns)>;
using SqlQuery = std::function<base::Error(
    const std::string& sql, const std::vector<std::int64_t>& values, const SqlRow& each)>;

base::Error OverviewBySql(std::string_view table, std::int64_t now_ms, const SqlQuery& query,
                          Overview& out);

}  // namespace journal
