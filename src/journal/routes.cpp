/*
 * Serves the journal under /journal/: HTML pages, a JSON API, an export and a login form. Serve
 * strips the prefix, has LetIn check the client before the journal is read, and picks a handler
 * from the rest of the path. Handlers get entries from the shared Journal and turn them into
 * template data for RenderPage or into text for Json. Whatever a helper refuses it has also
 * answered, so its caller must return without writing more. Headers are set before the status, and
 * the body comes last.
 */
#include "journal/routes.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <kainjow/mustache.hpp>

#include "base/text.hpp"
#include "journal/entry_json.hpp"
#include "journal/overview.hpp"
#include "utils/json.hpp"
#include "web/client.hpp"
#include "web/form.hpp"
#include "web/tmpl.hpp"

namespace journal {
namespace {

namespace mus = kainjow::mustache;

// One instance is made at registration and shared by all requests; the handlers read the options
// and do not change them.
struct Ctx {
  std::shared_ptr<Journal> journal;
  Options options;
};

// Wall-clock time rather than a steady clock, since it is the "now" from which the overview's
// windows are reckoned.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Takes a whole positive decimal number: "42" passes, while "", "0", "-3", "42x" and a value too
// large for 64 bits are refused. A refused text may still have changed id ("42x" leaves 42 in it),
// so callers use id after true.
bool ParseId(std::string_view s, std::int64_t& id) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
  return ec == std::errc() && p == s.data() + s.size() && id > 0;
}

// With a repeated key the first value wins. A missing key and an empty value both give "", so
// callers cannot tell them apart.
std::string First(const web::Values& v, std::string_view key) {
  const auto& list = web::FormValues(v, key);
  return list.empty() ? std::string() : list.front();
}

// Entries hold payment messages, so no-store keeps answers out of browser and proxy caches.
void Json(web::ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(body);
}

// The message passes through AppendString, so quotes or line breaks in an error text cannot break
// the JSON around it.
void JsonError(web::ResponseWriter& w, int status, std::string_view message) {
  std::string body = "{\"error\":";
  utils::json::AppendString(body, message);
  Json(w, status, body + "}");
}

// On false the 405 has been written, with the Allow header that HTTP requires beside it; the
// caller just returns.
bool OnlyGet(web::ResponseWriter& w, const web::Request& r) {
  if (r.method == "GET" || r.method == "HEAD") return true;
  w.Header().Set("Allow", "GET, HEAD");
  JsonError(w, 405, "method not allowed");
  return false;
}

// Reads the filters that the list page and the API share. A bad or missing number leaves its field
// as it was, and since_ms is not read from the form at all.
ListQuery QueryFrom(const web::Values& form, std::size_t default_limit) {
  ListQuery q;
  q.limit = default_limit;
  std::int64_t n = 0;
  // The cap bounds how many entries one request loads: "5000" becomes 1000, while "0" or "abc"
  // leaves the default of 50 that both callers pass.
  if (ParseId(First(form, "limit"), n))
    q.limit = static_cast<std::size_t>(std::min<std::int64_t>(n, 1000));
  if (ParseId(First(form, "before"), n)) q.before = n;
  q.q = First(form, "q");
  q.kind = First(form, "kind");
  q.outcome = First(form, "outcome");
  q.status = First(form, "status");
  return q;
}

// ---- pages ----

// Templates are read on every GET, as the console's other pages are.
void RenderPage(web::ResponseWriter& w, const Ctx& c, const std::string& name,
                const mus::data& data, int status = 200) {
  // The whole page is rendered into memory before a header is set, so a template error can still
  // be answered with a clean 500 instead of half a page.
  std::string out;
  if (base::Error err = web::RenderTemplateFile(c.options.view_dir + "/" + name, data, out)) {
    web::Error(w, "模板错误: " + err.Message(), 500);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(out);
}

// A kind without a label here is shown under its raw name, so a new kind still appears on the
// pages.
std::string KindLabel(std::string_view kind) {
  if (kind == "exchange") return "网关交互";
  if (kind == "post") return "原始报文";
  if (kind == "notification") return "异步通知";
  if (kind == "callback") return "浏览器回跳";
  return std::string(kind);
}

// Any other value, the empty one included, reads as "not checked"; a new check result needs its
// own line here.
std::string CheckLabel(std::string_view check) {
  if (check == "good") return "验签通过";
  if (check == "bad") return "验签失败";
  if (check == "unsigned") return "未签名";
  return "未验签";
}

// One decimal: 1 of 3 gives "33.3%". The early return avoids dividing by zero and sets "none at
// all", a bare "0", apart from a tiny share: 1 of 5000 gives "0.0%".
std::string Percent(std::int64_t part, std::int64_t whole) {
  if (whole == 0 || part == 0) return "0";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%%",
                100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return buf;
}

// The fields common to a list row and the top of the entry page. EntryPage adds its own keys to
// the same object, so a key renamed here must be renamed in both templates.
mus::data SummaryData(const Entry& e) {
  mus::data d;
  d.set("id", std::to_string(e.id));
  d.set("time", FormatTime(e.time_ms));
  std::string shown = FormatTime(e.time_ms);  // "2026-01-02 03:04:05.678", UTC said in the header
  // Index 10 is the character right after the ten of the date, and pop_back drops the last one,
  // the zone mark. Both rest on the layout FormatTime returns; another layout would lose digits.
  shown[10] = ' ';
  shown.pop_back();
  d.set("time_short", shown);
  d.set("kind", e.kind);
  d.set("kind_label", KindLabel(e.kind));
  d.set("route", e.route);
  d.set("operation", OperationName(e.route));
  d.set("gateway_url", e.gateway_url);
  d.set("request_id", e.request_id);
  d.set("order_id", e.order_id);
  d.set("bind_card_id", e.bind_card_id);
  d.set("status", e.status.empty() ? "—" : e.status);
  d.set("check", e.check);
  d.set("check_label", CheckLabel(e.check));
  d.set("duration_ms", std::to_string(e.duration_ms));
  d.set("error", e.error);
  // OutcomeOf is also what the PostgreSQL store fills its outcome column from, so the label shown
  // and the stored code follow one set of rules.
  const Outcome outcome = OutcomeOf(e);
  d.set("failed", outcome.Failed());
  d.set("outcome_code", std::string(CauseCode(outcome.cause)));
  d.set("outcome_label", std::string(CauseLabel(outcome.cause)));
  d.set("unusual_status", outcome.UnusualStatus());
  d.set("answer_status", std::to_string(outcome.http_status));
  mus::data ids{mus::data::type::list};
  // The order's number is recognised by its value, whatever key carries it; the other two are
  // recognised by key.
  for (const auto& [k, v] : e.ids) {
    // The three of the summary's own are shown already.
    if (k == "requestId" || k == "bindCardId" || v == e.order_id) continue;
    mus::data id;
    id.set("key", k);
    id.set("value", v);
    ids.push_back(id);
  }
  d.set("more_ids", ids);
  // The engine takes any text, even an empty one, as true in a section:
  // the sections test these flags instead.
  d.set("has_gateway_url", !e.gateway_url.empty());
  d.set("has_request_id", !e.request_id.empty());
  d.set("has_order_id", !e.order_id.empty());
  d.set("has_bind_card_id", !e.bind_card_id.empty());
  d.set("has_error", !e.error.empty());
  d.set("has_answer", e.kind == "notification");
  // An empty reply is spelled out as "(空)", so the reader sees that the answer was blank rather
  // than not recorded.
  if (e.kind == "notification") d.set("answer", e.reply.body.empty() ? "(空)" : e.reply.body);
  return d;
}

// Builds one table row per route. With notifications set, a row also gets the replies given and
// how often each was.
mus::data StatsList(const std::vector<RouteStats>& list, bool notifications) {
  mus::data rows{mus::data::type::list};
  for (const RouteStats& s : list) {
    mus::data d;
    d.set("operation", s.operation);
    d.set("route", s.route);
    d.set("count", std::to_string(s.count));
    d.set("failed", Percent(s.failed, s.count));
    // The causes met, most frequent first, each with its share.
    mus::data causes{mus::data::type::list};
    // Counts are stored negated so that the plain ascending sort puts the largest first: 3 and 7
    // become -3 and -7, and -7 sorts ahead. Equal counts fall back to the lower cause number,
    // which keeps the order stable between page loads.
    std::vector<std::pair<std::int64_t, std::size_t>> met;
    for (std::size_t c = 1; c < kCauseCount; ++c)
      if (s.causes[c] > 0) met.emplace_back(-s.causes[c], c);
    std::sort(met.begin(), met.end());
    for (const auto& [minus, c] : met) {
      mus::data cd;
      cd.set("code", std::string(CauseCode(static_cast<Cause>(c))));
      cd.set("label", std::string(CauseLabel(static_cast<Cause>(c))));
      cd.set("count", std::to_string(-minus));
      // The share is of all the route's calls, not of its failures: 2 timeouts in 8 calls, 4 of
      // them failed, show "25.0%".
      cd.set("share", Percent(-minus, s.count));
      causes.push_back(cd);
    }
    d.set("causes", causes);
    d.set("has_causes", !met.empty());
    d.set("http_not_200", std::to_string(s.http_not_200));
    d.set("p50", std::to_string(s.p50_ms));
    d.set("p95", std::to_string(s.p95_ms));
    if (notifications) {
      // Joins the replies into one text, such as "a × 3，b × 1".
      std::string answers;
      for (const auto& [a, n] : s.answers) {
        if (!answers.empty()) answers += "，";
        answers += a + " × " + std::to_string(n);
      }
      d.set("answers", answers);
    }
    rows.push_back(d);
  }
  return rows;
}

// The hour and the day use the same keys inside their own objects, so the template can treat both
// alike. The has_ flags let it leave out a table's heading along with its rows.
mus::data WindowData(const Window& w) {
  mus::data d;
  d.set("label", w.label);
  d.set("operations", StatsList(w.operations, false));
  d.set("has_operations", !w.operations.empty());
  d.set("notifications", StatsList(w.notifications, true));
  d.set("has_notifications", !w.notifications.empty());
  return d;
}

// The masking banner needs an enabled journal: with journaling off, the "disabled" banner alone is
// shown.
void Banners(mus::data& d, const Journal& j) {
  d.set("disabled", !j.Enabled());
  d.set("mask_off", j.Enabled() && !j.Masking());
  d.set("dropped", std::to_string(j.Dropped()));
  d.set("has_dropped", j.Dropped() > 0);
  d.set("has_write_errors", j.WriteErrors() > 0);
}

// The error is not passed on, so the list page and the API still answer when the statistics cannot
// be read. Replacing the whole object also discards anything a failed read had partly filled in.
Overview LoadOverview(Journal& j, std::int64_t now) {
  Overview o;
  if (j.OverviewAt(now, o)) o = ComputeOverview({}, now);  // a failed read shows an empty overview
  return o;
}

void ListPage(web::ResponseWriter& w, const web::Request& r, Ctx& c) {
  web::Values form = web::ParseQuery(r.raw_query);
  ListQuery q = QueryFrom(form, 50);
  std::vector<Entry> entries;
  // A failed read does not end the page: the error is kept and shown in place of the rows, with
  // the banners and the overview still around it.
  base::Error err = c.journal->List(q, entries);
  std::int64_t now = NowMs();
  Overview o = LoadOverview(*c.journal, now);

  mus::data d;
  Banners(d, *c.journal);
  d.set("list_error", static_cast<bool>(err));
  if (err) d.set("list_error_text", err.Message());
  d.set("q", q.q);
  // Mustache cannot compare values, so the chosen filter becomes part of a key: no kind sets
  // "kind_all", kind=post sets "kind_post", and the template tests for each name.
  d.set("kind_" + (q.kind.empty() ? std::string("all") : q.kind), true);
  d.set("outcome_" + (q.outcome.empty() ? std::string("all") : q.outcome), true);
  mus::data rows{mus::data::type::list};
  for (const Entry& e : entries) rows.push_back(SummaryData(e));
  d.set("entries", rows);
  d.set("empty", entries.empty());
  // A full page suggests that older entries remain. Rows come newest first, so the last one has
  // the smallest id and the next page starts below it: 50 rows ending at id 951 give
  // "?before=951". If exactly 50 were left, that next page is simply empty.
  if (entries.size() == q.limit && !entries.empty()) {
    std::string more = "?before=" + std::to_string(entries.back().id);
    // The filters are copied as the client sent them and escaped for the URL; QueryFrom applies
    // the cap on limit again when the link is followed.
    for (const char* k : {"limit", "q", "kind", "outcome", "status"}) {
      std::string v = First(form, k);
      if (!v.empty()) more += std::string("&") + k + "=" + base::PercentEscape(v);
    }
    d.set("more", more);
  }
  d.set("hour", WindowData(o.hour));
  d.set("day", WindowData(o.day));
  d.set("chart", ChartSvg(o));
  d.set("chart_peak", ChartPeak(o));
  RenderPage(w, c, "list.html", d);
}

// One labelled value with a copy button. The limit of 160 counts bytes, not characters: 54 Chinese
// characters take 162 bytes in UTF-8 and are folded already.
mus::data Artefact(std::string label, const std::string& value, bool highlight = false) {
  mus::data d;
  d.set("label", std::move(label));
  d.set("value", value);
  d.set("empty", value.empty());
  // Long values are folded; the copy button works either way.
  d.set("long", value.size() > 160 || value.find('\n') != std::string::npos);
  d.set("highlight", highlight);
  return d;
}

// One pair per line and no line break at the end: a=1 and b=2 give two lines. Two or more pairs
// therefore contain a line break, which makes Artefact fold them.
std::string PairsText(const std::vector<Pair>& pairs, std::string_view sep) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '\n';
    out += k;
    out += sep;
    out += v;
  }
  return out;
}

