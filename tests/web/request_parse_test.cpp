/*
 * Feeds request bytes straight to the parser, with no socket, and checks both the request it fills
 * in and the outcome it returns. An outcome is read as one of three states: complete, refused with
 * a ready-made reply in raw_error, or neither, which means more bytes are awaited. Tables cover
 * plain refusals and acceptances first. The later tests sweep sizes across a limit and cut
 * accepted requests short, since a prefix of an acceptable request must wait and not be refused.
 * Each parse gets a fresh Request, so nothing carries over between cases.
 */
#include "web/request_parse.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using web::server_internal::ParseOutcome;
using web::server_internal::ParseRequest;

// Starts with the CRLF that ends the status line and finishes with the blank line before the body.
// There is no Content-Length: the close marks the end of the body.
const std::string kHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// The status line is passed without its CRLF, which kHeaders supplies. Body and status line are
// separate arguments because they can differ: the 501 reply says "Unsupported transfer encoding"
// in its body.
std::string Reply(const std::string& status_line, const std::string& body) {
  return status_line + kHeaders + body;
}

// Small limits, so that the oversize cases stay small.
web::ServerOptions SmallLimits() {
  web::ServerOptions o;
  // The X-Big case sends 256 value bytes, so its header passes this limit whatever the name and
  // the other lines add.
  o.max_header_bytes = 256;
  // One byte over is enough to be refused: a declared length of 17, or chunks of 8 and 9. The
  // chunked case stops after the second size line, so 8 + 9 = 17 must be refused before the 9
  // bytes arrive.
  o.max_body_bytes = 16;
  return o;
}

// Replies are compared byte for byte, so a change to the wording, header order or line ends of a
// raw error shows up here.
TEST(ParseRequest, RefusedRequestsGetTheServersRawReplies) {
  const std::string bad = Reply("HTTP/1.1 400 Bad Request", "400 Bad Request");
  const std::string too_large =
      Reply("HTTP/1.1 413 Request Entity Too Large", "413 Request Entity Too Large");
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {"GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", bad},
      {"GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", bad},
      {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", bad},
      {"NOT-HTTP\r\n\r\n", bad},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\nBad Header: v\r\nHost: h\r\n\r\n", bad},
      {"GET / HTTP/1.1\r\n\r\n", Reply("HTTP/1.1 400 Bad Request: missing required Host header",
                                       "400 Bad Request: missing required Host header")},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n",
       Reply("HTTP/1.1 400 Bad Request: too many Host headers",
             "400 Bad Request: too many Host headers")},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       Reply("HTTP/1.1 501 Not Implemented", "Unsupported transfer encoding")},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", bad},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n", too_large},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n9\r\n",
       too_large},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(256, 'a') + "\r\n\r\n",
       Reply("HTTP/1.1 431 Request Header Fields Too Large",
             "431 Request Header Fields Too Large")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    web::Request r;
    ParseOutcome o = ParseRequest(c.request, SmallLimits(), r);
    EXPECT_EQ(o.raw_error, c.reply);
    // A refusal is final: the request never counts as complete, and the connection must close,
    // because where the next request would begin is no longer known.
    EXPECT_FALSE(o.complete);
    EXPECT_TRUE(o.close);
  }
}

