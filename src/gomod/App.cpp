// The console's routes, one per operation row: its page on GET, its
// operation for every other method, or a handler for every method. Page
// templates are read on every request that shows them (relative to the
// working directory), so that an edited page shows without a restart.
#include "gomod/App.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "gomod/handlers.hpp"
#include "models/operations.hpp"
#include "utils/crypto.hpp"
#include "web/fileserver.hpp"
#include "web/mux.hpp"
#include "web/tmpl.hpp"

namespace gomod {
namespace {

// No content type is set: the server derives it from the first bytes.
void ShowPage(ResponseWriter& w, const std::string& path) {
  std::string page;
  // A true Error means the page could not be rendered. Its message then becomes the reply, and the
  // early return keeps the success path from touching the writer.
  if (base::Error err = web::RenderTemplateFile(path, page)) {
    w.Write("parse template error: " + err.Message());
    return;
  }
  // The writer is fresh: the page becomes its body uncopied.
  w.WriteHeader(200);
  w.MutableBody() = std::move(page);
}

using OperationFn = void (*)(ResponseWriter&, const Request&, const ExchangeOptions&);

template <class Op>
void Run(ResponseWriter& w, const Request& r, const ExchangeOptions& options) {
  OperationRequest(Op{}, w, r, options);
}

web::Inline AnswersOf(models::Inline answers) {
  switch (answers) {
    case models::Inline::kGet:
      return web::Inline::kGet;
    case models::Inline::kAlways:
      return web::Inline::kAlways;
    case models::Inline::kNever:
      break;
  }
  return web::Inline::kNever;
}

// The row's route: with a page and an operation, only the exact method
// "GET" shows the page ("get", HEAD and the rest go to the operation,
// untouched); a page alone shows for every method; an operation alone takes
// every method.
void Handle(web::ServeMux& mux, const models::Operation& row, OperationFn op,
            const std::shared_ptr<const ExchangeOptions>& opts) {
  std::string page(row.page);
  web::Handler h;
  if (page.empty()) {
    h = [opts, op](ResponseWriter& w, const Request& r) { op(w, r, *opts); };
  } else if (op == nullptr) {
    h = [page](ResponseWriter& w, const Request&) { ShowPage(w, page); };
  } else {
    h = [opts, page, op](ResponseWriter& w, const Request& r) {
      if (r.method == "GET") {
        ShowPage(w, page);
      } else {
        op(w, r, *opts);
      }
    };
  }
  mux.Handle(std::string(row.route), std::move(h), AnswersOf(row.answers));
}

}  // namespace

std::shared_ptr<const web::ServeMux> NewConsoleRoutes(ExchangeOptions options) {
  namespace routes = models::routes;
  if (!options.settings) {
    std::vector<std::string> ignored;
    options.settings = std::make_shared<const web::Settings>(web::ReadSettings(ignored));
  }
  auto opts = std::make_shared<const ExchangeOptions>(std::move(options));
  auto mux = std::make_shared<web::ServeMux>();
  // Files wait on no network: they are served where the connection runs.
  mux->Handle("/static/", web::FileServerAt("/static/", "src/velmora_onlinequickpay/static"),
              web::Inline::kAlways);
  models::ForEachOperation([&](auto op) {
    using Op = decltype(op);
    Handle(*mux, Op::info, Run<Op>, opts);
  });
  Handle(*mux, routes::kIndex, nullptr, opts);
  Handle(*mux, routes::kPost, PostRequest, opts);
  Handle(*mux, routes::kNotify, OrderNotify, opts);
  Handle(*mux, routes::kRefundNotify, RefundNotifyResponse, opts);
  Handle(*mux, routes::kCallback, OrderCallback, opts);
  if (opts->moreRoutes) opts->moreRoutes(*mux);
  return mux;
}

web::GuardRules ConsoleGuardRules() {
  web::GuardRules rules;
  for (const models::Operation& row : models::kRoutes) {
    if (row.anyHost) rules.any_host.emplace_back(row.route);
    if (row.changesState) rules.state_changing.emplace_back(row.route);
  }
  return rules;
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
