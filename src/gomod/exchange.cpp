#include "gomod/exchange.hpp"

#include <filesystem>

#include "base/text.hpp"
#include "gomod/App.hpp"
#include "journal/journal.hpp"
#include "utils/HttpClient.hpp"
#include "utils/RSAEncryptCert.hpp"
#include "web/console.hpp"

namespace gomod {
namespace {

constexpr const char* kPfxPath = "src/velmora_onlinequickpay/package/client.pfx";
constexpr const char* kCerPath = "src/velmora_onlinequickpay/package/velmora.cer";

const web::Settings& SettingsOf(const ExchangeOptions& options) {
  static const web::Settings unset;
  return options.settings ? *options.settings : unset;
}

// filepath.Abs: the working directory joined with the path, cleaned.
std::string Absolute(const web::Settings& s, const char* rel, base::Error& err) {
  if (s.workdir_error) {
    err = s.workdir_error;
    return {};
  }
  std::string out = (std::filesystem::path(s.workdir) / rel).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

void ReportNulls(Exchange& x, const std::vector<std::string>& nulls) {
  for (const auto& key : nulls) x.Line({key, "is nil", "null"});
}

}  // namespace

Transport SyncTransport() {
  return [](web::ClientRequest req, TransportDone done) {
    web::ClientResponse resp;
    web::ClientResult res = web::Do(req, resp);
    done(std::move(res), std::move(resp));
  };
}

Transport AsyncTransport() {
  return [](web::ClientRequest req, TransportDone done) {
    web::DoAsync(std::move(req), std::move(done));
  };
}

Deployment ReadDeployment(const ExchangeOptions& options) {
  const web::Settings& s = SettingsOf(options);
  return {s.api_base.value_or(""), s.pfx_password.value_or("")};
}

KeyPaths ResolveKeyPaths(const ExchangeOptions& options) {
  KeyPaths k;
  k.privatepfxpath = Absolute(SettingsOf(options), kPfxPath, k.pfxerr);
  k.publiccerpath = Absolute(SettingsOf(options), kCerPath, k.cererr);
  return k;
}

void BeginTextReply(web::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
}

std::string FormValue(const web::Values& form, std::string_view key) {
  return utils::IsNull(web::FormValues(form, key));
}

// ---- Exchange ----

Exchange::Exchange(web::ResponseWriter& w, const web::Request& r, ExchangeTrace::Kind kind,
                   const ExchangeOptions& options)
    : w_(&w), options_(options) {
  showEntry_ = !options_.journalReader || options_.journalReader(r);
  trace_.kind = kind;
  trace_.entry.route = r.path;
  trace_.entry.check = std::string(utils::CheckName(utils::Check::kNone));
}

void Exchange::Line(std::initializer_list<std::string_view> parts) {
  std::string line;
  for (const std::string_view& p : parts) {
    if (&p != parts.begin()) line.push_back(' ');
    line.append(p);
  }
  web::Print(line + "\n");
  if (options_.onTrace) trace_.entry.console_lines.push_back(std::move(line));
}

void Exchange::LineIf(std::string_view tag, const base::Error& err) {
  if (err) Line({tag, err.Message()});
}

void Exchange::Write(std::string_view text) { w_->Write(text); }

void Exchange::Record(const utils::Step& step) {
  if (!step.ran) return;
  trace_.entry.steps.push_back(
      {std::string(utils::StepName(step.id)),
       std::chrono::duration_cast<std::chrono::microseconds>(step.took).count(),
       step.error ? step.error.Message() : ""});
}

void Exchange::Send(web::ClientRequest req, AnswerThen then) {
  // The reply is deferred before the transport starts, because a synchronous one calls back inside
  // the call below and needs it by then.
  std::shared_ptr<web::DeferredReply> reply = w_->Defer();
  Transport transport = options_.transport;
  if (!transport) transport = reply->Served() ? AsyncTransport() : SyncTransport();
  const auto start = std::chrono::steady_clock::now();
  // then owns this exchange, and the job owns then: "this" lives as long.
  transport(std::move(req), [this, reply, then = std::move(then), start](
                                web::ClientResult sent, web::ClientResponse resp) mutable {
    // Measured before posting, so time spent waiting for a worker is not counted as transport
    // time.
    const auto took = std::chrono::steady_clock::now() - start;
    // Opening the answer is CPU work: off the client's thread, onto the
    // workers, whose library contexts are set up for it.
    reply->Post([this, reply, then = std::move(then), sent = std::move(sent),
                 resp = std::move(resp), took]() mutable {
      utils::Step step{utils::StepId::kTransport};
      step.ran = true;
      step.error = sent.err;
      step.took = took;
      // Recording happens in the posted job, not directly in the transport's callback, which keeps
      // the client's thread away from the trace. The error was copied above because the next line
      // moves the result away.
      Record(step);
      then(std::move(sent), std::move(resp));
      reply->Done();
    });
  });
}

KeyPaths Exchange::Keys() {
  KeyPaths k = ResolveKeyPaths(options_);
  LineIf("pfxerr:", k.pfxerr);
  LineIf("cererr:", k.cererr);
  return k;
}

void Exchange::Finish() {
  if (!options_.onTrace) return;
  trace_.entry.reply = {w_->Status(), w_->HeaderView().Get("Content-Type"), w_->Body()};
  std::string id = options_.onTrace(std::move(trace_));
  if (!id.empty() && showEntry_) w_->Header().Set("X-Journal-Entry", id);
}

// ---- Reports of the envelope steps ----

void ReportSeal(Exchange& x, const utils::Sealed& s) {
  ReportNulls(x, s.nulls);
  x.LineIf("oerr:", s.sorted.error);
  x.LineIf("err:", s.sign.error);
  if (s.wrapFault == utils::WrapFault::kUnreadable) x.Line({"perr:", s.wrap.error.Message()});
  if (s.wrapFault == utils::WrapFault::kEncryption) x.Line({"cherr:", s.wrap.error.Message()});
  x.LineIf("err:", s.wrap.error);
  x.LineIf("err:", s.encrypt.error);

  for (const utils::Step* step : s.Steps()) x.Record(*step);
  journal::Entry& e = x.Trace().entry;
  e.record_json = s.orderjson;
  e.signing_text = s.sorted.value;
  e.signing_sha1 = utils::Sha1Hex(s.sorted.value);
  e.hmac = s.Hmac();
  e.encrypt_key = s.EncryptKey();
  e.request_cipher_size = static_cast<std::int64_t>(s.Data().size());
  e.request_cipher_sha256 = utils::Sha256Hex(s.Data());
}

void ReportCheck(Exchange& x, const utils::Opened& o) {
  ReportNulls(x, o.nulls);
  x.LineIf("oerr:", o.sorted.error);
  x.LineIf("verr:", o.verify.error);
}

void RecordAnswer(Exchange& x, const web::ClientResponse& resp, const utils::Answer& a) {
  for (const utils::Step* step : a.opened.Steps()) x.Record(*step);
  ExchangeTrace& t = x.Trace();
  t.entry.answer_status = resp.status;
  t.entry.answer_headers = resp.headers.Fields();
  t.entry.answer = a.response;
  journal::Entry& e = t.entry;
  e.answer_cipher_size = static_cast<std::int64_t>(a.data.size());
  e.answer_cipher_sha256 = utils::Sha256Hex(a.data);
  e.answer_signing_text = a.opened.sorted.value;
  e.check = std::string(utils::CheckName(a.opened.check));
}

std::string RawAnswer(const std::string& response) { return response; }
std::string NoText(const std::string&) { return {}; }

// ---- Notifications ----

void HandleNotification(web::ResponseWriter& w, const web::Request& r,
                        const ExchangeOptions& options, bool refund,
                        NotificationFields (*decode)(const utils::json::FlatTree& ret)) {
  Exchange x(w, r, ExchangeTrace::Kind::kNotification, options);
  KeyPaths keys = x.Keys();
  Deployment dep = ReadDeployment(options);
  // A URL-encoded body is taken by the form, as a standard server does.
  base::Error form_err;
  x.Trace().form = web::ParseForm(r, &form_err);
  bool body_taken = false;
  if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    body_taken =
        base::MediaType(r.headers.Get("Content-Type")) == "application/x-www-form-urlencoded";
  }