// Microseconds shown as milliseconds with one decimal: 1234 gives "1.2 ms", and 40 gives "0.0 ms".
std::string Micros(std::int64_t us) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f ms", static_cast<double>(us) / 1000.0);
  return buf;
}

void EntryPage(web::ResponseWriter& w, Ctx& c, std::int64_t id) {
  Entry e;
  bool found = false;
  base::Error err = c.journal->Get(id, e, found);
  // Without an entry the data starts out empty, so the "missing" page carries the banners and the
  // id asked for, and no blank summary fields.
  mus::data d = found ? SummaryData(e) : mus::data();
  Banners(d, *c.journal);
  // A failed read and an unknown id share one page and the status 404; ApiGet tells them apart as
  // 500 and 404.
  if (err || !found) {
    d.set("missing", true);
    d.set("id", std::to_string(id));
    RenderPage(w, c, "entry.html", d, 404);
    return;
  }
  d.set("found", true);
  mus::data steps{mus::data::type::list};
  for (const Step& s : e.steps) {
    mus::data sd;
    sd.set("name", s.name);
    sd.set("duration", Micros(s.duration_us));
    sd.set("error", s.error);
    sd.set("failed", !s.error.empty());
    steps.push_back(sd);
  }
  d.set("steps", steps);
  d.set("has_steps", !e.steps.empty());

  mus::data request{mus::data::type::list};
  request.push_back(Artefact("表单输入", PairsText(e.form, "=")));
  request.push_back(Artefact("请求报文 JSON", e.record_json));
  request.push_back(Artefact("签名原文", e.signing_text));
  request.push_back(Artefact("签名原文 SHA-1", e.signing_sha1));
  request.push_back(Artefact("hmac", e.hmac));
  request.push_back(Artefact("encryptKey 请求头", e.encrypt_key));
  // The ciphertext itself is not shown, just its size and digest. A size of 0 counts as "none
  // recorded" and gives an empty value, which Artefact flags as empty.
  request.push_back(Artefact("请求密文", e.request_cipher_size
                                             ? std::to_string(e.request_cipher_size) +
                                                   " 字节，SHA-256 " + e.request_cipher_sha256
                                             : std::string()));
  d.set("has_request", !e.form.empty() || !e.record_json.empty() || !e.signing_text.empty() ||
                           !e.encrypt_key.empty());
  d.set("request", request);

  mus::data answer{mus::data::type::list};
  // A status of 0 stands for no HTTP answer, so it is shown as empty rather than as "0".
  answer.push_back(Artefact("HTTP 状态", e.answer_status ? std::to_string(e.answer_status) : ""));
  answer.push_back(Artefact("应答头", PairsText(e.answer_headers, ": ")));
  answer.push_back(Artefact("应答密文", e.answer_cipher_size
                                            ? std::to_string(e.answer_cipher_size) +
                                                  " 字节，SHA-256 " + e.answer_cipher_sha256
                                            : std::string()));
  answer.push_back(Artefact("解密后的应答", e.answer));
  // For a failed check this is the exact text the signature was checked over.
  answer.push_back(Artefact(e.check == "bad" ? "验签所用文本（校验未通过）" : "应答签名原文",
                            e.answer_signing_text, e.check == "bad"));
  d.set("answer_artefacts", answer);
  d.set("has_answer_artefacts", e.answer_status != 0 || !e.answer.empty() ||
                                    !e.answer_signing_text.empty() || !e.answer_headers.empty());
  // A notification's "answer" is the gateway's message to us.
  d.set("answer_heading", e.kind == "notification" ? "通知内容" : "应答");
  d.set("reply_heading", e.kind == "notification" ? "给网关的应答" : "给浏览器的回复");
  d.set("bad_check", e.check == "bad");
  d.set("answer_signing_text", e.answer_signing_text);

  if (e.kind == "notification") {
    mus::data note{mus::data::type::list};
    note.push_back(Artefact("通知原文（请求体）", e.notify_body));
    note.push_back(Artefact("Encryptkey 请求头", e.notify_encrypt_key));
    d.set("notify", note);
    // The same condition as in ApiReplay: the button is offered where a replay would not be
    // refused with 409.
    d.set("replayable", !e.notify_body.empty());
  }

  std::string lines;
  // Each line ends in a line break, so even a single blank console line makes the text non-empty
  // and has_console true.
  for (const std::string& l : e.console_lines) lines += l + "\n";
  d.set("console", lines);
  d.set("has_console", !lines.empty());
  d.set("reply_status", e.reply.status ? std::to_string(e.reply.status) : "");
  d.set("reply_type", e.reply.content_type);
  d.set("reply_body", e.reply.body);
  d.set("reply_long", e.reply.body.size() > 160);
  RenderPage(w, c, "entry.html", d);
}

