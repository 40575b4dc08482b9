#pragma once
// Entries as JSON: the summary the list and the live events carry, the whole
// entry the store keeps and the API serves, and the way back.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "journal/entry.hpp"

namespace journal {

// "2026-01-02T03:04:05.678Z".
std::string FormatTime(std::int64_t time_ms);

// The operation's Chinese name for a route ("/bindCard" -> "绑定银行卡"), as
// its row names it (models/operations.hpp); the route itself when no row
// names it.
std::string OperationName(std::string_view route);

// The summary's members (the ids, the status, the check, the time, the
// failure's cause, every id a panel can copy; each member named once, in the
// table in entry_json.cpp, for both directions).
std::string SummaryJson(const Entry& e);
// The summary's members plus every artefact, the steps, the console lines
// and the reply, and "cuts" when an artefact was kept only in part.
std::string EntryJson(const Entry& e);
// The same, added to out: a writer that reuses its buffer allocates nothing.
// The document starts with the summary's members: with summary_end, where
// they end in out (SummaryJson is out up to there, and "}").
void AppendEntryJson(std::string& out, const Entry& e, std::size_t* summary_end = nullptr);
// What an artefact's text takes in EntryJson: escaped for JSON, or as
// Base64 when it is not UTF-8.
std::size_t StoredSize(std::string_view text);
// Reads what EntryJson wrote; members it does not know are ignored.
base::Error ParseEntry(std::string_view text, Entry& out);

}  // namespace journal
