#pragma once
#include <string>
#include <string_view>
#include <unordered_map>

namespace web {

// The type for a file extension such as ".css" (built-in table, then the
// system's shared MIME-info globs2, or its mime.types files where that is
// missing; read once); "" when unknown. Text types carry charset=utf-8.
std::string TypeByExtension(std::string_view ext);

// The standard MIME sniffing of the first 512 bytes.
std::string DetectContentType(std::string_view data);

// The extension table behind TypeByExtension: the built-in entries, then the
// system's databases applied over them. Exposed so that the loading rules can
// be exercised on given file texts.
class MimeTable {
 public:
  MimeTable();  // the built-in entries only
  // "type ext ext ..." lines (mime.types); a later line wins over the table.
  void LoadMimeTypes(std::string_view text);
  // "weight:type:*.ext" lines (shared MIME-info globs2); an extension that
  // is already known keeps its type.
  void LoadGlobs2(std::string_view text);
  // Exact extension first, then its lower-case form; "" when unknown.
  std::string Lookup(std::string_view ext) const;

 private:
  void SetExtensionType(const std::string& ext, std::string_view type);
  std::unordered_map<std::string, std::string> exact_;
  std::unordered_map<std::string, std::string> lower_;
};

}  // namespace web