// ---- API ----

void ApiList(web::ResponseWriter& w, const web::Request& r, Ctx& c) {
  ListQuery q = QueryFrom(web::ParseQuery(r.raw_query), 50);
  std::vector<Entry> entries;
  if (base::Error err = c.journal->List(q, entries)) return JsonError(w, 500, err.Message());
  std::string body = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) body += ',';
    body += SummaryJson(entries[i]);
  }
  // The body is a bare array with no room for other facts, so the number of dropped entries goes
  // in a header. It must be set before Json sends the status.
  w.Header().Set("X-Journal-Dropped", std::to_string(c.journal->Dropped()));
  Json(w, 200, body + "]");
}

void ApiGet(web::ResponseWriter& w, Ctx& c, std::int64_t id) {
  Entry e;
  bool found = false;
  if (base::Error err = c.journal->Get(id, e, found)) return JsonError(w, 500, err.Message());
  if (!found) return JsonError(w, 404, "no entry " + std::to_string(id));
  Json(w, 200, EntryJson(e));
}

void ApiOverview(web::ResponseWriter& w, Ctx& c) {
  Overview o = LoadOverview(*c.journal, NowMs());
  // The closing brace is cut off, more members are appended and the brace is put back. This relies
  // on OverviewJson ending in exactly "}" and having at least one member, since the added text
  // starts with a comma.
  std::string body = OverviewJson(o);
  // Banner facts travel with the numbers, for tools that watch them.
  body.pop_back();
  body += ",\"enabled\":";
  body += c.journal->Enabled() ? "true" : "false";
  body += ",\"masking\":";
  body += c.journal->Masking() ? "true" : "false";
  body += ",\"dropped\":" + std::to_string(c.journal->Dropped()) + "}";
  Json(w, 200, body);
}

