// The raw post tool: six form fields become one POST, and the answer's body
// is shown as it came. Nothing is signed, encrypted or decrypted here.
#include <memory>
#include <string>

#include "gomod/exchange.hpp"
#include "gomod/handlers.hpp"
#include "web/client.hpp"
#include "web/form.hpp"

namespace gomod {

void PostRequest(ResponseWriter& w, const Request& r, const ExchangeOptions& options) {
  auto x = std::make_shared<Exchange>(w, r, ExchangeTrace::Kind::kPost, options);
  // A malformed pair is dropped by the parser; the rest is used.
  const web::Values& form = x->Trace().form = web::ParseForm(r);
  web::ClientRequest req;
  req.method = "POST";
  req.url = FormValue(form, "url");
  std::string contentType = FormValue(form, "content-Type");
  std::string merchantId = FormValue(form, "merchantId");
  std::string requestId = FormValue(form, "requestId");
  std::string encryptKey = FormValue(form, "encryptKey");
  req.body = FormValue(form, "data");
  req.headers = {{"Content-Type", contentType},
                 {"Encryptkey", encryptKey},
                 {"Merchantid", merchantId},
                 {"Requestid", requestId}};
  x->Trace().entry.gateway_url = req.url;

  // The answer may be any markup; the browser must show it as text.
  BeginTextReply(w);

  x->Send(std::move(req), [x](web::ClientResult res, web::ClientResponse resp) {
    switch (res.stage) {
      case web::ClientStage::kBuild:
      case web::ClientStage::kSend:
        x->Line(
            {res.stage == web::ClientStage::kBuild ? "reqerr:" : "resperr:", res.err.Message()});
        // No answer to show: the operator sees why instead of an empty page.
        x->Write("请求失败：");
        x->Write(res.err.Message());
        x->Finish();
        return;
      case web::ClientStage::kRead:
        x->Line({"berr:", res.err.Message()});
        break;
      case web::ClientStage::kNone:
        break;
    }
    ExchangeTrace& t = x->Trace();
    t.entry.answer_status = resp.status;
    t.entry.answer_headers = resp.headers.Fields();
    t.entry.answer = resp.body;
    x->Line({"请求响应状态：", std::to_string(resp.status)});
    if (res.too_large) {
      // Past the cap nothing was kept to show: the operator sees why.
      x->Write("请求失败：");
      x->Write(res.err.Message());
    } else {
      x->Write("请求响应内容：");
      x->Write(resp.body);
    }
    x->Finish();
  });
}

}  // namespace gomod
