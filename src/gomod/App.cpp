// Page handlers: each route's page on GET, its operation for every other
// method; the notification and callback forwarders; the console's routes.
#include "gomod/App.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "models/operations.hpp"
#include "utils/crypto.hpp"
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

const ExchangeOptions& Defaults() {
  static const ExchangeOptions defaults;
  return defaults;
}

using OperationFn = void (*)(ResponseWriter&, const Request&, const ExchangeOptions&);

// Only the exact method "GET" shows the page; "get", HEAD and the rest go
// to the operation, untouched.
void PageOrOperation(ResponseWriter& w, const Request& r, const std::string& path,
                     OperationFn operation, const ExchangeOptions& options) {
  if (r.method == "GET") {
    ShowPage(w, path);
    return;
  }
  operation(w, r, options);
}

std::string QuickPayPage(const char* name) { return std::string(kQuickPayView) + name; }
std::string OnlinePayPage(const char* name) { return std::string(kOnlinePayView) + name; }

template <class Op>
std::string RouteOf() {
  return std::string(Op::info.route);
}

}  // namespace

void Index(ResponseWriter& w, const Request&) { ShowPage(w, kIndexPage); }

void BindCard(ResponseWriter& w, const Request& r) {
  PageOrOperation(w, r, QuickPayPage("bindCard.html"), BindCardRequest, Defaults());
}
void BindCardKaptcha(ResponseWriter& w, const Request& r) {
  PageOrOperation(w, r, QuickPayPage("bindCardKaptcha.html"), BindCardKaptchaRequest, Defaults());
}
void BindCardConfirm(ResponseWriter& w, const Request& r) {
  PageOrOperation(w, r, QuickPayPage("bindCardConfirm.html"), BindCardConfirmRequest, Defaults());
}
void BindCardQuery(ResponseWriter& w, const Request& r) {
  PageOrOperation(w, r, QuickPayPage("bindCardQuery.html"), BindCardQueryRequest, Defaults());
}
void UnbindCard(ResponseWriter& w, const Request& r) {
  PageOrOperation(w, r, QuickPayPage("unbindCard.html"), UnbindCardRequest, Defaults());
}
void ReceiptPayment(ResponseWriter& w, const Request& r) {
  PageOrOperation(w, r, QuickPayPage("receiptPayment.html"), ReceiptPaymentRequest, Defaults());
}
void Order(ResponseWriter& w, const Request& r) {
  PageOrOperation(w, r, OnlinePayPage("order.html"), OrderRequest, Defaults());
}
void Query(ResponseWriter& w, const Request& r) {
  PageOrOperation(w, r, OnlinePayPage("query.html"), QueryRequest, Defaults());
}
void Refund(ResponseWriter& w, const Request& r) {
  PageOrOperation(w, r, OnlinePayPage("refund.html"), RefundRequest, Defaults());
}
void RefundQuery(ResponseWriter& w, const Request& r) {
  PageOrOperation(w, r, OnlinePayPage("refundQuery.html"), RefundQueryRequest, Defaults());
}
void DataPost(ResponseWriter& w, const Request& r) {
  PageOrOperation(w, r, kPostPage, PostRequest, Defaults());
}

void Callback(ResponseWriter& w, const Request& r) { OrderCallback(w, r); }
void Notify(ResponseWriter& w, const Request& r) { OrderNotify(w, r); }
void RefundNotify(ResponseWriter& w, const Request& r) { RefundNotifyResponse(w, r); }

void BindCardRequest(ResponseWriter& w, const Request& r) { BindCardRequest(w, r, Defaults()); }
void BindCardKaptchaRequest(ResponseWriter& w, const Request& r) {
  BindCardKaptchaRequest(w, r, Defaults());
}
void BindCardConfirmRequest(ResponseWriter& w, const Request& r) {
  BindCardConfirmRequest(w, r, Defaults());
}
void BindCardQueryRequest(ResponseWriter& w, const Request& r) {
  BindCardQueryRequest(w, r, Defaults());
}
void UnbindCardRequest(ResponseWriter& w, const Request& r) { UnbindCardRequest(w, r, Defaults()); }
void ReceiptPaymentRequest(ResponseWriter& w, const Request& r) {
  ReceiptPaymentRequest(w, r, Defaults());
}
void OrderRequest(ResponseWriter& w, const Request& r) { OrderRequest(w, r, Defaults()); }
void QueryRequest(ResponseWriter& w, const Request& r) { QueryRequest(w, r, Defaults()); }
void RefundRequest(ResponseWriter& w, const Request& r) { RefundRequest(w, r, Defaults()); }
void RefundQueryRequest(ResponseWriter& w, const Request& r) {
  RefundQueryRequest(w, r, Defaults());
}
void PostRequest(ResponseWriter& w, const Request& r) { PostRequest(w, r, Defaults()); }
void OrderNotify(ResponseWriter& w, const Request& r) { OrderNotify(w, r, Defaults()); }
void RefundNotifyResponse(ResponseWriter& w, const Request& r) {
  RefundNotifyResponse(w, r, Defaults());
}
void OrderCallback(ResponseWriter& w, const Request& r) { OrderCallback(w, r, Defaults()); }

