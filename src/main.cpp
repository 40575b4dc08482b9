// The console's entry: the route table on one server at ":8082".
#include <string>

#include "gomod/App.hpp"
#include "web/console.hpp"
#include "web/server.hpp"

int main() {
  web::Server server(gomod::NewConsoleMux());
  utils::Error err = server.ListenAndServe(":8082");
  web::Println({"ListenAndServe:", err.Message()});
  return 0;
}
