#include "web/tmpl.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/paths.hpp"

namespace {

TEST(Tmpl, RendersWithNoData) {
  testsupport::TempDir dir;
  std::string path = dir.Write(
      "p.html", "<!DOCTYPE html>\n<p>a{{missing}}b{{#list}}x{{/list}}c{{^none}}d{{/none}}</p>\n");
  std::string out;
  base::Error err = web::RenderTemplateFile(path, out);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out, "<!DOCTYPE html>\n<p>abcd</p>\n");
}

TEST(Tmpl, MissingFile) {
  testsupport::TempDir dir;
  std::string path = dir.Join("nope.html");
  std::string out = "stale";
  base::Error err = web::RenderTemplateFile(path, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + path + ": no such file or directory");
  EXPECT_EQ(out, "");
}

TEST(Tmpl, DirectoryIsNotATemplate) {
  testsupport::TempDir dir;
  std::string out;
  base::Error err = web::RenderTemplateFile(dir.path(), out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "read " + dir.path() + ": is a directory");
}

TEST(Tmpl, MalformedTemplateGivesEngineMessage) {
  testsupport::TempDir dir;
  for (const char* text :
       {"<p>{{#open}}never closed</p>", "<p>{{/close}}</p>", "<p>{{unclosed</p>"}) {
    std::string path = dir.Write("bad.html", text);
    std::string out;
    base::Error err = web::RenderTemplateFile(path, out);
    ASSERT_TRUE(err) << text;
    EXPECT_NE(err.Message().find(path), std::string::npos) << err.Message();
    EXPECT_GT(err.Message().size(), path.size() + 4) << err.Message();
    EXPECT_EQ(out, "") << text;
  }
}

TEST(Tmpl, ChangedFileShowsOnNextCall) {
  testsupport::TempDir dir;
  std::string path = dir.Write("p.html", "<p>one</p>");
  std::string out;
  ASSERT_FALSE(web::RenderTemplateFile(path, out));
  EXPECT_EQ(out, "<p>one</p>");
  dir.Write("p.html", "<p>two</p>");
  ASSERT_FALSE(web::RenderTemplateFile(path, out));
  EXPECT_EQ(out, "<p>two</p>");
  // Replaced by a rename, then removed: the path is what counts, not the
  // descriptor of the file it named before.
  dir.Write("q.html", "<p>three, longer</p>");
  std::filesystem::rename(dir.Join("q.html"), path);
  ASSERT_FALSE(web::RenderTemplateFile(path, out));
  EXPECT_EQ(out, "<p>three, longer</p>");
  std::filesystem::remove(path);
  EXPECT_EQ(web::RenderTemplateFile(path, out).Message(),
            "open " + path + ": no such file or directory");
  dir.Write("p.html", "<p>{{#x}}</p>");
  EXPECT_TRUE(web::RenderTemplateFile(path, out));
}

// Partials are named relative to the page's folder and read on every call.
TEST(Tmpl, PartialsFromDiskOnEveryCall) {
  testsupport::TempDir dir;
  // The partial's own names are relative to the page's folder too.
  dir.Write("parts/head.html", "<h>{{> ../parts/inner.html}}</h>");
  dir.Write("parts/inner.html", "in");
  std::string page =
      dir.Write("pages/p.html", "<!DOCTYPE html>{{> ../parts/head.html}}|{{>../parts/head.html}}");
  std::string out;
  ASSERT_FALSE(web::RenderTemplateFile(page, out));
  EXPECT_EQ(out, "<!DOCTYPE html><h>in</h>|<h>in</h>");
  dir.Write("parts/inner.html", "changed");
  ASSERT_FALSE(web::RenderTemplateFile(page, out));
  EXPECT_EQ(out, "<!DOCTYPE html><h>changed</h>|<h>changed</h>");
}

// What a page's scan found is kept with the bytes it was found in: every
// change of a page or a partial, in place with the same size (so the same
// inode, length and perhaps time stamps), renamed over, removed or turned
// into a template with values, shows on the next call.
TEST(Tmpl, EveryChangeShowsThroughTheKeptScan) {
  struct Step {
    const char* file;  // written (or removed, with text nullptr) before the call
    const char* text;
    const char* rename;  // when set: written here, then renamed over file
    std::string want;    // the page, or the start of the error
    bool error = false;
  };
  testsupport::TempDir dir;
  dir.Write("parts/a.html", "A");
  dir.Write("parts/b.html", "B");
  dir.Write("parts/c.html", "<{{> ../parts/a.html}}>");
  const std::string page = dir.Write("pages/p.html", "[{{> ../parts/a.html}}]");
  const std::string b = dir.Join("parts/b.html");
  const Step steps[] = {
      {nullptr, nullptr, nullptr, "[A]"},
      // The same length: another partial, then text alone, then a value.
      {"pages/p.html", "[{{> ../parts/b.html}}]", nullptr, "[B]"},
      {"pages/p.html", "[ no tags at all here ]", nullptr, "[ no tags at all here ]"},
      {"pages/p.html", "[{{> ../parts/c.html}}]", nullptr, "[<A>]"},
      {"parts/c.html", "<{{> ../parts/b.html}}>", nullptr, "[<B>]"},
      {"parts/b.html", "{{v}}", nullptr, "[<&lt;v&gt;>]"},
      {"parts/b.html", "b", "parts/new.html", "[<b>]"},
      {"parts/b.html", nullptr, nullptr, "open " + b + ": no such file or directory", true},
      {"parts/b.html", "back", nullptr, "[<back>]"},
      {"parts/c.html", "<{{> ../parts/c.html}}>", nullptr,
       "template: " + dir.Join("parts/c.html") + ": a partial includes itself", true},
      {"parts/c.html", "<{{> ../parts/a.html}}>", nullptr, "[<A>]"},
  };
  web::TemplateData data("v", "<v>");
  for (const Step& s : steps) {
    SCOPED_TRACE(s.want);
    if (s.file && !s.text) {
      std::filesystem::remove(dir.Join(s.file));
    } else if (s.file && s.rename) {
      dir.Write(s.rename, s.text);
      std::filesystem::rename(dir.Join(s.rename), dir.Join(s.file));
    } else if (s.file) {
      dir.Write(s.file, s.text);
    }
    for (int call = 0; call < 2; ++call) {
      std::string out = "stale";
      base::Error err = web::RenderTemplateFile(page, data, out);
      if (s.error) {
        ASSERT_TRUE(err) << out;
        EXPECT_EQ(err.Message().rfind(s.want, 0), 0u) << err.Message();
        EXPECT_EQ(out, "");
      } else {
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(out, s.want);
      }
    }
  }
}