// Sends a stored notification to the console's own route again, so it runs through the normal
// handling. The answer gives the id of the entry this made, with the status and body the route
// returned.
void ApiReplay(web::ResponseWriter& w, const web::Request& r, Ctx& c, std::int64_t id) {
  if (r.method != "POST") {
    w.Header().Set("Allow", "POST");
    return JsonError(w, 405, "method not allowed");
  }
  // A page of another site must not make the console post to itself.
  std::string origin = r.headers.Get("Origin");
  if (!origin.empty() && origin != "http://" + r.host)
    return JsonError(w, 403, "cross-origin replay refused");
  Entry e;
  bool found = false;
  if (base::Error err = c.journal->Get(id, e, found)) return JsonError(w, 500, err.Message());
  if (!found) return JsonError(w, 404, "no entry " + std::to_string(id));
  if (e.kind != "notification" || e.notify_body.empty())
    return JsonError(w, 409, "only a notification with its envelope can be replayed");

  web::ClientRequest req;
  req.method = "POST";
  // The stored route is the path the notification first came in on, appended directly after the
  // port. This handler waits for the answer, so the console must be able to serve a second request
  // meanwhile.
  req.url = "http://127.0.0.1:" + std::to_string(c.options.console_port) + e.route;
  req.headers = {{"Content-Type", "application/json"}, {"Encryptkey", e.notify_encrypt_key}};
  // So that the console names the new entry to its own replay.
  if (c.options.access.token_required)
    req.headers.emplace_back("Authorization", "Bearer " + c.options.access.token);
  req.body = e.notify_body;
  req.timeout_ms = 30'000;
  web::ClientResponse resp;
  web::ClientResult res = web::Do(req, resp);
  // 502 means that no answer came back. If the console answers with an error status, the replay
  // itself still returns 200, with that status inside the body.
  if (res.err) return JsonError(w, 502, res.err.Message());
  // Stays 0 when the answer names no entry, so a client reads "id":0 as "no new entry known".
  std::int64_t new_id = 0;
  (void)ParseId(resp.headers.Get("X-Journal-Entry"), new_id);
  std::string body = "{\"id\":" + std::to_string(new_id) +
                     ",\"status\":" + std::to_string(resp.status) + ",\"body\":";
  utils::json::AppendString(body, resp.body);
  Json(w, 200, body + "}");
}

