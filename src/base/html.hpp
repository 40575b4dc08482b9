#pragma once
#include <string>
#include <string_view>

namespace base {

// Escapes text for HTML element content and quoted attribute values:
// & < > " ' become &amp; &lt; &gt; &#34; &#39; (the template engine's forms).
std::string HtmlEscape(std::string_view s);
void AppendHtmlEscaped(std::string& out, std::string_view s);

}  // namespace base