// No row here is refused with a raw reply. An unknown Expect is also reported through flags,
// expect_failed and close, with raw_error left empty.
TEST(ParseRequest, AcceptedAndUnfinishedRequests) {
  // Stands for a pipelined request. It is 31 bytes long and follows a first request of 28, so the
  // parser must report 28 of the 59 bytes as consumed.
  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    std::string request;
    // The rows give these flags in this order. expect_continue is set even when the body is
    // already there, as in the row that ends in "hi" and is complete.
    bool complete, close, head, expect_continue, expect_failed;
    std::size_t unread;  // bytes the request leaves for the next one; npos: not checked
  } cases[] = {
      // Keep-alive: the next request's bytes stay unread.
      {"GET /a HTTP/1.1\r\nHost: h\r\n\r\n" + next, true, false, false, false, false, next.size()},
      {"HEAD /a HTTP/1.1\r\nHost: h\r\nConnection: x, Close\r\n\r\n", true, true, true, false,
       false, 0},
      {"GET /a HTTP/1.0\r\n\r\n", true, true, false, false, false, 0},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, false, false, false, false, 0},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", true, false, false, false, false, 0},
      {"POST /a HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi", true,
       false, false, true, false, 0},
      // HTTP/1.0 gets no interim reply.
      {"POST /a HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi", true, true, false,
       false, false, 0},
      // Without a body to wait for, no interim reply either.
      {"GET /a HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n", true, false, false, false,
       false, 0},
      // Any other expectation: 417 before the body is read.
      {"POST /a HTTP/1.1\r\nHost: h\r\nExpect: magic\r\nContent-Length: 2\r\n\r\nhi", false, true,
       false, false, true, 2},
      // Unfinished: the header, then the body after the interim reply.
      {"GET /a HTTP/1.1\r\nHost: h\r\n", false, false, false, false, false, std::string::npos},
      {"POST /a HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhi", false,
       false, false, true, false, std::string::npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    web::Request r;
    ParseOutcome o = ParseRequest(c.request, web::ServerOptions{}, r);
    EXPECT_EQ(o.raw_error, "");
    EXPECT_EQ(o.complete, c.complete);
    EXPECT_EQ(o.close, c.close);
    EXPECT_EQ(o.head, c.head);
    EXPECT_EQ(o.expect_continue, c.expect_continue);
    EXPECT_EQ(o.expect_failed, c.expect_failed);
    // Unfinished rows leave consumed unchecked. In the "magic" row the 2 bytes of "hi" stay
    // unread, which shows that parsing stopped at the end of the head.
    if (c.unread != std::string::npos) {
      EXPECT_EQ(o.consumed, c.request.size() - c.unread);
    }
  }
}

// One request that uses many forms at once. The host in the absolute target wins over the Host
// header, which is not kept among the headers. The path is decoded while raw_path stays as sent,
// blanks around a header value are trimmed, and the chunks of 3 and 2 bytes join to "abcde"
// without the extension or the trailer.
TEST(ParseRequest, FillsTheRequest) {
  web::Request r;
  ParseOutcome o = ParseRequest(
      "POST http://abs.example/p%20q?x=1 HTTP/1.1\r\nHost: other\r\nx-one:  a \r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n",
      web::ServerOptions{}, r);
  ASSERT_TRUE(o.complete);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/p q");
  EXPECT_EQ(r.raw_path, "/p%20q");
  EXPECT_EQ(r.raw_query, "x=1");
  EXPECT_EQ(r.host, "abs.example");
  EXPECT_EQ(r.version, 11);
  EXPECT_EQ(r.headers.Get("X-One"), "a");
  EXPECT_FALSE(r.headers.Has("X-Trailer"));
  EXPECT_FALSE(r.headers.Has("Host"));
  EXPECT_EQ(r.body, "abcde");
}

