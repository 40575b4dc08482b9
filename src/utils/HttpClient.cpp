#include "utils/HttpClient.hpp"

#include "base/text.hpp"
#include "utils/JsonUtils.hpp"
#include "utils/RSAEncryptCert.hpp"
#include "utils/json.hpp"
#include "web/client.hpp"
#include "web/http.hpp"

namespace utils {
namespace {
constexpr const char* kMediaType = "application/vnd.tarvik-v3.0+json";
}  // namespace

ResponseBack DecodeResponseBack(std::string_view body) {
  ResponseBack back;
  json::Value root;
  if (json::Parse(body, root) || root.kind != json::Kind::Object) return back;
  // "data" in any letter case fills Data; the later member wins; a value that
  // is not a text leaves it as it was.
  for (const auto& [key, value] : root.members) {
    if (!base::EqualFoldAscii(key, "data")) continue;
    if (value.kind == json::Kind::String) back.Data = value.text;
  }
  return back;
}

std::pair<std::string, Error> Post(const std::string& url, const std::string& encryptKey,
                                   const std::string& merchantId, const std::string& requestId,
                                   const std::string& data, const std::string& path,
                                   const std::string& password) {
  // The envelope: four headers in this order, the Base64 text as the body.
  web::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", kMediaType},
                 {"Encryptkey", encryptKey},
                 {"Merchantid", merchantId},
                 {"Requestid", requestId}};
  req.body = data;

  web::ClientResponse resp;
  web::ClientResult res = web::Do(req, resp);
  if (res.err) return {"", res.err};

  // The body is read whole before the key header is looked at.
  std::string rpencryptKey = IsNull(resp.headers.Values("Encryptkey"));
  if (rpencryptKey.empty()) return {"NO Data", Error()};

  auto [aeskey, kerr] = PrivateDecrypt(rpencryptKey, path, password);
  if (kerr) return {"", kerr};

  ResponseBack rback = DecodeResponseBack(resp.body);
  auto [ret, aerr] = AesECBDecrypt(rback.Data, aeskey);
  if (aerr) return {"", aerr};
  return {ret, Error()};
}

}  // namespace utils
