// The console's entry: the route table on one server at ":8082".
#include <string>

#include "gomod/App.hpp"
#include "utils/crypto.hpp"
#include "web/console.hpp"
#include "web/server.hpp"

int main() {
  // Each worker decodes keys on a library context of its own, so decodes on
  // different workers do not queue on the shared one.
  web::SetWorkerInit(utils::InitCryptoThread);
  web::Server server(gomod::NewConsoleMux());
  base::Error err = server.ListenAndServe(":8082");
  web::Println({"ListenAndServe:", err.Message()});
  return 0;
}
