// The raw post tool, reached through the console's route table with a
// posted form, against the loopback recorder; console lines are taken from
// standard output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "support/console_routes.hpp"
#include "support/recorder.hpp"

namespace {

using testsupport::RecordedRequest;
using testsupport::Recorder;
using testsupport::Reply;
using Form = std::vector<std::pair<std::string, std::string>>;

std::string Escape(const std::string& s) { return base::PercentEscape(s); }

// Both names and values are escaped, so a value such as "a+b%2F&c= {}" can't be mistaken for a
// separator or a second field. Pairs keep their order and repeated names stay, which the "first
// value wins" case depends on. An empty form gives an empty string.
std::string Encode(const Form& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out.push_back('&');
    out += Escape(k) + "=" + Escape(v);
  }
  return out;
}

// What the handler wrote to standard output while f ran.
std::string CaptureStdout(const std::function<void()>& f) {
  // Text buffered before the call has to reach the real output now; left in the buffer, it would
  // be flushed into the temporary file and counted as the handler's.
  std::fflush(stdout);
  int saved = ::dup(1);
  std::FILE* tmp = std::tmpfile();
  ::dup2(::fileno(tmp), 1);
  // The swap is made on descriptor 1 itself, so it also catches output that bypasses stdio and
  // writes straight to the descriptor.
  f();
  // Flushed while descriptor 1 still leads to the temporary file. After the next dup2 the buffered
  // lines would go to the real output and be lost from the capture.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::string out;
  // The duplicated descriptor shares its file offset with tmp, so after f the position is behind
  // the last byte written; reading without a rewind would find nothing.
  std::rewind(tmp);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

// The handler is called directly, without a socket in front of it; just the request it sends out
// crosses the loopback to rec. GoogleTest builds a new fixture for each test, so replies and
// recorded requests don't carry over between tests, though they do between the cases looped over
// inside one.
class PostRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rec.Start()); }

  // Runs the handler on a urlencoded POST of form; fills w and console.
  void Submit(const Form& form) {
    web::Request r;
    r.method = "POST";
    // No server parses a request line here, so all three forms of the path are filled in by hand.
    r.target = r.path = r.raw_path = "/post";
    r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
    r.body = Encode(form);
    // A new writer for each call, so that a test submitting several forms sees the status, headers
    // and body of the latest one alone.
    w = web::ResponseWriter();
    console = CaptureStdout([&] { console_(w, r); });
  }

  // A complete, valid form. Failures changes entries by position (0 is url, 3 is requestId), so
  // the order here must stay as it is.
  Form Full(const std::string& data = "QUJDREVGRw==") const {
    return {
        {"url", rec.Url("/onlinePay/order")}, {"content-Type", "application/vnd.tarvik-v3.0+json"},
        {"merchantId", "890000593"},          {"requestId", "R-20240101-1"},
        {"encryptKey", "a2V5+/=="},           {"data", data}};
  }

  Recorder rec;
  web::ResponseWriter w;
  std::string console;

 private:
  web::Handler console_ = testsupport::DefaultConsoleRoutes();
};

TEST_F(PostRequestTest, PostsTheEnvelopeAndShowsTheAnswer) {
  rec.SetReply(Reply::Text(200, "{\"data\":\"xyz\"}"));
  Submit(Full());
  auto reqs = rec.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& got = reqs[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/onlinePay/order");
  // The four headers of the envelope, in this order and spelling.
  std::vector<std::pair<std::string, std::string>> mine;
  // Headers the client adds by itself, such as Content-Length, are passed over, while the order of
  // arrival is kept, so the comparison below checks order as well as values.
  for (const auto& h : got.headers) {
    if (h.first == "Content-Type" || h.first == "Encryptkey" || h.first == "Merchantid" ||
        h.first == "Requestid") {
      mine.push_back(h);
    }
  }
  EXPECT_EQ(mine, (std::vector<std::pair<std::string, std::string>>{
                      {"Content-Type", "application/vnd.tarvik-v3.0+json"},
                      {"Encryptkey", "a2V5+/=="},
                      {"Merchantid", "890000593"},
                      {"Requestid", "R-20240101-1"}}));
  EXPECT_EQ(got.body, "QUJDREVGRw==");
  // The Base64 text goes out as given, without being decoded: "QUJDREVGRw==" is 12 characters
  // long.
  EXPECT_EQ(*got.Find("Content-Length"), "12");

  EXPECT_EQ(console, "请求响应状态： 200\n");
  // This is the console's own status. The status of the answer shows up on the console line, so a
  // 500 or 404 from the far side still gives a 200 here.
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "请求响应内容：{\"data\":\"xyz\"}");
  EXPECT_EQ(w.HeaderView().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.HeaderView().Get("X-Content-Type-Options"), "nosniff");
}

