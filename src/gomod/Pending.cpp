// Operations whose work is not built yet answer with one plain line.
#include "gomod/App.hpp"

namespace gomod {
namespace {
void NotBuilt(ResponseWriter& w, const char* name) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Write(std::string(name) + ": this operation is not built yet\n");
}
}  // namespace

void PostRequest(ResponseWriter& w, Request&) { NotBuilt(w, "PostRequest"); }

}  // namespace gomod
