#include "gomod/exchange.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/text.hpp"
#include "utils/HttpClient.hpp"
#include "utils/RSAEncryptCert.hpp"
#include "web/console.hpp"

namespace gomod {
namespace {

constexpr const char* kPfxPath = "src/velmora_onlinequickpay/package/client.pfx";
constexpr const char* kCerPath = "src/velmora_onlinequickpay/package/velmora.cer";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// filepath.Abs: the working directory joined with the path, cleaned.
std::string Absolute(const char* rel, base::Error& err) {
  std::error_code ec;
  std::filesystem::path wd = std::filesystem::current_path(ec);
  if (ec) {
    err = base::Error("getwd: " + ec.message());
    return {};
  }
  std::string out = (wd / rel).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

Deployment ReadDeployment() { return {Env("QUICKPAY_API_BASE"), Env("QUICKPAY_PFX_PASSWORD")}; }

KeyPaths ResolveKeyPaths() {
  KeyPaths k;
  base::Error pfxerr, cererr;
  k.privatepfxpath = Absolute(kPfxPath, pfxerr);
  if (pfxerr) web::Println({"pfxerr:", pfxerr.Message()});
  k.publiccerpath = Absolute(kCerPath, cererr);
  if (cererr) web::Println({"cererr:", cererr.Message()});
  return k;
}

void BeginTextReply(web::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
}

std::string FormValue(const web::Values& form, std::string_view key) {
  return utils::IsNull(web::FormValues(form, key));
}

std::string SignAndPost(const std::string& apiurl, const std::string& aesKeyValue,
                        const std::function<std::string(const std::string&)>& encode,
                        const std::string& merchantId, const std::string& requestId,
                        const KeyPaths& keys, const Deployment& dep) {
  // The signing text leaves the still empty hmac out.
  std::string orderdata = encode("");
  auto [sortdata, oerr] = utils::GetMapSortJson(orderdata);
  if (oerr) web::Println({"oerr:", oerr.Message()});
  std::string hm = utils::Sha1(sortdata);
  auto [hmac, err] = utils::Sign(hm, keys.privatepfxpath, dep.pfxpwd);
  if (err) web::Println({"err:", err.Message()});

  // Signed record, sealed under a fresh key wrapped for the gateway.
  std::string orderjson = encode(hmac);
  auto [encryptKey, enerr] = utils::PublicEncrypt(aesKeyValue, keys.publiccerpath);
  if (enerr) web::Println({"err:", enerr.Message()});
  auto [aesdata, aeserro] = utils::AesECBEncrypt(orderjson, aesKeyValue);
  if (aeserro) web::Println({"err:", aeserro.Message()});

  auto [response, rperr] = utils::Post(apiurl, encryptKey, merchantId, requestId, aesdata,
                                       keys.privatepfxpath, dep.pfxpwd);
  if (rperr) web::Println({"rperr:", rperr.Message()});
  return response;
}

AnswerCheck CheckAnswer(const std::string& response, const std::string& rhmac,
                        const std::string& publiccerpath) {
  if (rhmac.empty()) {
    web::Println({"response:", response});
    return AnswerCheck::kUnsigned;
  }
  // Built from the raw answer, so members the record lacks are covered too.
  auto [sortdeldata, oerr] = utils::GetDelJson(response, "hmac");
  if (oerr) web::Println({"oerr:", oerr.Message()});
  std::string signhm = utils::Sha1(sortdeldata);
  base::Error verr = utils::VerifySign(signhm, publiccerpath, rhmac);
  if (verr) {
    web::Println({"verr:", verr.Message()});
    return AnswerCheck::kBadSignature;
  }
  return AnswerCheck::kGood;
}

std::string RawAnswer(const std::string& response) { return response; }
std::string NoText(const std::string&) { return {}; }

void HandleNotification(web::ResponseWriter& w, const web::Request& r, bool refund,
                        NotificationFields (*decode)(const std::string& ret)) {
  KeyPaths keys = ResolveKeyPaths();
  Deployment dep = ReadDeployment();
  // A URL-encoded body is taken by the form, as a standard server does.
  base::Error form_err;
  web::ParseForm(r, &form_err);
  bool body_taken = false;
  if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    body_taken =
        base::MediaType(r.headers.Get("Content-Type")) == "application/x-www-form-urlencoded";
  }

  std::string rpencryptKey = utils::IsNull(r.headers.Values("Encryptkey"));
  if (rpencryptKey.empty()) {
    web::Println({"NO Data"});
    return;
  }
  auto [aeskey, perr] = utils::PrivateDecrypt(rpencryptKey, keys.privatepfxpath, dep.pfxpwd);
  if (perr) {
    web::Println({"perr:", perr.Message()});
    aeskey.clear();
  }
  const std::string body = body_taken ? std::string() : r.body;
  utils::ResponseBack rback = utils::DecodeResponseBack(body);
  auto [ret, aerr] = utils::AesECBDecrypt(rback.Data, aeskey);
  if (aerr) {
    web::Println({"aerr:", aerr.Message()});
    ret.clear();
  }

  NotificationFields rec = decode(ret);
  if (rec.hmac.empty()) {
    web::Println({"response:", ret});
    if (refund) w.Write("退款异常\n" + ret);
    return;
  }
  auto [sorted, oerr] = utils::GetDelJson(ret, "hmac");
  if (oerr) web::Println({"oerr:", oerr.Message()});
  base::Error verr = utils::VerifySign(utils::Sha1(sorted), keys.publiccerpath, rec.hmac);
  if (verr) {
    web::Println({"verr:", verr.Message()});
    return;
  }

  // Only a verified "SUCCESS" is acknowledged.
  if (rec.status == "SUCCESS") {
    w.Write("SUCCESS");
    web::Println({"SUCCESS"});
    web::Println({"处理成功!"});
  } else if (rec.status == "FAILED") {
    web::Println({"处理失败:", rec.status});
  } else if (rec.status == "INIT") {
    web::Println({"待处理:", rec.status});
  } else {
    web::Println({"处理异常:", rec.status});
  }
  web::Println({"ret:", ret});
}

}  // namespace gomod