TEST_F(PostRequestTest, AnswerShownExactly) {
  struct Case {
    const char* name;
    Reply reply;
    std::string console;
    std::string browser;
  };
  // The reply headers include a key that must appear neither on the console nor in the page; the
  // exact comparisons below would fail if it did.
  Reply with_key = Reply::Text(200, "body");
  with_key.headers = {{"Encryptkey", "SECRETKEY"}, {"X-Other", "v"}};
  const std::vector<Case> cases = {
      {"format characters", Reply::Text(200, "100% {\"a\":\"%s\"} {{.}} %d"),
       "请求响应状态： 200\n", "请求响应内容：100% {\"a\":\"%s\"} {{.}} %d"},
      {"error status", Reply::Text(500, "{\"errorMsg\":\"boom\"}"), "请求响应状态： 500\n",
       "请求响应内容：{\"errorMsg\":\"boom\"}"},
      {"not found, empty", Reply::Text(404, ""), "请求响应状态： 404\n", "请求响应内容："},
      {"markup", Reply::Text(200, "<html><script>alert(1)</script>"), "请求响应状态： 200\n",
       "请求响应内容：<html><script>alert(1)</script>"},
      {"answer headers not shown", with_key, "请求响应状态： 200\n", "请求响应内容：body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.SetReply(c.reply);
    Submit(Full());
    EXPECT_EQ(console, c.console);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), c.browser);
    EXPECT_EQ(w.HeaderView().Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(PostRequestTest, FormValuesTravelUnchanged) {
  struct Case {
    const char* name;
    Form form;  // url is added
    // Just the headers listed are checked, so a case can name the ones it is about.
    std::map<std::string, std::string> headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"absent fields are \"error\"",
       {},
       {{"Content-Type", "error"},
        {"Encryptkey", "error"},
        {"Merchantid", "error"},
        {"Requestid", "error"}},
       "error"},
      {"empty fields stay empty",
       {{"content-Type", ""},
        {"merchantId", ""},
        {"requestId", ""},
        {"encryptKey", ""},
        {"data", ""}},
       {{"Content-Type", ""},
        {"Encryptkey", ""},
        {"Merchantid", ""},
        {"Requestid", ""},
        {"Content-Length", "0"}},
       ""},
      {"first value wins, bytes kept",
       {{"data", "a+b%2F&c= {}"}, {"data", "second"}, {"merchantId", "  8 9 "}},
       {{"Merchantid", "8 9"}},
       "a+b%2F&c= {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The url comes first and the case's own fields follow, so the "absent fields" case posts a
    // form with nothing but a url.
    Form form = {{"url", rec.Url("/raw")}};
    form.insert(form.end(), c.form.begin(), c.form.end());
    // The recorder keeps requests from earlier cases, so the check is that exactly one was added,
    // and back() is the one belonging to this case.
    std::size_t before = rec.Requests().size();
    Submit(form);
    auto reqs = rec.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    for (const auto& [name, value] : c.headers) {
      const std::string* v = reqs.back().Find(name);
      // An empty form value must still produce a header with an empty value; a header left out
      // would give a null pointer here.
      ASSERT_NE(v, nullptr) << name;
      EXPECT_EQ(*v, value) << name;
    }
    EXPECT_EQ(reqs.back().body, c.body);
    EXPECT_EQ(console, "请求响应状态： 200\n");
  }
}

TEST_F(PostRequestTest, Failures) {
  struct Case {
    const char* name;
    Form form;
    std::string tag;      // console tag of the first line
    std::string message;  // exact when not empty
    bool reaches_server;
  };
  Form crlf = Full();
  // A line break inside requestId would start a header of its own if it were written out as it
  // stands, so the request must be refused before sending.
  crlf[3].second = "1\r\nX-Injected: yes";
  Form space = Full();
  space[0].second = rec.Url("/a b");
  Form no_url = Full();
  // With the field gone, the url takes the same "error" default as other absent fields. It has no
  // scheme, hence the quoted "error" and the empty scheme in the expected message.
  no_url.erase(no_url.begin());
  const std::vector<Case> cases = {
      {"no url", no_url, "resperr:", "Post \"error\": unsupported protocol scheme \"\"", false},
      {"header injection", crlf, "reqerr:", "", false},
      {"space in url", space, "reqerr:", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Submit(c.form);
    ASSERT_EQ(console.rfind(c.tag + " Post \"", 0), 0u) << console;
    ASSERT_EQ(console.back(), '\n');
    // Cuts off the tag, the space after it and the final newline. For "reqerr:" (7 characters) and
    // a console text of 50, this takes 41 characters from position 8.
    std::string msg = console.substr(c.tag.size() + 1, console.size() - c.tag.size() - 2);
    EXPECT_EQ(msg.find('\n'), std::string::npos);  // one console line
    if (!c.message.empty()) {
      EXPECT_EQ(msg, c.message);
    }
    EXPECT_EQ(w.Body(), "请求失败：" + msg);
    EXPECT_EQ(w.HeaderView().Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // Checked once after the loop: none of the cases may have opened so much as a connection.
  EXPECT_EQ(rec.Connections(), 0u);
}

TEST_F(PostRequestTest, BodyCutShortShowsWhatArrived) {
  Reply cut = Reply::Text(502, "0123456789");
  cut.fault = Reply::Fault::kCloseMidBody;
  // Six of the ten body bytes are sent, so the page must show "012345". The error is reported on
  // the console, while the status already received is kept.
  cut.cut = 6;
  rec.SetReply(cut);
  Submit(Full());
  std::size_t nl = console.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(console.rfind("berr: Post \"" + rec.Url("/onlinePay/order") + "\": ", 0), 0u)
      << console;
  // Comparing the whole remainder shows that the status line follows the error line and that
  // nothing comes after it.
  EXPECT_EQ(console.substr(nl + 1), "请求响应状态： 502\n");
  EXPECT_EQ(w.Body(), "请求响应内容：012345");
}

// An answer past the client's cap keeps nothing to show: the console says
// why and so does the reply, instead of an empty label.
TEST_F(PostRequestTest, AnswerOverTheCapIsAFailure) {
  // One byte more than 16 MiB (16,777,217 bytes), the smallest answer that is over the cap. Unlike
  // a body cut short, none of it is shown.
  rec.SetReply(Reply::Text(200, std::string((16u << 20) + 1, 'x')));
  Submit(Full());
  const std::string why = "Post \"" + rec.Url("/onlinePay/order") + "\": answer larger than 16 MiB";
  EXPECT_EQ(console, "berr: " + why + "\n请求响应状态： 200\n");
  EXPECT_EQ(w.Body(), "请求失败：" + why);
}

}  // namespace