void Export(web::ResponseWriter& w, Ctx& c) {
  // All lines are gathered before anything is sent, so a read that fails midway still becomes a
  // JSON error instead of a cut-off download. The cost is the whole export held in memory.
  std::string body;
  base::Error err = c.journal->Export([&body](const Entry& e) {
    body += EntryJson(e);
    body += '\n';
  });
  if (err) return JsonError(w, 500, err.Message());
  w.Header().Set("Content-Type", "application/x-ndjson; charset=utf-8");
  w.Header().Set("Content-Disposition", "attachment; filename=\"journal.jsonl\"");
  w.Header().Set("Cache-Control", "no-store");
  w.Write(body);
}

// Where a browser goes back to after the login: a journal page, nothing else.
std::string NextPath(std::string_view next) {
  // Browsers read "//" as the start of another host and a backslash as a slash, and a line break
  // would end the Location header early. "/journal/42" is kept; anything refused becomes the list
  // page.
  bool safe = next.starts_with("/journal/") && next.find("//") == std::string_view::npos &&
              next.find_first_of("\\\r\n") == std::string_view::npos;
  return safe ? std::string(next) : std::string("/journal/");
}

// The status is 401 even though a form is shown, so a tool that lands here sees a refusal.
// Browsers have no prompt of their own for Bearer, so the form is what the user gets.
void LoginPage(web::ResponseWriter& w, const Ctx& c, const std::string& next, bool wrong) {
  mus::data d;
  d.set("next", NextPath(next));
  d.set("wrong", wrong);
  w.Header().Set("WWW-Authenticate", "Bearer realm=\"journal\"");
  RenderPage(w, c, "login.html", d, 401);
}

