#pragma once
// The console's route table as one handler, for the test binaries that see
// gomod (header only: the support library itself stays below it). The
// settings are read when the table is built, as at the console's start:
// build it after setting the environment and the working directory.
#include <memory>
#include <utility>

#include "gomod/App.hpp"
#include "web/http.hpp"

namespace testsupport {

inline web::Handler ConsoleRoutes(gomod::ExchangeOptions options) {
  std::shared_ptr<const web::ServeMux> mux = gomod::NewConsoleRoutes(std::move(options));
  return [mux](web::ResponseWriter& w, const web::Request& r) { mux->ServeHTTP(w, r); };
}

// With the default options, for ConsoleBench::Get.
inline web::Handler DefaultConsoleRoutes() { return ConsoleRoutes({}); }

}  // namespace testsupport