// One shared part in two folders: the names in it are relative to the folder
// of the page being rendered, whichever page came before.
TEST(Tmpl, SharedPartNamesFollowThePage) {
  testsupport::TempDir dir;
  dir.Write("head.html", "<{{> inner.html}}>");
  dir.Write("a/inner.html", "a");
  dir.Write("b/inner.html", "b");
  dir.Write("a/head.html", "{{> ../head.html}}");
  dir.Write("b/head.html", "{{> ../head.html}}");
  std::string a = dir.Write("a/p.html", "{{> head.html}}");
  std::string b = dir.Write("b/p.html", "{{> head.html}}");
  for (int round = 0; round < 2; ++round) {
    for (const auto& [page, want] : {std::pair{a, "<a>"}, std::pair{b, "<b>"}}) {
      std::string out;
      ASSERT_FALSE(web::RenderTemplateFile(page, out));
      EXPECT_EQ(out, want) << page;
    }
  }
}

// More partials than a thread keeps scans of, in one page and over pages.
TEST(Tmpl, ManyPartialsRenderWhole) {
  testsupport::TempDir dir;
  std::string text, want;
  for (int i = 0; i < 80; ++i) {
    std::string name = "part" + std::to_string(i) + ".html";
    dir.Write(name, std::to_string(i));
    text += "{{> " + name + "}},";
    want += std::to_string(i) + ",";
  }
  std::string page = dir.Write("p.html", text);
  for (int call = 0; call < 2; ++call) {
    std::string out;
    ASSERT_FALSE(web::RenderTemplateFile(page, out));
    EXPECT_EQ(out, want);
  }
  dir.Write("part79.html", "last");
  std::string out;
  ASSERT_FALSE(web::RenderTemplateFile(page, out));
  EXPECT_EQ(out.substr(out.size() - 5), "last,");
}

TEST(Tmpl, BrokenPartialsAreErrorsOfThePage) {
  struct Case {
    const char* head;     // parts/head.html, nullptr: missing
    std::string message;  // the error begins with it
  };
  testsupport::TempDir dir;
  const std::string head = dir.Join("parts/head.html");
  const Case cases[] = {
      {nullptr, "open " + head + ": no such file or directory"},
      {"{{#open}}", "template: " + head + ": "},
      {"{{> ../parts/head.html}}", "template: " + head + ": a partial includes itself"},
  };
  std::string page = dir.Write("pages/p.html", "<p>{{> ../parts/head.html}}</p>");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::filesystem::remove(head);
    if (c.head) dir.Write("parts/head.html", c.head);
    std::string out = "stale";
    base::Error err = web::RenderTemplateFile(page, out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.message, 0), 0u) << err.Message();
    EXPECT_EQ(out, "");
  }
}

TEST(Tmpl, DataIsEscapedByTheEngine) {
  testsupport::TempDir dir;
  dir.Write("row.html", "<td>{{v}}</td>");
  std::string path = dir.Write(
      "p.html", "{{#rows}}{{> row.html}}{{/rows}}{{^rows}}none{{/rows}}<a title=\"{{t}}\">");
  web::TemplateData data;
  web::TemplateList rows;
  rows.push_back(web::TemplateData("v", "<b>&'\""));
  rows.push_back(web::TemplateData("v", "plain"));
  data.set("rows", rows);
  data.set("t", "\"><script>");
  std::string out;
  ASSERT_FALSE(web::RenderTemplateFile(path, data, out));
  EXPECT_EQ(out,
            "<td>&lt;b&gt;&amp;&#39;&#34;</td><td>plain</td><a title=\"&#34;&gt;&lt;script&gt;\">");
  data.set("rows", web::TemplateList());
  ASSERT_FALSE(web::RenderTemplateFile(path, data, out));
  EXPECT_EQ(out.rfind("none", 0), 0u) << out;
  // A page of partial tags alone still fills the values its partials ask for.
  std::string outer = dir.Write("outer.html", "[{{> row.html}}]");
  data.set("v", "<i>");
  ASSERT_FALSE(web::RenderTemplateFile(outer, data, out));
  EXPECT_EQ(out, "[<td>&lt;i&gt;</td>]");
}

}  // namespace
