#pragma once
// Reading the programs' settings at start: checks that warn rather than
// refuse, and the process limits a server wants raised.
#include <cstddef>
#include <string>
#include <vector>

namespace web {

// What is wrong with a setting that must name an HTTPS origin
// ("https://host[:port]", nothing after it), one text per problem; empty
// when nothing is. value is null when the setting is unset.
std::vector<std::string> HttpsOriginProblems(const char* value);

// A whole number of at least 1 from text; false when it is not one.
bool ParseCount(const char* text, std::size_t& out);

// Raises the soft limit on open files to the hard limit: every connection
// and every outbound call takes a descriptor.
void RaiseOpenFileLimit();

}  // namespace web
