/*
 * Translates between fault switches and their words, and combines switches. One table pairs
 * envelope faults with words and serves lookups both ways. Remark parsing reads the words through
 * it, and describing a fault writes them back.
 */
#include "sandbox/fault.hpp"

namespace sandbox {
namespace {

struct FaultName {
  Fault::Envelope e;
  std::string_view name;
};
constexpr FaultName kFaultNames[] = {
    {Fault::Envelope::kNone, "none"},       {Fault::Envelope::kUnsigned, "unsigned"},
    {Fault::Envelope::kBadSign, "badsign"}, {Fault::Envelope::kEmptyKey, "emptykey"},
    {Fault::Envelope::kNoKey, "nokey"},     {Fault::Envelope::kNotJson, "notjson"},
};

}  // namespace

// An unknown word gives nullopt, whereas "none" gives kNone, so callers can tell the two apart.
std::optional<Fault::Envelope> ParseEnvelopeFault(std::string_view word) {
  for (const auto& f : kFaultNames) {
    if (f.name == word) return f.e;
  }
  return std::nullopt;
}

std::string_view EnvelopeFaultName(Fault::Envelope e) {
  for (const auto& f : kFaultNames) {
    if (f.e == e) return f.name;
  }
  return "none";
}

std::string Fault::Describe() const {
  std::string out;
  auto add = [&out](std::string_view part) {
    if (!out.empty()) out.push_back(' ');
    out += part;
  };
  if (envelope != Envelope::kNone) add(EnvelopeFaultName(envelope));
  if (http500) add("http500");
  // Presence is tested, not content: a status set to the empty word prints as "status=".
  if (status) add("status=" + *status);
  return out.empty() ? "none" : out;
}

Fault ParseRemarkMarkers(std::string_view remark) {
  constexpr std::string_view kPrefix = "sandbox:";
  Fault f;
  std::size_t i = 0;
  while (i < remark.size()) {
    std::size_t end = remark.find_first_of(" \t\r\n", i);
    if (end == std::string_view::npos) end = remark.size();
    std::string_view token = remark.substr(i, end - i);
    // After the last token this lands one past the size, which ends the loop. A run of blanks
    // yields empty tokens, which fail the prefix test.
    i = end + 1;
    if (token.substr(0, kPrefix.size()) != kPrefix) continue;
    std::string_view word = token.substr(kPrefix.size());
    if (word == "http500") {
      f.http500 = true;
    } else if (word.substr(0, 7) == "status=") {
      f.status = std::string(word.substr(7));
    } else if (auto e = ParseEnvelopeFault(word); e && *e != Fault::Envelope::kNone) {
      // "sandbox:none" never gets here, so it cannot cancel an earlier marker.
      f.envelope = *e;
    }
  }
  return f;
}

// An unset part of over leaves base as it was, so merging can add or replace faults but not clear
// one.
Fault Merge(Fault base, const Fault& over) {
  if (over.envelope != Fault::Envelope::kNone) base.envelope = over.envelope;
  if (over.http500) base.http500 = true;
  if (over.status) base.status = over.status;
  return base;
}

}  // namespace sandbox