std::shared_ptr<const web::ServeMux> NewConsoleRoutes(ExchangeOptions options) {
  namespace ops = models::ops;
  using web::Inline;
  auto opts = std::make_shared<const ExchangeOptions>(std::move(options));
  auto page = [opts](std::string path, OperationFn op) -> web::Handler {
    return [opts, path = std::move(path), op](ResponseWriter& w, const Request& r) {
      PageOrOperation(w, r, path, op, *opts);
    };
  };
  auto forward = [opts](OperationFn op) -> web::Handler {
    return [opts, op](ResponseWriter& w, const Request& r) { op(w, r, *opts); };
  };
  auto mux = std::make_shared<web::ServeMux>();
  // Files and pages wait on no network: they are served where the
  // connection runs. Operations, notifications and /post go to workers.
  mux->Handle("/static/", web::FileServerAt("/static/", "src/velmora_onlinequickpay/static"),
              Inline::kAlways);
  mux->Handle("/", Index, Inline::kAlways);
  mux->Handle(RouteOf<ops::BindCard>(), page(QuickPayPage("bindCard.html"), BindCardRequest),
              Inline::kGet);
  mux->Handle(RouteOf<ops::BindCardKaptcha>(),
              page(QuickPayPage("bindCardKaptcha.html"), BindCardKaptchaRequest), Inline::kGet);
  mux->Handle(RouteOf<ops::BindCardConfirm>(),
              page(QuickPayPage("bindCardConfirm.html"), BindCardConfirmRequest), Inline::kGet);
  mux->Handle(RouteOf<ops::BindCardQuery>(),
              page(QuickPayPage("bindCardQuery.html"), BindCardQueryRequest), Inline::kGet);
  mux->Handle(RouteOf<ops::UnbindCard>(), page(QuickPayPage("unbindCard.html"), UnbindCardRequest),
              Inline::kGet);
  mux->Handle(RouteOf<ops::ReceiptPayment>(),
              page(QuickPayPage("receiptPayment.html"), ReceiptPaymentRequest), Inline::kGet);
  mux->Handle(RouteOf<ops::Order>(), page(OnlinePayPage("order.html"), OrderRequest), Inline::kGet);
  mux->Handle("/callback", forward(OrderCallback));
  mux->Handle("/notify", forward(OrderNotify));
  mux->Handle(RouteOf<ops::Query>(), page(OnlinePayPage("query.html"), QueryRequest), Inline::kGet);
  mux->Handle(RouteOf<ops::Refund>(), page(OnlinePayPage("refund.html"), RefundRequest),
              Inline::kGet);
  mux->Handle("/refundNotify", forward(RefundNotifyResponse));
  mux->Handle(RouteOf<ops::RefundQuery>(),
              page(OnlinePayPage("refundQuery.html"), RefundQueryRequest), Inline::kGet);
  mux->Handle("/post", page(kPostPage, PostRequest), Inline::kGet);
  if (opts->moreRoutes) opts->moreRoutes(*mux);
  return mux;
}

web::Handler NewConsoleMux(ExchangeOptions options) {
  std::shared_ptr<const web::ServeMux> mux = NewConsoleRoutes(std::move(options));
  return [mux](ResponseWriter& w, const Request& r) { mux->ServeHTTP(w, r); };
}

web::Handler NewConsoleMux() { return NewConsoleMux(ExchangeOptions{}); }

bool AnswersInline(const Request& r) {
  static const std::shared_ptr<const web::ServeMux> routes = NewConsoleRoutes({});
  return routes->RunsInline(r);
}

web::ServerOptions ConsoleServerOptions() {
  web::ServerOptions options;
  // One worker per core the process may run on (its affinity, as taskset or
  // a container's cpuset sets it), not per core of the machine: more workers
  // than cores only take turns, each with its library context gone cold.
  options.workers = std::max(2u, web::UsableCores());
  options.worker_init = utils::InitCryptoThread;
  return options;
}

}  // namespace gomod