void Login(web::ResponseWriter& w, const web::Request& r, const Ctx& c) {
  web::Values form = web::ParseForm(r);
  std::string next = First(form, "next");
  std::string token = First(form, "token");
  // With no token configured every login is refused; without the first test, a blank form would
  // equal the blank setting.
  if (c.options.access.token.empty() || token != c.options.access.token)
    return LoginPage(w, c, next, true);
  // A session cookie: gone when the browser closes; never readable by script.
  w.Header().Set("Set-Cookie", std::string(kSessionCookie) + "=" +
                                   SessionValue(c.options.access.token) +
                                   "; Path=/; HttpOnly; SameSite=Strict");
  // The form field came back from the client and may have been altered, so it goes through
  // NextPath again. The 303 makes the browser fetch the page with GET instead of repeating the
  // POST.
  w.Header().Set("Location", NextPath(next));
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(303);
}

// False (and the refusal written) when this client may not read the journal.
bool LetIn(web::ResponseWriter& w, const web::Request& r, std::string_view rest, const Ctx& c) {
  // The address is judged before the login, so a client from a refused address cannot reach the
  // form or try a token.
  Verdict v = Check(c.options.access, r);
  if (v == Verdict::kAllowed) return true;
  // Decides the shape of a refusal: JSON for paths that tools call, a readable page for the rest.
  const bool api = rest.starts_with("api/") || rest == "export";
  if (v == Verdict::kAddress) {
    const char* why =
        "交互日志只对本机（loopback）开放；要从这个地址读取，请把它或它的网段加入 "
        "QUICKPAY_JOURNAL_CLIENTS（逗号分隔，如 10.0.0.0/8，或 any）";
    if (api) {
      JsonError(w, 403, why);
    } else {
      web::Error(w, why, 403);
    }
    return false;
  }
  if (rest == "login" && r.method == "POST") {
    // False even after a successful login, because the redirect has been written and Serve must
    // add nothing to it.
    Login(w, r, c);
    return false;
  }
  if (api) {
    w.Header().Set("WWW-Authenticate", "Bearer realm=\"journal\"");
    JsonError(w, 401,
              "交互日志需要访问令牌：Authorization: Bearer 加 QUICKPAY_JOURNAL_TOKEN_ENV "
              "指定的环境变量中的值");
  } else {
    LoginPage(w, c, r.path, false);
  }
  return false;
}

