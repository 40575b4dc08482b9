// The raw post tool: six form fields become one POST, and the answer's body
// is shown as it came. Nothing is signed, encrypted or decrypted here.
#include <string>

#include "gomod/App.hpp"
#include "utils/JsonUtils.hpp"
#include "web/client.hpp"
#include "web/console.hpp"
#include "web/form.hpp"

namespace gomod {

void PostRequest(ResponseWriter& w, const Request& r) {
  // A malformed pair is dropped by the parser; the rest is used.
  web::Values form = web::ParseForm(r);
  std::string apiurl = utils::IsNull(web::FormValues(form, "url"));
  std::string contentType = utils::IsNull(web::FormValues(form, "content-Type"));
  std::string merchantId = utils::IsNull(web::FormValues(form, "merchantId"));
  std::string requestId = utils::IsNull(web::FormValues(form, "requestId"));
  std::string encryptKey = utils::IsNull(web::FormValues(form, "encryptKey"));
  std::string data = utils::IsNull(web::FormValues(form, "data"));

  web::ClientRequest req;
  req.method = "POST";
  req.url = apiurl;
  req.headers = {{"Content-Type", contentType},
                 {"Encryptkey", encryptKey},
                 {"Merchantid", merchantId},
                 {"Requestid", requestId}};
  req.body = data;

  // The answer may be any markup; the browser must show it as text.
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");

  web::ClientResponse resp;
  web::ClientResult res = web::Do(req, resp);
  switch (res.stage) {
    case web::ClientStage::kBuild:
    case web::ClientStage::kSend:
      web::Println(
          {res.stage == web::ClientStage::kBuild ? "reqerr:" : "resperr:", res.err.Message()});
      // No answer to show: the operator sees why instead of an empty page.
      w.Write("请求失败：");
      w.Write(res.err.Message());
      return;
    case web::ClientStage::kRead:
      web::Println({"berr:", res.err.Message()});
      break;
    case web::ClientStage::kNone:
      break;
  }
  web::Println({"请求响应状态：", std::to_string(resp.status)});
  w.Write("请求响应内容：");
  w.Write(resp.body);
}

}  // namespace gomod
