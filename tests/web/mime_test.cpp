/*
 * Checks two ways of finding a content type: from the leading bytes of the data, and from a file
 * extension. DetectContentType is run over a table of signatures and near misses. MimeTable starts
 * with built-in types and is then loaded from two text formats that treat conflicts differently:
 * mime.types entries replace what is there, globs2 entries only fill gaps. TypeByExtension is
 * tested last, on types that must hold on any system.
 */
#include "web/mime.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

struct SniffCase {
  const char* name;
  // A std::string and not a C string, because many signatures contain zero bytes; those rows use
  // the s suffix, which keeps the full length.
  std::string data;
  const char* want;
};

TEST(DetectContentType, Signatures) {
  // The first four bytes are the box length, 0x18 = 24, which is exactly the size of this string:
  // 4 + 8 + 4 + 8. The literal is split after \x18 because the f of ftyp is a hex digit and would
  // be read as part of the escape. Other rows are split before an A or a for the same reason.
  const std::string mp4 =
      "\x00\x00\x00\x18"
      "ftypmp42\x00\x00\x00\x00"
      "mp42isom"s;
  // Near misses matter as much as hits. "<p" has no space or > after the tag name and stays plain
  // text. The MP4 row with length 0x40 = 64 holds only 16 bytes, so the signature fails and its
  // zero bytes make it binary. LP counts at offset 34 in the EmbeddedOpenType row. In the last row
  // the zero byte sits at offset 512, just past the part that is examined.
  const SniffCase cases[] = {
      {"Empty", "", "text/plain; charset=utf-8"},
      {"Binary", "\x01\x02\x03"s, "application/octet-stream"},
      {"HtmlAnyCase", "<HtMl><bOdY>blah</body></html>", "text/html; charset=utf-8"},
      {"HtmlAfterWhiteSpace", "\r\n \t<!DOCTYPE HTML>", "text/html; charset=utf-8"},
      {"HtmlComment", "<!-- x -->", "text/html; charset=utf-8"},
      {"HtmlTagNeedsTerminator", "<htmlx>", "text/plain; charset=utf-8"},
      {"HtmlTagAtEnd", "<p", "text/plain; charset=utf-8"},
      {"Paragraph", "<p>hi", "text/html; charset=utf-8"},
      {"Xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"Pdf", "%PDF-1.7", "application/pdf"},
      {"PostScript", "%!PS-Adobe-3.0", "application/postscript"},
      {"Utf16BE", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"Utf16LE", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"Utf8Bom", "\xEF\xBB\xBFhi"s, "text/plain; charset=utf-8"},
      {"BomTooShortIsText", "\xFE\xFF"s, "text/plain; charset=utf-8"},
      {"Icon", "\x00\x00\x01\x00\x01"s, "image/x-icon"},
      {"Bmp", "BM...", "image/bmp"},
      {"Gif", "GIF89a...", "image/gif"},
      {"Webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"Png", "\x89PNG\r\n\x1A\n...", "image/png"},
      {"Jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"Aiff",
       "FORM\x00\x00\x00\x00"
       "AIFF"s,
       "audio/aiff"},
      {"Mp3", "ID3\x03", "audio/mpeg"},
      {"Ogg", "OggS\x00\x02"s, "application/ogg"},
      {"Midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"Avi",
       "RIFF\x00\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"Wave",
       "RIFF\x00\x00\x00\x00"
       "WAVEfmt "s,
       "audio/wave"},
      {"Mp4", mp4, "video/mp4"},
      {"Mp4BoxLongerThanData",
       "\x00\x00\x00\x40"
       "ftypmp42\x00\x00\x00\x00"s,
       "application/octet-stream"},
      {"Webm", "\x1A\x45\xDF\xA3"s, "video/webm"},
      {"EmbeddedOpenType", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"Ttf", "\x00\x01\x00\x00"s, "font/ttf"},
      {"Otf", "OTTO", "font/otf"},
      {"FontCollection", "ttcf", "font/collection"},
      {"Woff", "wOFF", "font/woff"},
      {"Woff2", "wOF2", "font/woff2"},
      {"Gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"Zip", "PK\x03\x04"s, "application/zip"},
      {"Rar4", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"Rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"Wasm",
       "\x00"
       "asm\x01"s,
       "application/wasm"},
      {"Utf8Text", "snow \xE2\x98\x83 man", "text/plain; charset=utf-8"},
      {"ControlByteAfterSpace", "\n\x1C"s, "application/octet-stream"},
      {"EscapeIsText", "\x1B[1mbold"s, "text/plain; charset=utf-8"},
      {"OnlyFirst512Count", std::string(512, 'a') + "\x00"s, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    // The row's name is printed on failure, since the data itself is often unprintable.
    EXPECT_EQ(web::DetectContentType(c.data), c.want) << c.name;
  }
}

TEST(MimeTable, BuiltinsAndCaseFolding) {
  web::MimeTable t;
  EXPECT_EQ(t.Lookup(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(t.Lookup(".CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(t.Lookup(".Mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(t.Lookup(".avif"), "image/avif");
  EXPECT_EQ(t.Lookup(".xml"), "text/xml; charset=utf-8");
  // An unknown extension gives an empty string, not a fallback type.
  EXPECT_EQ(t.Lookup(".nope"), "");
  EXPECT_EQ(t.Lookup(""), "");
}

TEST(MimeTable, MimeTypesFileOverrides) {
  web::MimeTable t;
  // The text mixes good and bad lines to show that a bad line is skipped without ending the load.
  // It also has a CRLF line ending, which must not become part of the xsd extension.
  t.LoadMimeTypes(
      "# comment line\n"
      "application/xml xml xsd\r\n"
      "text/x-foo foo # trailing comment ext\n"
      "text/X-Up up\n"
      "text/plain;charset=latin1 lat\n"
      "text/plain;format=flowed ff\n"
      "bad//type bad\n"
      "onlytype\n"
      "application/x-mixed Mx\n"
      "image/one dup\n"
      "image/two dup\n");
  // The built-in answer for .xml is text/xml with a charset; the loaded line replaces it.
  EXPECT_EQ(t.Lookup(".xml"), "application/xml");
  EXPECT_EQ(t.Lookup(".xsd"), "application/xml");
  // Text types gain charset=utf-8 when they name none, while the latin1 entry below keeps its own
  // charset and spelling.
  EXPECT_EQ(t.Lookup(".foo"), "text/x-foo; charset=utf-8");
  // A # in the middle of a line ends it, so the words after it are not taken as extensions.
  EXPECT_EQ(t.Lookup(".comment"), "");
  EXPECT_EQ(t.Lookup(".ext"), "");
  EXPECT_EQ(t.Lookup(".up"), "text/x-up; charset=utf-8");
  EXPECT_EQ(t.Lookup(".lat"), "text/plain;charset=latin1");
  // A text type with parameters but no charset does not survive the rebuild.
  EXPECT_EQ(t.Lookup(".ff"), "");
  EXPECT_EQ(t.Lookup(".bad"), "");
  EXPECT_EQ(t.Lookup(".Mx"), "application/x-mixed");
  EXPECT_EQ(t.Lookup(".mx"), "application/x-mixed");
  EXPECT_EQ(t.Lookup(".MX"), "application/x-mixed");
  // For a repeated extension the later line wins, the opposite of the globs2 loader.
  EXPECT_EQ(t.Lookup(".dup"), "image/two");
  EXPECT_EQ(t.Lookup(".css"), "text/css; charset=utf-8");
}

TEST(MimeTable, GlobsKeepFirstAndBuiltins) {
  web::MimeTable t;
  // Fields are weight, type, pattern and optional flags, parted by colons. Only a plain *.ext
  // pattern adds an extension: the bracket pattern is ignored, and the trailing cs flag on *.tar
  // does no harm.
  t.LoadGlobs2(
      "# generated\n"
      "50:application/xml:*.xml\n"
      "50:text/x-a:*.aa\n"
      "40:text/x-b:*.aa\n"
      "50:image/x-c:*.[ch]\n"
      "50:text/x-readme:README\n"
      "50:application/x-tar:*.tar:cs\n"
      "10:image/short:*.\n");
  // The built-in type survives, although the same pair in mime.types form would replace it.
  EXPECT_EQ(t.Lookup(".xml"), "text/xml; charset=utf-8");
  // The line with weight 50, which is also first in the text, holds .aa against the later line
  // with weight 40.
  EXPECT_EQ(t.Lookup(".aa"), "text/x-a; charset=utf-8");
  EXPECT_EQ(t.Lookup(".[ch]"), "");
  EXPECT_EQ(t.Lookup(".tar"), "application/x-tar");
}

TEST(TypeByExtension, SystemTableKeepsCommonTypes) {
  // These hold whichever system database is installed.
  EXPECT_EQ(web::TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(web::TypeByExtension(".HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(web::TypeByExtension(".png"), "image/png");
  EXPECT_EQ(web::TypeByExtension(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(web::TypeByExtension(".no-such-extension"), "");
}

}  // namespace