void Serve(web::ResponseWriter& w, const web::Request& r, Ctx& c) {
  std::string_view rest = r.path;
  // remove_prefix is undefined on a shorter string; Serve depends on being registered under
  // "/journal/", so that each path it gets has the prefix.
  rest.remove_prefix(std::string_view("/journal/").size());
  if (!LetIn(w, r, rest, c)) return;
  std::int64_t id = 0;
  if (rest == "api/entries/" || rest.starts_with("api/entries/")) {
    std::string_view tail = rest.substr(std::string_view("api/entries/").size());
    std::size_t slash = tail.find('/');
    // For "api/entries/42/replay" the tail is "42/replay" and the slash is at 2, leaving "42" as
    // the id. This comes before OnlyGet because a replay is a POST. Any other suffix falls through
    // to ParseId, which refuses it with 404.
    if (slash != std::string_view::npos && tail.substr(slash) == "/replay" &&
        ParseId(tail.substr(0, slash), id))
      return ApiReplay(w, r, c, id);
    if (!ParseId(tail, id)) return JsonError(w, 404, "not found");
    if (!OnlyGet(w, r)) return;
    return ApiGet(w, c, id);
  }
  // Handled ahead of OnlyGet, so ServeEvents receives the request whatever its method.
  if (rest == "api/events") return ServeEvents(w, r, c.journal->Events(), c.options.open_stream);
  if (!OnlyGet(w, r)) return;
  if (rest.empty()) return ListPage(w, r, c);
  if (rest == "api/entries") return ApiList(w, r, c);
  if (rest == "api/overview") return ApiOverview(w, c);
  if (rest == "export") return Export(w, c);
  // What is left must be an entry's number; a name that matched nothing above fails ParseId and
  // gets the 404.
  if (ParseId(rest, id)) return EntryPage(w, c, id);
  web::Error(w, "404 page not found", 404);
}

}  // namespace

// The handler holds the context through a shared_ptr, so the journal and the options live as long
// as the mux keeps the handler, and copies of the handler share one context.
void RegisterRoutes(web::ServeMux& mux, std::shared_ptr<Journal> journal, Options options) {
  auto ctx = std::make_shared<Ctx>(Ctx{std::move(journal), std::move(options)});
  mux.Handle("/journal/",
             [ctx](web::ResponseWriter& w, const web::Request& r) { Serve(w, r, *ctx); });
}

}  // namespace journal
