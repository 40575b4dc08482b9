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
  // The writer is fresh: the page becomes its body uncopied.
  w.WriteHeader(200);
  w.MutableBody() = std::move(page);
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

namespace {

// The route table, built once: the routes hold no state of their own.
const web::ServeMux& ConsoleRoutes() {
  static const web::ServeMux mux = [] {
    using web::Inline;
    web::ServeMux m;
    // Files and pages wait on no network: they are served where the
    // connection runs. Operations, notifications and /post go to workers.
    m.Handle("/static/",
             web::StripPrefix("/static/", web::FileServer("src/velmora_onlinequickpay/static")),
             Inline::kAlways);
    m.Handle("/", Index, Inline::kAlways);
    m.Handle("/bindCard", BindCard, Inline::kGet);
    m.Handle("/bindCardKaptcha", BindCardKaptcha, Inline::kGet);
    m.Handle("/bindCardConfirm", BindCardConfirm, Inline::kGet);
    m.Handle("/bindCardQuery", BindCardQuery, Inline::kGet);
    m.Handle("/unbindCard", UnbindCard, Inline::kGet);
    m.Handle("/receiptPayment", ReceiptPayment, Inline::kGet);
    m.Handle("/order", Order, Inline::kGet);
    m.Handle("/callback", Callback);
    m.Handle("/notify", Notify);
    m.Handle("/query", Query, Inline::kGet);
    m.Handle("/refund", Refund, Inline::kGet);
    m.Handle("/refundNotify", RefundNotify);
    m.Handle("/refundQuery", RefundQuery, Inline::kGet);
    m.Handle("/post", DataPost, Inline::kGet);
    return m;
  }();
  return mux;
}

}  // namespace

web::Handler NewConsoleMux() {
  const web::ServeMux& mux = ConsoleRoutes();
  return [&mux](ResponseWriter& w, const Request& r) { mux.ServeHTTP(w, r); };
}

bool AnswersInline(const Request& r) { return ConsoleRoutes().RunsInline(r); }

}  // namespace gomod
