// The console with its journal: each trace field lands in its entry, every
// kind of request leaves one entry named by the reply's X-Journal-Entry, a
// failed check keeps the text that was verified, the file holds no card
// number while masking is on, and the built console finds its entries again
// after a restart.
#include "journal/journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "gomod/App.hpp"
#include "gomod/exchange.hpp"
#include "gomod/journal_hook.hpp"
#include "support/console_routes.hpp"
#include "support/fakegateway.hpp"
#include "support/program.hpp"
#include "utils/json.hpp"

// Checks that what the console does with a request can be read back from its journal, at three
// levels. The first test converts a hand-filled trace to an entry in memory. The JournalApi tests
// run a console inside the test process, send it raw HTTP, take the entry's id from the reply
// header and read the entry back as JSON. The JournalProgram tests start the built program twice
// on one journal file, so what the second run finds must have come from that file. The bench's
// gateway is shared, so a test sets the gateway's answer before it sends a request that depends on
// it.
extern char** environ;

namespace {

namespace ts = testsupport;
namespace json = utils::json;
using gomod::ExchangeTrace;
using namespace std::chrono_literals;

ts::ConsoleBench& Bench() { return ts::ConsoleBench::Get(testsupport::DefaultConsoleRoutes); }

// Plain digits, so the number looks the same in the URL-encoded form and in the raw bytes of the
// journal file, where the masking test searches for it.
constexpr const char* kCard = "6222021234567890123";
const std::string kBindForm =
    std::string("merchantId=M100&merchantUserId=U7&phoneNumber=13900221234&") +
    "bankCardNumber=" + kCard + "&name=Ann&idCardNum=110101199001011234&" +
    "validTerm=1230&bankCardCvv=123";
// The signing text of this answer is its values in key order, each followed by "#": bindCardId,
// bindStatus, merchantId, status give "BC1#BOUND#M100#SUCCESS#". A change here must be carried
// over to the failed-check test, which compares that string.
constexpr const char* kBound =
    R"({"merchantId":"M100","bindCardId":"BC1","bindStatus":"BOUND","status":"SUCCESS"})";
// QP_SOURCE_DIR must be defined by the build as a string literal. The path is taken from the
// source tree so that the pages are found whatever directory the test runs in.
const std::string kViewDir =
    std::string(QP_SOURCE_DIR) + "/src/velmora_onlinequickpay/view/journal";

TEST(JournalHook, WhatTheHandlersKeepLandsInTheEntry) {
  ExchangeTrace t;
  t.kind = ExchangeTrace::Kind::kNotification;
  t.entry.gateway_url = "https://g/x";
  t.form = {{"a", {"1", "2"}}, {"b", {"3"}}};
  t.entry.answer_status = 502;
  t.entry.answer_headers = {{"H", "v"}};
  t.entry.answer = R"({"requestId":"A1"})";
  // The entry's own fields pass as they are.
  t.entry.route = "/notify";
  t.entry.record_json = "{rec}";
  t.entry.steps = {{"unwrap", 1, ""}, {"verify", 2000, "verr: x"}};
  t.entry.reply = {404, "text/plain", "body"};

  const journal::Entry e = gomod::ToJournalEntry(ExchangeTrace(t));
  const struct {
    const char* field;
    std::string got, want;
  } cases[] = {
      {"kind", e.kind, "notification"},
      {"route", e.route, "/notify"},
      {"gateway_url", e.gateway_url, "https://g/x"},
      {"record_json", e.record_json, "{rec}"},
      {"answer_status", std::to_string(e.answer_status), "502"},
      {"answer", e.answer, t.entry.answer},
      {"reply.body", e.reply.body, "body"},
      // Only a raw post's body is read for ids: a notification's come from
      // the envelope's parse of it.
      {"request_id", e.request_id, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.field;
  // Repeated form keys stay, one pair each.
  EXPECT_EQ(e.form, (std::vector<journal::Pair>{{"a", "1"}, {"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(e.answer_headers, t.entry.answer_headers);
  ASSERT_EQ(e.steps.size(), 2u);
  EXPECT_EQ(e.steps[1].error, "verr: x");
  // The journal numbers and times the entry.
  EXPECT_EQ(e.id, 0);
  EXPECT_EQ(e.time_ms, 0);

  const struct {
    ExchangeTrace::Kind kind;
    const char* name;
  } kinds[] = {{ExchangeTrace::Kind::kExchange, "exchange"},
               {ExchangeTrace::Kind::kPost, "post"},
               {ExchangeTrace::Kind::kNotification, "notification"},
               {ExchangeTrace::Kind::kCallback, "callback"}};
  for (const auto& k : kinds) {
    t.kind = k.kind;
    const journal::Entry got = gomod::ToJournalEntry(ExchangeTrace(t));
    EXPECT_EQ(got.kind, k.name);
    EXPECT_EQ(got.request_id, k.kind == ExchangeTrace::Kind::kPost ? "A1" : "") << k.name;
  }
}

// Returns the first member with this key, or nullptr. The pointer leads into v, so v must outlive
// it; don't call this on a temporary.
const json::Value* Member(const json::Value& v, std::string_view key) {
  for (const auto& [k, m] : v.members)
    if (k == key) return &m;
  return nullptr;
}
// A missing member gives "<absent>", so a comparison with an empty string still tells the two
// apart. Anything that is not a string is formatted from its number field, so use this for strings
// and numbers only.
std::string Text(const json::Value& v, std::string_view key) {
  const json::Value* m = Member(v, key);
  if (m == nullptr) return "<absent>";
  return m->kind == json::Kind::String ? m->text : json::FormatNumber(m->number);
}

// A console of its own with a journal on a file, beside the bench's gateway.
class JournaledConsole {
 public:
  JournaledConsole(const std::string& path, bool mask, bool enabled = true,
                   journal::AccessRule access = {}) {
    journal::JournalOptions jo;
    jo.enabled = enabled;
    jo.path = path;
    jo.mask = mask;
    journal_ = journal::Journal::Open(jo, stderr);
    gomod::ExchangeOptions options;
    gomod::AttachJournal(options, journal_, {0, kViewDir, {}, std::move(access)});
    server_ = std::make_unique<ts::LoopbackServer>(testsupport::ConsoleRoutes(std::move(options)));
  }

  ts::RawResponse Send(const std::string& request) {
    return ts::RoundTrip(server_->Port(), request);
  }
  // An entry through the JSON API.
  json::Value Entry(const std::string& id) {
    // A failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
    // value. The caller then goes on with whatever was parsed. Parse returns something that tests
    // true on an error, hence EXPECT_FALSE.
    ts::RawResponse r = Send(ts::HttpRequest("GET", "/journal/api/entries/" + id));
    json::Value v;
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(json::Parse(r.body, v)) << r.body;
    return v;
  }
  // Tests call Flush through this before they read the list or the file itself, since entries are
  // queued and written later.
  journal::Journal& Journal() { return *journal_; }

 private:
  // Declared before server_, so it is destroyed after it: the server goes away while this
  // reference still holds the journal open.
  std::shared_ptr<journal::Journal> journal_;
  std::unique_ptr<ts::LoopbackServer> server_;
};

TEST(JournalApi, EveryKindLeavesOneEntryNamedByTheReply) {
  ts::ConsoleScope scope(Bench());
  ts::TempDir dir;
  JournaledConsole console(dir.path() + "/j.sqlite", true);
  Bench().Gateway().Answer(ts::GatewayReply::Signed(kBound));
  // The request number N1 is inside the sealed data, not readable in the posted body. Finding it
  // as request_id below shows that it was taken from the decrypted text.
  const ts::Envelope note = Bench().GatewayMessage(R"({"status":"SUCCESS","requestId":"N1"})");
  const struct {
    const char* kind;
    std::string request;
    const char* route;
    const char* check;
  } cases[] = {
      {"exchange", ts::HttpRequest("POST", "/bindCard", kBindForm, ts::kFormType), "/bindCard",
       "good"},
      {"post",
       ts::HttpRequest("POST", "/post", "url=" + Bench().Gateway().Origin() + "/x&data=abc",
                       ts::kFormType),
       "/post", "none"},
      {"notification",
       ts::HttpRequest("POST", "/notify", note.body, "application/json",
                       {{"encryptKey", note.encryptKey}}),
       "/notify", "good"},
      {"callback", ts::HttpRequest("GET", "/callback?merchantId=M1&requestId=R9"), "/callback",
       "none"},
  };
  std::string last;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ts::RawResponse r = console.Send(c.request);
    // This must not be empty before std::stoll sees it, as std::stoll throws on an empty string.
    const std::string id = r.Header("X-Journal-Entry");
    ASSERT_FALSE(id.empty()) << r.raw;
    // Compared as numbers, because as text "10" would sort before "9". The first id is compared
    // with 0, so numbering must start above it.
    EXPECT_GT(std::stoll(id), last.empty() ? 0 : std::stoll(last)) << "ids grow";
    last = id;
    // Read straight after the reply, without a Flush, so looking up one entry by id has to work
    // even while it is still queued.
    json::Value e = console.Entry(id);
    EXPECT_EQ(Text(e, "id"), id);
    EXPECT_EQ(Text(e, "kind"), c.kind);
    EXPECT_EQ(Text(e, "route"), c.route);
    EXPECT_EQ(Text(e, "check"), c.check);
    const json::Value* reply = Member(e, "reply");
    ASSERT_NE(reply, nullptr);
    // Compares with the status that came over the wire, whatever it was; this loop does not
    // require a 200.
    EXPECT_EQ(Text(*reply, "status"), std::to_string(r.status));
    if (std::string(c.kind) == "notification") {
      // The body is kept as it arrived, still sealed.
      EXPECT_EQ(Text(e, "notify_body"), note.body);
      EXPECT_EQ(Text(e, "request_id"), "N1");
    }
    if (std::string(c.kind) == "callback") {
      EXPECT_EQ(Text(e, "request_id"), "R9");
    }
  }
  // The list has them all, newest first.
  console.Journal().Flush();
  // The limit is above the four entries expected, so a surplus entry would show up in the count.
  ts::RawResponse list = console.Send(ts::HttpRequest("GET", "/journal/api/entries?limit=10"));
  json::Value v;
  ASSERT_FALSE(json::Parse(list.body, v)) << list.body;
  // The count also shows that the GET requests to the journal's own API, made in the loop above,
  // left no entries. ASSERT, because the first item is read next.
  ASSERT_EQ(v.items.size(), std::size(cases));
  EXPECT_EQ(Text(v.items[0], "id"), last);
  EXPECT_EQ(Text(v.items[0], "kind"), "callback");
}

TEST(JournalApi, AFailedCheckKeepsTheVerifiedText) {
  ts::ConsoleScope scope(Bench());
  ts::TempDir dir;
  JournaledConsole console(dir.path() + "/j.sqlite", true);
  Bench().Gateway().Answer(ts::GatewayReply::BadSignature(kBound));
  ts::RawResponse r = console.Send(ts::HttpRequest(
      "POST", "/bindCardQuery", "merchantId=M100&merchantUserId=U7&bindCardId=BC1", ts::kFormType));
  const std::string id = r.Header("X-Journal-Entry");
  ASSERT_FALSE(id.empty()) << r.raw;
  json::Value e = console.Entry(id);
  EXPECT_EQ(Text(e, "check"), "bad");
  const std::string verified = Text(e, "answer_signing_text");
  // The text is rebuilt from the answer although the signature did not match, so a maintainer can
  // compare it with what the gateway signed.
  EXPECT_EQ(verified, "BC1#BOUND#M100#SUCCESS#");
  EXPECT_EQ(Text(e, "error"), "crypto/rsa: verification error");
  // The entry's page shows the text that was verified.
  ts::RawResponse page = console.Send(ts::HttpRequest("GET", "/journal/" + id));
  EXPECT_EQ(page.status, 200);
  // A plain search works because the text has only letters, digits and "#", which HTML escaping
  // leaves alone.
  EXPECT_NE(page.body.find(verified), std::string::npos);
}

TEST(JournalApi, OffLeavesRepliesUnnamed) {
  ts::ConsoleScope scope(Bench());
  ts::TempDir dir;
  JournaledConsole console(dir.path() + "/j.sqlite", true, false);
  Bench().Gateway().Answer(ts::GatewayReply::Signed(kBound));
  ts::RawResponse r = console.Send(ts::HttpRequest("POST", "/bindCard", kBindForm, ts::kFormType));
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.HasHeader("X-Journal-Entry"));
  // With position 0, rfind can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.body.rfind("请求成功:SUCCESS\n", 0), 0u) << r.body;
  // The pages are there and say so.
  EXPECT_EQ(console.Send(ts::HttpRequest("GET", "/journal/")).status, 200);
  // The path was passed in the options all the same; with the journal off, no file may be created
  // there.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/j.sqlite"));
}

// A client that may not read the journal is not pointed at it either; the
// reply itself is the same for everyone.
TEST(JournalApi, TheEntryIdGoesOnlyToThoseWhoMayReadTheJournal) {
  ts::ConsoleScope scope(Bench());
  ts::TempDir dir;
  journal::AccessRule access;
  access.token_required = true;
  access.token = "team-token";
  JournaledConsole console(dir.path() + "/j.sqlite", true, true, access);
  std::string bodies[2];
  for (int with = 0; with < 2; ++with) {
    Bench().Gateway().Answer(ts::GatewayReply::Signed(kBound));
    std::vector<std::pair<std::string, std::string>> headers;
    if (with) headers.emplace_back("Authorization", "Bearer team-token");
    ts::RawResponse r =
        console.Send(ts::HttpRequest("POST", "/bindCard", kBindForm, ts::kFormType, headers));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.HasHeader("X-Journal-Entry"), with == 1);
    bodies[with] = r.body;
    ts::RawResponse page =
        console.Send(ts::HttpRequest("GET", "/journal/api/entries", "", "", headers));
    EXPECT_EQ(page.status, with ? 200 : 401) << page.body;
  }
  EXPECT_EQ(bodies[0], bodies[1]);
  console.Journal().Flush();
  std::vector<journal::Entry> all;
  ASSERT_FALSE(console.Journal().List({}, all));
  EXPECT_EQ(all.size(), 2u) << "both exchanges are journaled";
}

// A file that cannot be opened gives an empty string and no error. The caller relies on this for
// side files that may not exist.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(JournalApi, TheFileHoldsNoCardNumberWhileMasking) {
  ts::ConsoleScope scope(Bench());
  Bench().Gateway().Answer(ts::GatewayReply::Signed(kBound));
  // The second pass is the control: with masking off, the number must be found. Each pass has its
  // own directory, so the unmasked file cannot mix with the masked one.
  for (bool mask : {true, false}) {
    SCOPED_TRACE(mask ? "masking" : "masking off");
    ts::TempDir dir;
    const std::string path = dir.path() + "/j.sqlite";
    {
      JournaledConsole console(path, mask);
      ts::RawResponse r =
          console.Send(ts::HttpRequest("POST", "/bindCard", kBindForm, ts::kFormType));
      ASSERT_FALSE(r.Header("X-Journal-Entry").empty());
      // Without this, the entry could still be queued, and the search might run on a file that
      // never received it.
      console.Journal().Flush();
    }
    std::string bytes;
    // SQLite in write-ahead mode can hold fresh pages in the "-wal" file before they reach the
    // main one, so searching the main file alone could miss a card number.
    for (const char* suffix : {"", "-wal", "-shm"}) bytes += FileBytes(path + suffix);
    // Empty input would let the masking pass succeed without having searched anything.
    ASSERT_FALSE(bytes.empty());
    // Without masking the same search finds it: the search itself works.
    EXPECT_EQ(bytes.find(kCard) != std::string::npos, !mask);
  }
}

// ---- The built console ----

// The console program on loopback (by default it listens on every
// interface), its output drained all the time.
class ConsoleProgram : public testsupport::Program {
 public:
  explicit ConsoleProgram(std::vector<std::string> extraEnv)
      : testsupport::Program(QP_CONSOLE_BIN, {}, OnLoopback(std::move(extraEnv))) {}

 private:
  static std::vector<std::string> OnLoopback(std::vector<std::string> env) {
    env.push_back("QUICKPAY_LISTEN=127.0.0.1:8082");
    return env;
  }
};

// A reply from the console on its fixed port, waiting (bounded) for it to listen.
ts::RawResponse Ask(ConsoleProgram& p, const std::string& request) {
  // Status 0 counts as no answer yet, and the request is sent again after 50 ms, for up to 10 s.
  // If the program has ended, the loop stops early and hands back that reply, so the caller's
  // status check fails at once instead of after the full wait.
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    ts::RawResponse r = ts::RoundTrip(8082, request);
    if (r.status != 0 || !p.Running()) return r;
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

TEST(JournalProgram, EntriesSurviveARestart) {
  ts::ConsoleScope scope(Bench());
  Bench().Gateway().Answer(ts::GatewayReply::Signed(kBound));
  ts::TempDir dir;
  // Both runs get this same setting and so share one file.
  const std::vector<std::string> env = {"QUICKPAY_JOURNAL=" + dir.path() + "/j.sqlite"};
  std::string id;
  {
    // The block ends the first program before the second starts, as both need port 8082.
    ConsoleProgram first(env);
    ts::RawResponse r = Ask(first, ts::HttpRequest("POST", "/bindCard", kBindForm, ts::kFormType));
    ASSERT_EQ(r.status, 200) << first.Output();
    // The port is fixed, so a 200 alone does not prove that this process sent it.
    ASSERT_TRUE(first.Running()) << "another program answered on 8082: " << first.Output();
    id = r.Header("X-Journal-Entry");
    ASSERT_FALSE(id.empty());
    // The list reads the file only: once the entry is listed it is written.
    bool listed = false;
    // At most 100 tries with 20 ms between them, so about 2 s of waiting plus the requests
    // themselves.
    for (int i = 0; i < 100 && !listed; ++i) {
      // The comma after the number keeps id 1 from matching an entry with id 12.
      listed = Ask(first, ts::HttpRequest("GET", "/journal/api/entries?limit=1"))
                   .body.find("\"id\":" + id + ",") != std::string::npos;
      if (!listed) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(listed);
  }
  ConsoleProgram second(env);
  ts::RawResponse r = Ask(second, ts::HttpRequest("GET", "/journal/api/entries/" + id));
  ASSERT_EQ(r.status, 200) << r.body << second.Output();
  json::Value e;
  ASSERT_FALSE(json::Parse(r.body, e));
  EXPECT_EQ(Text(e, "route"), "/bindCard");
  EXPECT_EQ(Text(e, "check"), "good");
  // Numbering goes on after the stored entries.
  ts::RawResponse next = Ask(second, ts::HttpRequest("GET", "/callback?requestId=R2"));
  // If the stored id is 1, this must be exactly 2. The journal requests made in between, in both
  // runs, must therefore not use up a number.
  EXPECT_EQ(next.Header("X-Journal-Entry"), std::to_string(std::stoll(id) + 1));
}

// A stop signal right after a reply: the entry queued for it is written
// before the console ends.
TEST(JournalProgram, StopSignalWritesWhatIsQueued) {
  ts::TempDir dir;
  const std::vector<std::string> env = {"QUICKPAY_JOURNAL=" + dir.path() + "/j.sqlite"};
  std::string id;
  {
    // Unlike the restart test, nothing here waits for the entry to be listed. The block ends right
    // after the reply, when the entry may not be in the file yet.
    ConsoleProgram first(env);
    ts::RawResponse r = Ask(first, ts::HttpRequest("GET", "/callback?requestId=R1"));
    ASSERT_EQ(r.status, 200) << first.Output();
    ASSERT_TRUE(first.Running()) << "another program answered on 8082: " << first.Output();
    id = r.Header("X-Journal-Entry");
    ASSERT_FALSE(id.empty());
  }
  ConsoleProgram second(env);
  // The new process has nothing but the file to answer from, so a 200 means the first one wrote
  // the entry before it ended.
  ts::RawResponse r = Ask(second, ts::HttpRequest("GET", "/journal/api/entries/" + id));
  EXPECT_EQ(r.status, 200) << r.body << second.Output();
}

}  // namespace