// Requests that try to make the server hold more than its limits allow,
// each refused as soon as the bytes show it, whole or still arriving.
TEST(ParseRequest, HostileInputsAreRefusedAsTheyArrive) {
  const std::string bad = Reply("HTTP/1.1 400 Bad Request", "400 Bad Request");
  const std::string too_large =
      Reply("HTTP/1.1 413 Request Entity Too Large", "413 Request Entity Too Large");
  const std::string head_too_large =
      Reply("HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
  const std::string chunked = "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string ext_ok = std::string(web::server_internal::kMaxChunkLine - 16, 'e');
  const std::string ext_long = std::string(web::server_internal::kMaxChunkLine + 8, 'e');
  const std::string exact = std::string(web::server_internal::kMaxChunkLine - 2, 'e');
  web::ServerOptions opts;
  opts.max_header_bytes = 1024;
  opts.max_body_bytes = 64;
  // Well above the head and body limits together (1024 + 64 = 1088), so the refusals in this table
  // come from the narrower limits.
  opts.max_inflight_bytes = 8192;
  struct Case {
    const char* name;
    std::string request;
    std::string reply;  // "" : accepted or still waiting
    bool complete;
  } cases[] = {
      {"long extension, line unfinished", chunked + "1;x=" + ext_long, bad, false},
      {"long extension, line whole", chunked + "1;x=" + ext_long + "\r\na\r\n0\r\n\r\n", bad,
       false},
      {"long extension on the last chunk", chunked + "0;x=" + ext_long + "\r\n\r\n", bad, false},
      {"extension within the limit", chunked + "1;x=" + ext_ok + "\r\na\r\n0\r\n\r\n", "", true},
      {"an unfinished line within the limit waits", chunked + "1;x=" + ext_ok, "", false},
      // The limit holds for the whole line, whether it arrives whole or cut.
      {"a line of exactly the limit", chunked + "1;" + exact + "\r\na\r\n0\r\n\r\n", "", true},
      {"a line of exactly the limit, cut", chunked + "1;" + exact + "\r", "", false},
      {"a line of leading zeros",
       chunked + std::string(web::server_internal::kMaxChunkLine, '0') + "1\r\na\r\n0\r\n\r\n", bad,
       false},
      {"a later chunk's line", chunked + "1\r\na\r\n2;" + ext_long, bad, false},
      {"trailers past the head's budget, unfinished",
       chunked + "0\r\nX-T: " + std::string(1024, 't'), head_too_large, false},
      {"trailers past the head's budget, whole",
       chunked + "0\r\nX-T: " + std::string(1024, 't') + "\r\n\r\n", head_too_large, false},
      {"trailers within the budget", chunked + "0\r\nX-T: " + std::string(100, 't') + "\r\n\r\n",
       "", true},
      // Many small chunks add up to the body limit.
      {"chunks past the body limit",
       chunked +
           [] {
             std::string s;
             // 65 chunks of one byte against a limit of 64: no chunk is large, only their sum is.
             for (int i = 0; i < 65; ++i) s += "1\r\nx\r\n";
             return s + "0\r\n\r\n";
           }(),
       too_large, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::Request r;
    ParseOutcome out = ParseRequest(c.request, opts, r);
    EXPECT_EQ(out.raw_error, c.reply);
    // An empty reply alone does not tell an accepted request from a waiting one; complete does.
    EXPECT_EQ(out.complete, c.complete);
  }
}

// A chunked request whose head fills the budget to the last bytes: cut
// before its final LF, it waits wherever the whole request is accepted.
TEST(ParseRequest, AHeadAtTheBudgetWaitsForItsLastByte) {
  web::ServerOptions opts;
  opts.max_header_bytes = 512;
  const std::string start = "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nX-Pad: ";
  int accepted = 0;
  // The head, blank line included, grows from 466 to 585 bytes, across the limit of 512. Sweeping
  // saves the test from fixing which bytes the parser counts.
  for (std::size_t pad = 400; pad < 520; ++pad) {
    SCOPED_TRACE(pad);
    const std::string whole = start + std::string(pad, 'p') + "\r\n\r\n0\r\n\r\n";
    web::Request r;
    if (!ParseRequest(whole, opts, r).complete) continue;
    ++accepted;
    // The request ends in "0\r\n\r\n", so the cuts leave "0\r\n\r", "0\r\n" and "0\r".
    for (std::size_t cut : {whole.size() - 1, whole.size() - 2, whole.size() - 3}) {
      web::Request part;
      ParseOutcome o = ParseRequest(std::string_view(whole).substr(0, cut), opts, part);
      EXPECT_FALSE(o.complete);
      EXPECT_EQ(o.raw_error, "") << "cut at " << cut;
    }
  }
  // Without this the test would pass with nothing checked if each size were refused.
  EXPECT_GT(accepted, 0);
}

// Trailers weighed as they are sent: blanks around a value and folded
// lines count the same whether the request arrives whole or cut, so a cut
// request is never refused where the whole one is accepted.
TEST(ParseRequest, TrailersAtTheBudgetAreJudgedAliveAndWhole) {
  web::ServerOptions opts;
  opts.max_header_bytes = 256;
  const std::string head = "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string body = "1\r\na\r\n0\r\n";
  const std::string head_too_large =
      Reply("HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
  for (const char* shape : {"blanks", "fold"}) {
    int accepted = 0, refused = 0;
    // The trailer line, CRLF included, is pad + 8 bytes as blanks and pad + 11 as a fold, so both
    // shapes cross 256 within the sweep. The blanks shape has a value of just "v" once trimmed, so
    // counting trimmed values would never refuse it.
    for (std::size_t pad = 100; pad < 260; ++pad) {
      SCOPED_TRACE(std::string(shape) + " " + std::to_string(pad));
      const std::string trailer = std::string(shape) == "blanks"
                                      ? "X-T:" + std::string(pad, '\t') + "v\t\r\n"
                                      : "X-T: v\r\n " + std::string(pad, 'f') + "\r\n";
      const std::string whole = head + body + trailer + "\r\n";
      web::Request r;
      ParseOutcome o = ParseRequest(whole, opts, r);
      if (!o.complete) {
        EXPECT_EQ(o.raw_error, head_too_large);
        ++refused;
        continue;
      }
      ++accepted;
      // Tries each cut from the end of the head to one byte short of the whole. With blanks and a
      // pad of 100 the request is 176 bytes, giving cuts 57 to 175.
      for (std::size_t cut = head.size(); cut < whole.size(); ++cut) {
        web::Request part;
        ParseOutcome c = ParseRequest(std::string_view(whole).substr(0, cut), opts, part);
        EXPECT_FALSE(c.complete) << "cut at " << cut;
        EXPECT_EQ(c.raw_error, "") << "cut at " << cut;
      }
    }
    EXPECT_GT(accepted, 0);
    // Both outcomes must occur, or the sweep did not reach the limit from both sides.
    EXPECT_GT(refused, 0);
  }
}

TEST(ParseRequest, InFlightBudget) {
  web::ServerOptions opts;
  opts.max_inflight_bytes = 8192;
  const std::string head = "POST /a HTTP/1.1\r\nHost: h\r\n";
  // Chunk sizes are hexadecimal: 1000 is 4096 bytes, so two chunks carry 8192, the budget itself,
  // and the head and size lines bring the request to 8263. The 8000 case stays under even with its
  // 51 bytes of head.
  struct Case {
    const char* name;
    std::string request;
    bool refused;
  } cases[] = {
      // A declared length is counted before any of it arrives.
      {"declared past the budget", head + "Content-Length: 9000\r\n\r\n", true},
      {"declared within it", head + "Content-Length: 8000\r\n\r\n", false},
      {"chunks growing past it",
       head + "Transfer-Encoding: chunked\r\n\r\n1000\r\n" + std::string(4096, 'x') +
           "\r\n1000\r\n" + std::string(4096, 'x'),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::Request r;
    ParseOutcome out = ParseRequest(c.request, opts, r);
    EXPECT_EQ(out.raw_error, c.refused ? web::server_internal::RawOverBudget() : "");
    // The request declared within the budget has no body yet, so it is left waiting with the
    // connection open.
    EXPECT_EQ(out.close, c.refused);
  }
  // The leading CRLF in the search makes sure Retry-After starts a line of its own.
  EXPECT_NE(web::server_internal::RawOverBudget().find("\r\nRetry-After: "), std::string::npos);
}

}  // namespace