  utils::OpenInput in;
  in.body = body_taken ? std::string() : r.body;
  in.encryptKey = utils::IsNull(r.headers.Values("Encryptkey"));
  in.keyStore = keys.privatepfxpath;
  in.password = dep.pfxpwd;
  in.certificate = keys.publiccerpath;
  NotificationFields rec;
  journal::Entry& e = x.Trace().entry;
  in.hmacOf = [&rec, &e, decode](const utils::ParsedText& parsed) {
    rec = decode(parsed.tree);
    journal::TakeIds(e, parsed.tree);
    return rec.hmac;
  };
  in.carryOn = true;
  e.notify_body = r.body;
  e.notify_encrypt_key = in.encryptKey;

  utils::Opened o = utils::Open(in);
  for (const utils::Step* step : o.Steps()) x.Record(*step);
  x.Trace().entry.answer = o.Text();
  e.answer_signing_text = o.sorted.value;
  e.check = std::string(utils::CheckName(o.check));

  if (o.noData) {
    x.Line({"NO Data"});
  } else {
    x.LineIf("perr:", o.unwrap.error);
    x.LineIf("aerr:", o.decrypt.error);
    const std::string& ret = o.Text();
    switch (o.check) {
      case utils::Check::kNone:
      case utils::Check::kUnsigned:
        x.Line({"response:", ret});
        if (refund) x.Write("退款异常\n" + ret);
        break;
      case utils::Check::kBad:
        ReportCheck(x, o);
        break;
      case utils::Check::kGood:
        ReportCheck(x, o);
        // Only a verified "SUCCESS" is acknowledged.
        if (rec.status == "SUCCESS") {
          x.Write("SUCCESS");
          x.Line({"SUCCESS"});
          x.Line({"处理成功!"});
        } else if (rec.status == "FAILED") {
          x.Line({"处理失败:", rec.status});
        } else if (rec.status == "INIT") {
          x.Line({"待处理:", rec.status});
        } else {
          x.Line({"处理异常:", rec.status});
        }
        x.Line({"ret:", ret});
        break;
    }
  }
  x.Finish();
}

}  // namespace gomod
