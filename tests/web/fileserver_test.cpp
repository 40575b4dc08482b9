/*
 * Checks how the file server answers GET, HEAD and POST over a real directory tree: content types,
 * redirects, listings, confinement to the root, conditional headers and byte ranges. The fixture
 * builds a fresh temporary tree, fixes one file's modification time and wraps the tree in a
 * handler; its request helper then turns a target string into a request, runs the handler
 * in-process with no network, and returns the filled response for inspection. Tests may change the
 * tree after the handler exists, because files are looked up when a request comes in. Most tests
 * are tables whose rows name a request and the expected status, headers and body.
 */
#include "web/fileserver.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/paths.hpp"

namespace {

using namespace std::string_literals;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// 2021-03-04 05:06:07.5 UTC: the fraction checks that comparisons use whole
// seconds as the Last-Modified header does.
constexpr std::time_t kModSec = 1614834367;
// The same instant as kModSec in HTTP date form. The two must change together, along with the
// neighbouring dates one second or one day away that the tests spell out.
constexpr const char* kModDate = "Thu, 04 Mar 2021 05:06:07 GMT";

// Sets access and modification time alike. ASSERT_EQ returns only from this helper, which is why
// it must be void, and the calling test goes on after a failure. With AT_SYMLINK_NOFOLLOW a link
// passed here would be dated itself, not its target.
void SetMtime(const std::string& path, std::time_t sec, long nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Every case twice: the file server behind StripPrefix, and FileServerAt,
// which must answer byte for byte the same.
class FileServerTest : public ::testing::TestWithParam<bool> {
 protected:
  // Both variants are mounted under "/static/", so the same targets and expectations hold for
  // either. The root is a parameter so that a test can serve another directory than the default
  // one.
  static web::Handler Serve(const std::string& root) {
    return GetParam() ? web::FileServerAt("/static/", root)
                      : web::StripPrefix("/static/", web::FileServer(root));
  }

  // secret.txt and outside/ lie beside the served directory, not in it, so a path or link that
  // climbs one level would find a real file. A 404 for them therefore shows confinement and not a
  // missing target.
  void SetUp() override {
    tmp_.Write("static/a.css", "body{}");
    tmp_.Write("static/digits.css", "0123456789");
    tmp_.Write("static/empty.css", "");
    tmp_.Write("static/page", "<html><body>hi</body></html>");
    // The s suffix keeps the leading zero byte. As a plain C string this content would end at once
    // and the file would be empty.
    tmp_.Write("static/blob", "\x00\x01\x02"s);
    tmp_.Write("static/notes", "just text");
    tmp_.Write("static/dir/index.html", "<p>index</p>");
    tmp_.Write("static/list/plain", "x");
    tmp_.Write("secret.txt", "outside");
    tmp_.Write("outside/inner.css", "outside");
    // Must follow the write of digits.css, since writing sets the modification time to now. The
    // half second lets the conditional tests detect a comparison that fails to drop the fraction.
    SetMtime(tmp_.Join("static/digits.css"), kModSec, 500000000);
    h_ = Serve(tmp_.Join("static"));
  }

  // Splits the target at the first question mark: "/static/dir?x=1&y" gives the path "/static/dir"
  // and the query "x=1&y". Without one, find returns npos and substr takes the whole target. The
  // path is used as given, already decoded and not normalised, so "..", and even a zero byte,
  // reach the handler.
  web::ResponseWriter Do(const std::string& method, const std::string& target,
                         const HeaderList& headers = {}) {
    web::Request r;
    r.method = method;
    r.target = target;
    std::size_t q = target.find('?');
    r.path = target.substr(0, q);
    r.raw_path = web::EscapePath(r.path);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    for (const auto& [k, v] : headers) r.headers.Add(k, v);
    web::ResponseWriter w;
    h_(w, r);
    // StripPrefix has to pass a shortened path to the inner handler. Comparing afterwards shows
    // that this was not done by editing the caller's request.
    EXPECT_EQ(r.path, target.substr(0, q)) << "the caller's request must come back unchanged";
    return w;
  }
  web::ResponseWriter Get(const std::string& target, const HeaderList& headers = {}) {
    return Do("GET", target, headers);
  }

  // Members are destroyed in reverse order, so the handler declared after the directory goes
  // first, along with whatever it holds open there.
  testsupport::TempDir tmp_;
  web::Handler h_;
};

TEST_P(FileServerTest, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
    // A std::string and not a C string, so that the three bytes of blob, the first of them zero,
    // compare in full and size() yields 3.
    std::string body;
  } cases[] = {
      {"/static/a.css", "text/css; charset=utf-8", "body{}"},
      {"/static/page", "text/html; charset=utf-8", "<html><body>hi</body></html>"},
      {"/static/blob", "application/octet-stream", "\x00\x01\x02"s},
      {"/static/notes", "text/plain; charset=utf-8", "just text"},
      {"/static/empty.css", "text/css; charset=utf-8", ""},
      {"/static/dir/", "text/html; charset=utf-8", "<p>index</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto w = Get(c.path);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.HeaderView().Get("Content-Type"), c.type);
    EXPECT_EQ(w.HeaderView().Get("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(w.HeaderView().Get("Accept-Ranges"), "bytes");
    EXPECT_FALSE(w.HeaderView().Get("Last-Modified").empty());
    EXPECT_EQ(w.Body(), c.body);
  }
}

// The length announced is that of the body a GET would carry: "<html><body>hi</body></html>" is 28
// bytes, though none are sent.
TEST_P(FileServerTest, HeadSendsHeadersOnly) {
  auto w = Do("HEAD", "/static/page");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.HeaderView().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.HeaderView().Get("Content-Length"), "28");
  EXPECT_EQ(w.Body(), "");
}

// Locations are relative, so they stay right whether or not a prefix was stripped. From
// "/static/dir", "dir/" resolves to "/static/dir/"; from "/static/a.css/", "../a.css" resolves to
// "/static/a.css". The row with the missing directory shows that a trailing index.html redirects
// without the file having to exist. The query is carried along.
TEST_P(FileServerTest, Redirects) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/static/dir", "dir/"},
      {"/static/dir?x=1&y", "dir/?x=1&y"},
      {"/static/dir/index.html", "./"},
      {"/static/index.html?q", "./?q"},
      {"/static/missing/index.html", "./"},
      {"/static/a.css/", "../a.css"},
      {"/static/list/plain/", "../plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = Get(c.target);
    EXPECT_EQ(w.Status(), 301);
    EXPECT_EQ(w.HeaderView().Get("Location"), c.location);
    EXPECT_FALSE(w.HeaderView().Has("Content-Type"));
    EXPECT_EQ(w.Body(), "");
  }
}

// The names are created out of order and need different treatment in the link and in the text. In
// the link "?" and "#" become percent escapes, or they would start a query or fragment; in the
// text only HTML's special characters are replaced. "c:d" gets a leading "./" because a browser
// would otherwise read "c:" as a URL scheme.
TEST_P(FileServerTest, ListingSortedAndEscaped) {
  for (const char* n : {"q?x", "h#1", "<t>&\"'", "c:d", "a b"})
    tmp_.Write("static/list/"s + n, "x");
  std::filesystem::create_directory(tmp_.Join("static/list/sub"));
  // Adding an entry updates the directory's own modification time, so the date has to be set after
  // the last file and subdirectory exist.
  SetMtime(tmp_.Join("static/list"), kModSec, 0);

  auto w = Get("/static/list/");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.HeaderView().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.HeaderView().Get("Last-Modified"), kModDate);
  EXPECT_EQ(w.Body(),
            "<pre>\n"
            "<a href=\"%3Ct%3E&%22%27\">&lt;t&gt;&amp;&#34;&#39;</a>\n"
            "<a href=\"a%20b\">a b</a>\n"
            "<a href=\"./c:d\">c:d</a>\n"
            "<a href=\"h%231\">h#1</a>\n"
            "<a href=\"plain\">plain</a>\n"
            "<a href=\"q%3Fx\">q?x</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "</pre>\n");

  // A listing honours the date condition through the directory's time: the same second gives 304,
  // a date one day earlier gives the full page again.
  auto nm = Get("/static/list/", {{"If-Modified-Since", kModDate}});
  EXPECT_EQ(nm.Status(), 304);
  EXPECT_EQ(nm.Body(), "");
  EXPECT_EQ(Get("/static/list/", {{"If-Modified-Since", "Wed, 03 Mar 2021 05:06:07 GMT"}}).Status(),
            200);
}

// Link targets are resolved from the link's own directory, so "../secret.txt" in static/ and
// "../../secret.txt" in static/list/ both name the existing secret.txt. Links leaving the root
// answer 404 whether relative, absolute or a directory in mid-path, while inlink.css stays inside
// and is served.
TEST_P(FileServerTest, Errors) {
  ASSERT_EQ(::symlink("../secret.txt", tmp_.Join("static/leak").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.Join("secret.txt").c_str(), tmp_.Join("static/abs").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", tmp_.Join("static/outdir").c_str()), 0);
  ASSERT_EQ(::symlink("a.css", tmp_.Join("static/inlink.css").c_str()), 0);
  // With this link in place "/static/list/" has an index that leads outside. The expected answer
  // is 404, not a fallback to the directory listing.
  ASSERT_EQ(::symlink("../../secret.txt", tmp_.Join("static/list/index.html").c_str()), 0);
  struct Case {
    // Holds a std::string so that the target with an embedded zero byte is not cut to "/static/a",
    // which would test a plain missing file instead of the 500.
    std::string target;
    int status;
    const char* body;
  } cases[] = {
      {"/static/missing.css", 404, "404 page not found\n"},
      {"/other/a.css", 404, "404 page not found\n"},
      {"/static", 404, "404 page not found\n"},
      {"/static/a.css/x", 404, "404 page not found\n"},
      {"/static/../secret.txt", 404, "404 page not found\n"},
      {"/static/leak", 404, "404 page not found\n"},
      {"/static/abs", 404, "404 page not found\n"},
      {"/static/outdir/inner.css", 404, "404 page not found\n"},
      {"/static/outdir/", 404, "404 page not found\n"},
      {"/static/list/", 404, "404 page not found\n"},
      {"/static/a\0b"s, 500, "500 Internal Server Error\n"},
      {"/static/inlink.css", 200, "body{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = Get(c.target);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    if (c.status != 200) {
      EXPECT_EQ(w.HeaderView().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.HeaderView().Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_P(FileServerTest, RootReachedThroughLink) {
  // Links above the root are the deployment's business, not an escape.
  ASSERT_EQ(::symlink("static", tmp_.Join("site").c_str()), 0);
  // The link leads out of the real directory behind "site", so it must still be refused even
  // though the root itself was reached through a link.
  ASSERT_EQ(::symlink("../secret.txt", tmp_.Join("static/leak").c_str()), 0);
  auto h = Serve(tmp_.Join("site"));
  struct Case {
    const char* path;
    int status;
  } cases[] = {{"/static/a.css", 200}, {"/static/dir/", 200}, {"/static/leak", 404}};
  // Requests are built by hand here because the fixture's helper always calls h_, which serves the
  // directory under its direct name. These paths hold nothing to escape, so path and raw_path can
  // be equal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    web::Request r;
    r.method = "GET";
    r.path = r.raw_path = c.path;
    web::ResponseWriter w;
    h(w, r);
    EXPECT_EQ(w.Status(), c.status);
  }
}

// Descriptors are kept between requests: whatever happens to the file on
// disk, the next request sees it at once.
TEST_P(FileServerTest, FileChangedOnDiskIsServedNewAtOnce) {
  namespace fs = std::filesystem;
  // The changes are lambdas without captures, which convert to plain function pointers, so they
  // receive the directory as an argument.
  struct Case {
    const char* what;
    void (*change)(testsupport::TempDir&);
    int status;
    const char* body;
  } cases[] = {
      {"rewritten in place, longer",
       [](testsupport::TempDir& d) { d.Write("static/kept.css", "two two"); }, 200, "two two"},
      {"rewritten in place, shorter",
       [](testsupport::TempDir& d) { d.Write("static/kept.css", "2"); }, 200, "2"},
      {"replaced by a rename",
       [](testsupport::TempDir& d) {
         // The rename puts a different file under the old name. A descriptor still open on the
         // former file would go on reading "one", so the server has to notice that the name now
         // leads elsewhere.
         d.Write("static/new.css", "renamed");
         fs::rename(d.Join("static/new.css"), d.Join("static/kept.css"));
       },
       200, "renamed"},
      {"removed", [](testsupport::TempDir& d) { fs::remove(d.Join("static/kept.css")); }, 404,
       "404 page not found\n"},
      {"replaced by a link out of the root",
       [](testsupport::TempDir& d) {
         // The old name must go first, since create_symlink fails when the path exists.
         fs::remove(d.Join("static/kept.css"));
         fs::create_symlink(d.Join("secret.txt"), d.Join("static/kept.css"));
       },
       404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous row left. A missing file is no error for fs::remove, which matters
    // on the first pass and after the row that deletes it; a link would be removed itself, not its
    // target.
    fs::remove(tmp_.Join("static/kept.css"));
    tmp_.Write("static/kept.css", "one");
    // Asked twice before the change, so that the second request can already be answered from a
    // kept descriptor and the change meets that state.
    ASSERT_EQ(Get("/static/kept.css").Body(), "one");
    ASSERT_EQ(Get("/static/kept.css").Body(), "one");
    c.change(tmp_);
    auto w = Get("/static/kept.css");
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    if (c.status == 200) {
      EXPECT_EQ(w.HeaderView().Get("Content-Length"), std::to_string(std::strlen(c.body)));
    }
  }
}

// A large file goes to the writer as a file part; called directly, the
// writer holds its bytes. Sniffing and ranges stay as for small files.
TEST_P(FileServerTest, LargeFileWholeAndInRanges) {
  // The pattern repeats every 251 bytes, a prime, so data taken from a wrong power-of-two offset
  // differs: a shift of 4096 moves the values by 80. A repeat length of 256 would hide such a
  // mistake.
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  tmp_.Write("static/big.bin", big);
  tmp_.Write("static/big.txt", std::string(100000, 'a'));
  auto w = Get("/static/big.bin");
  EXPECT_EQ(w.Status(), 200);
  // Compared inside EXPECT_TRUE so that a failure prints only the size received and not 200000 raw
  // bytes.
  EXPECT_TRUE(w.Body() == big) << w.Body().size();
  EXPECT_EQ(w.HeaderView().Get("Content-Length"), "200000");
  auto text = Get("/static/big.txt");
  EXPECT_EQ(text.HeaderView().Get("Content-Type"), "text/plain; charset=utf-8");
  // Range ends are inclusive, so 100-199 is 100 bytes, matching substr(100, 100).
  auto part = Get("/static/big.bin", {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part.Status(), 206);
  EXPECT_EQ(part.Body(), big.substr(100, 100));
}

// A file that exists but cannot be opened is told apart from a missing one: 403, not 404. The
// superuser bypasses permission bits, so the test could not provoke the refusal there.
TEST_P(FileServerTest, PermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  std::string p = tmp_.Write("static/locked.css", "x");
  ASSERT_EQ(::chmod(p.c_str(), 0), 0);
  auto w = Get("/static/locked.css");
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(w.Body(), "403 Forbidden\n");
}

// All rows ask for digits.css, dated 05:06:07.5. With the fraction kept, the same-second row would
// count the file as newer and answer 200 instead of 304. The 31 Feb 2099 row catches a parser that
// rolls the day over into March: that date would lie after the file's and give 304, whereas an
// invalid date has to be ignored.
TEST_P(FileServerTest, ConditionalRequests) {
  // Tag conditions outrank date conditions. If-Match "*" passes although the accompanying
  // If-Unmodified-Since alone would give 412, and a non-matching If-None-Match gives 200 although
  // If-Modified-Since alone would give 304. A matching If-None-Match means 304 for GET but 412 for
  // POST.
  struct Case {
    const char* name;
    const char* method;
    HeaderList headers;
    int status;
  } cases[] = {
      {"Plain", "GET", {}, 200},
      {"ModifiedSinceSameSecond", "GET", {{"If-Modified-Since", kModDate}}, 304},
      {"ModifiedSinceLater", "GET", {{"If-Modified-Since", "Thu, 04 Mar 2021 05:06:08 GMT"}}, 304},
      {"ModifiedSinceEarlier",
       "GET",
       {{"If-Modified-Since", "Thu, 04 Mar 2021 05:06:06 GMT"}},
       200},
      {"ModifiedSinceRfc850",
       "GET",
       {{"If-Modified-Since", "Thursday, 04-Mar-21 05:06:07 GMT"}},
       304},
      {"ModifiedSinceAnsiC", "GET", {{"If-Modified-Since", "Thu Mar  4 05:06:07 2021"}}, 304},
      {"ModifiedSinceGarbage", "GET", {{"If-Modified-Since", "yesterday"}}, 200},
      {"ModifiedSinceBadDay", "GET", {{"If-Modified-Since", "Thu, 31 Feb 2099 05:06:07 GMT"}}, 200},
      {"ModifiedSinceHead", "HEAD", {{"If-Modified-Since", kModDate}}, 304},
      {"ModifiedSinceIgnoredOnPost", "POST", {{"If-Modified-Since", kModDate}}, 200},
      {"UnmodifiedSinceEarlier",
       "GET",
       {{"If-Unmodified-Since", "Thu, 04 Mar 2021 05:06:06 GMT"}},
       412},
      {"UnmodifiedSinceSame", "GET", {{"If-Unmodified-Since", kModDate}}, 200},
      {"IfMatchStar", "GET", {{"If-Match", "*"}}, 200},
      {"IfMatchTag", "GET", {{"If-Match", "\"abc\""}}, 412},
      {"IfMatchTagThenStar", "GET", {{"If-Match", "\"abc\", *"}}, 200},
      {"IfMatchBeatsUnmodifiedSince",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", "Thu, 04 Mar 2021 05:06:06 GMT"}},
       200},
      {"NoneMatchStarGet", "GET", {{"If-None-Match", "*"}}, 304},
      {"NoneMatchStarPost", "POST", {{"If-None-Match", "*"}}, 412},
      {"NoneMatchOtherSkipsModifiedSince",
       "GET",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kModDate}},
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Do(c.method, "/static/digits.css", c.headers);
    EXPECT_EQ(w.Status(), c.status);
    // Checked for every row, so the date must also accompany the 304 and 412 answers, which carry
    // no type, length or body.
    EXPECT_EQ(w.HeaderView().Get("Last-Modified"), kModDate);
    if (c.status == 304 || c.status == 412) {
      EXPECT_FALSE(w.HeaderView().Has("Content-Type"));
      EXPECT_FALSE(w.HeaderView().Has("Content-Length"));
      EXPECT_EQ(w.Body(), "");
    } else {
      // The s suffix makes this a comparison of text; two C strings would be compared by address.
      EXPECT_EQ(w.Body(), c.method == "HEAD"s ? "" : "0123456789");
    }
  }
}

// Offsets count from zero in a 10-byte file. "-3" starts at 10 - 3 = 7 and gives 7-9; "5-100" is
// cut to 5-9; "-100" covers the whole file but is still a 206. "0-9,0-9" asks for 20 bytes, more
// than the file holds, so the plain file is sent with 200.
TEST_P(FileServerTest, Ranges) {
  struct Case {
    const char* name;
    const char* file;
    HeaderList headers;
    int status;
    const char* content_range;  // "" when absent
    std::string body;
  } cases[] = {
      {"First", "digits.css", {{"Range", "bytes=0-4"}}, 206, "bytes 0-4/10", "01234"},
      {"Suffix", "digits.css", {{"Range", "bytes=-3"}}, 206, "bytes 7-9/10", "789"},
      {"OpenEnd", "digits.css", {{"Range", "bytes=7-"}}, 206, "bytes 7-9/10", "789"},
      {"EndClamped", "digits.css", {{"Range", "bytes=5-100"}}, 206, "bytes 5-9/10", "56789"},
      {"SuffixClamped", "digits.css", {{"Range", "bytes=-100"}}, 206, "bytes 0-9/10", "0123456789"},
      {"SpacesAndEmptyParts",
       "digits.css",
       {{"Range", "bytes= ,2-3 ,"}},
       206,
       "bytes 2-3/10",
       "23"},
      {"NonOverlappingPartDropped",
       "digits.css",
       {{"Range", "bytes=20-,0-1"}},
       206,
       "bytes 0-1/10",
       "01"},
      {"NoOverlap",
       "digits.css",
       {{"Range", "bytes=10-"}},
       416,
       "bytes */10",
       "invalid range: failed to overlap\n"},
      {"Reversed", "digits.css", {{"Range", "bytes=5-3"}}, 416, "", "invalid range\n"},
      {"WrongUnit", "digits.css", {{"Range", "items=0-1"}}, 416, "", "invalid range\n"},
      {"NoDash", "digits.css", {{"Range", "bytes=5"}}, 416, "", "invalid range\n"},
      {"NegativeSuffix", "digits.css", {{"Range", "bytes=--3"}}, 416, "", "invalid range\n"},
      {"MoreThanTheFile", "digits.css", {{"Range", "bytes=0-9,0-9"}}, 200, "", "0123456789"},
      {"EmptySet", "digits.css", {{"Range", "bytes="}}, 200, "", "0123456789"},
      // A suffix of zero bytes holds nothing, like a start beyond the end.
      {"SuffixZero",
       "digits.css",
       {{"Range", "bytes=-0"}},
       416,
       "bytes */10",
       "invalid range: failed to overlap\n"},
      {"SuffixZeroBesideARange",
       "digits.css",
       {{"Range", "bytes=-0,0-1"}},
       206,
       "bytes 0-1/10",
       "01"},
      // An empty file has no byte to overlap.
      {"EmptyFile",
       "empty.css",
       {{"Range", "bytes=0-"}},
       416,
       "bytes */0",
       "invalid range: failed to overlap\n"},
      {"EmptyFileSuffix",
       "empty.css",
       {{"Range", "bytes=-5"}},
       416,
       "bytes */0",
       "invalid range: failed to overlap\n"},
      {"IfRangeSameDate",
       "digits.css",
       {{"Range", "bytes=0-1"}, {"If-Range", kModDate}},
       206,
       "bytes 0-1/10",
       "01"},
      {"IfRangeOtherDate",
       "digits.css",
       {{"Range", "bytes=0-1"}, {"If-Range", "Thu, 04 Mar 2021 05:06:08 GMT"}},
       200,
       "",
       "0123456789"},
      {"IfRangeEtag",
       "digits.css",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"tag\""}},
       200,
       "",
       "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Get("/static/"s + c.file, c.headers);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.HeaderView().Get("Content-Range"), c.content_range);
    EXPECT_EQ(w.Body(), c.body);
    if (c.status == 416) {
      EXPECT_EQ(w.HeaderView().Get("Content-Type"), "text/plain; charset=utf-8");
      // The file exists: its date stays on the refusal, as the standard server keeps it.
      EXPECT_TRUE(w.HeaderView().Has("Last-Modified"));
      // Only digits.css has a fixed date; empty.css carries the time at which the fixture wrote
      // it, so for that file presence is all that can be checked.
      if (std::string(c.file) == "digits.css") {
        EXPECT_EQ(w.HeaderView().Get("Last-Modified"), kModDate);
      }
      EXPECT_FALSE(w.HeaderView().Has("Content-Length"));
    } else {
      EXPECT_EQ(w.HeaderView().Get("Content-Type"), "text/css; charset=utf-8");
      // For a partial answer this is the length of the slice, 5 for "bytes=0-4", not the size of
      // the file.
      EXPECT_EQ(w.HeaderView().Get("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

// Takes the multipart answer apart by hand, so framing, part headers and data are checked byte by
// byte although the boundary text is not known beforehand.
TEST_P(FileServerTest, MultipleRanges) {
  auto w = Get("/static/digits.css", {{"Range", "bytes=0-1, 4-5,-1"}});
  ASSERT_EQ(w.Status(), 206);
  const std::string ct = w.HeaderView().Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(ct.substr(0, prefix.size()), prefix);
  const std::string boundary = ct.substr(prefix.size());
  ASSERT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(w.HeaderView().Has("Content-Range"));
  EXPECT_EQ(w.HeaderView().Get("Content-Length"), std::to_string(w.Body().size()));

  // Parse the parts back.
  struct Part {
    std::string range, type, data;
  };
  std::vector<Part> parts;
  const std::string body = w.Body();
  const std::string delim = "--" + boundary;
  // The first delimiter opens the body without a line break before it; later ones are preceded by
  // CRLF. After it, pos stands on the first part's headers.
  ASSERT_EQ(body.substr(0, delim.size() + 2), delim + "\r\n");
  std::size_t pos = delim.size() + 2;
  for (;;) {
    std::size_t hdr_end = body.find("\r\n\r\n", pos);
    ASSERT_NE(hdr_end, std::string::npos);
    Part p;
    // The extra 2 keeps the CRLF that ends the last header line. Thus every line in hdrs is
    // terminated, the find below always succeeds, and the loop stops exactly at the end.
    std::string hdrs = body.substr(pos, hdr_end - pos + 2);
    for (std::size_t i = 0; i < hdrs.size();) {
      std::size_t e = hdrs.find("\r\n", i);
      std::string line = hdrs.substr(i, e - i);
      // 15 is the length of "Content-Range: " with its colon and space; the 14 below is that of
      // "Content-Type: ".
      if (line.rfind("Content-Range: ", 0) == 0) p.range = line.substr(15);
      if (line.rfind("Content-Type: ", 0) == 0) p.type = line.substr(14);
      i = e + 2;
    }
    // The search starts past the 4 bytes of the blank line. The CRLF before the delimiter belongs
    // to the delimiter, so it is left out of the part's data.
    std::size_t next = body.find("\r\n" + delim, hdr_end + 4);
    ASSERT_NE(next, std::string::npos);
    p.data = body.substr(hdr_end + 4, next - hdr_end - 4);
    parts.push_back(p);
    pos = next + 2 + delim.size();
    // A delimiter followed by "--" closes the body, and nothing may come after its CRLF. Otherwise
    // a bare CRLF leads into the next part's headers.
    if (body.compare(pos, 4, "--\r\n") == 0) {
      EXPECT_EQ(pos + 4, body.size());
      break;
    }
    ASSERT_EQ(body.compare(pos, 2, "\r\n"), 0);
    pos += 2;
  }
  ASSERT_EQ(parts.size(), 3u);
  // Parts come back in the order requested. The suffix "-1" becomes 9-9, the last of 10 bytes.
  const char* want[][2] = {{"bytes 0-1/10", "01"}, {"bytes 4-5/10", "45"}, {"bytes 9-9/10", "9"}};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].range, want[i][0]);
    EXPECT_EQ(parts[i].type, "text/css; charset=utf-8");
    EXPECT_EQ(parts[i].data, want[i][1]);
  }

  // HEAD must announce the length of the full multipart body without sending it. The sizes can be
  // compared across two requests because the boundary has a fixed length, even if its characters
  // differ.
  auto head = Do("HEAD", "/static/digits.css", {{"Range", "bytes=0-1, 4-5,-1"}});
  EXPECT_EQ(head.Status(), 206);
  EXPECT_EQ(head.HeaderView().Get("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(head.Body(), "");
}

INSTANTIATE_TEST_SUITE_P(BothWays, FileServerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           // The returned text becomes part of the test name, where googletest
                           // accepts only letters, digits and underscores.
                           return i.param ? "FileServerAt" : "StripPrefix";
                         });

}  // namespace
