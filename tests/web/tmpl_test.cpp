#include "web/tmpl.hpp"

#include <gtest/gtest.h>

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
  dir.Write("p.html", "<p>{{#x}}</p>");
  EXPECT_TRUE(web::RenderTemplateFile(path, out));
}

}  // namespace
