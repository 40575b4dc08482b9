// Page handlers: each route's page on GET, its operation for every other
// method; the notification and callback forwarders; the console's routes.
#include "gomod/App.hpp"

#include <memory>
#include <string>

#include "base/error.hpp"
#include "web/fileserver.hpp"
#include "web/mux.hpp"
#include "web/tmpl.hpp"

namespace gomod {
namespace {

// Template paths are relative to the working directory, read on every GET
// so that an edited page shows without a restart.
constexpr const char* kIndexPage = "src/velmora_onlinequickpay/view/index.html";
constexpr const char* kQuickPayView = "src/velmora_onlinequickpay/view/qonlinepay/";
constexpr const char* kOnlinePayView = "src/velmora_onlinequickpay/view/onlinepay/";
constexpr const char* kPostPage = "src/velmora/view/post.html";

// No content type is set: the server derives it from the first bytes.
void ShowPage(ResponseWriter& w, const std::string& path) {
  std::string page;
  if (base::Error err = web::RenderTemplateFile(path, page)) {
    w.Write("parse template error: " + err.Message());
    return;
  }
  w.Write(page);
}

// Only the exact method "GET" shows the page; "get", HEAD and the rest go
// to the operation, untouched.
void PageOrOperation(ResponseWriter& w, const Request& r, const std::string& path,
                     void (*operation)(ResponseWriter&, const Request&)) {
  if (r.method == "GET") {
    ShowPage(w, path);
    return;
  }
  operation(w, r);
}

}  // namespace

void Index(ResponseWriter& w, const Request&) { ShowPage(w, kIndexPage); }

void BindCard(ResponseWriter& w, const Request& r) {
  PageOrOperation(w, r, std::string(kQuickPayView) + "bindCard.html", BindCardRequest);
}
void BindCardKaptcha(ResponseWriter& w, const Request& r) {
  PageOrOperation(w, r, std::string(kQuickPayView) + "bindCardKaptcha.html",
                  BindCardKaptchaRequest);
}
void BindCardConfirm(ResponseWriter& w, const Request& r) {
  PageOrOperation(w, r, std::string(kQuickPayView) + "bindCardConfirm.html",
                  BindCardConfirmRequest);
}
void BindCardQuery(ResponseWriter& w, const Request& r) {
  PageOrOperation(w, r, std::string(kQuickPayView) + "bindCardQuery.html", BindCardQueryRequest);
}
void UnbindCard(ResponseWriter& w, const Request& r) {
  PageOrOperation(w, r, std::string(kQuickPayView) + "unbindCard.html", UnbindCardRequest);
}
void ReceiptPayment(ResponseWriter& w, const Request& r) {
  PageOrOperation(w, r, std::string(kQuickPayView) + "receiptPayment.html", ReceiptPaymentRequest);
}
void Order(ResponseWriter& w, const Request& r) {
  PageOrOperation(w, r, std::string(kOnlinePayView) + "order.html", OrderRequest);
}
void Query(ResponseWriter& w, const Request& r) {
  PageOrOperation(w, r, std::string(kOnlinePayView) + "query.html", QueryRequest);
}
void Refund(ResponseWriter& w, const Request& r) {
  PageOrOperation(w, r, std::string(kOnlinePayView) + "refund.html", RefundRequest);
}
void RefundQuery(ResponseWriter& w, const Request& r) {
  PageOrOperation(w, r, std::string(kOnlinePayView) + "refundQuery.html", RefundQueryRequest);
}
void DataPost(ResponseWriter& w, const Request& r) {
  PageOrOperation(w, r, kPostPage, PostRequest);
}

void Callback(ResponseWriter& w, const Request& r) { OrderCallback(w, r); }
void Notify(ResponseWriter& w, const Request& r) { OrderNotify(w, r); }
void RefundNotify(ResponseWriter& w, const Request& r) { RefundNotifyResponse(w, r); }

web::Handler NewConsoleMux() { return NewConsoleMux(nullptr); }

web::Handler NewConsoleMux(const std::function<void(web::ServeMux&)>& more) {
  auto mux = std::make_shared<web::ServeMux>();
  mux->Handle("/static/",
              web::StripPrefix("/static/", web::FileServer("src/velmora_onlinequickpay/static")));
  mux->Handle("/", Index);
  mux->Handle("/bindCard", BindCard);
  mux->Handle("/bindCardKaptcha", BindCardKaptcha);
  mux->Handle("/bindCardConfirm", BindCardConfirm);
  mux->Handle("/bindCardQuery", BindCardQuery);
  mux->Handle("/unbindCard", UnbindCard);
  mux->Handle("/receiptPayment", ReceiptPayment);
  mux->Handle("/order", Order);
  mux->Handle("/callback", Callback);
  mux->Handle("/notify", Notify);
  mux->Handle("/query", Query);
  mux->Handle("/refund", Refund);
  mux->Handle("/refundNotify", RefundNotify);
  mux->Handle("/refundQuery", RefundQuery);
  mux->Handle("/post", DataPost);
  if (more) more(*mux);
  return [mux](ResponseWriter& w, const Request& r) { mux->ServeHTTP(w, r); };
}

}  // namespace gomod
