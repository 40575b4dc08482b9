#include "utils/HttpClient.hpp"

#include "base/text.hpp"
#include "utils/JsonUtils.hpp"

namespace utils {
namespace {
constexpr const char* kMediaType = "application/vnd.tarvik-v3.0+json";
}  // namespace

web::ClientRequest GatewayRequest(const std::string& url, const std::string& encryptKey,
                                  const std::string& merchantId, const std::string& requestId,
                                  const std::string& data) {
  web::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", kMediaType},
                 {"Encryptkey", encryptKey},
                 {"Merchantid", merchantId},
                 {"Requestid", requestId}};
  req.body = data;
  return req;
}

Answer OpenAnswer(const web::ClientResult& sent, const web::ClientResponse& resp,
                  const std::string& path, const std::string& password,
                  std::function<std::string(const ParsedText&)> hmacOf,
                  const std::string& certificate) {
  Answer a;
  a.data = DecodeResponseBack(resp.body).Data;
  if (sent.err) {
    a.error = sent.err;
    return a;
  }
  OpenInput in;
  in.body = a.data;
  in.jsonBody = false;  // the body's "data" is read above
  in.encryptKey = IsNull(resp.headers.Values("Encryptkey"));
  in.keyStore = path;
  in.password = password;
  in.certificate = certificate;
  in.hmacOf = std::move(hmacOf);
  a.opened = Open(in);
  if (a.opened.noData) {
    a.response = "NO Data";
  } else if (const Step* failed = a.opened.Failed()) {
    a.error = failed->error;
  } else {
    a.response = a.opened.Text();
  }
  return a;
}

std::pair<std::string, Error> Post(const std::string& url, const std::string& encryptKey,
                                   const std::string& merchantId, const std::string& requestId,
                                   const std::string& data, const std::string& path,
                                   const std::string& password) {
  web::ClientResponse resp;
  web::ClientResult sent =
      web::Do(GatewayRequest(url, encryptKey, merchantId, requestId, data), resp);
  Answer a = OpenAnswer(sent, resp, path, password);
  // Only the text and the first error are returned; a caller that needs the single steps uses
  // OpenAnswer.
  return {std::move(a.response), std::move(a.error)};
}

}  // namespace utils
