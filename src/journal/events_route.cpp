#include "journal/events_route.hpp"

namespace journal {

void ServeEvents(web::ResponseWriter& w, const web::Request& r, EventHub& hub,
                 const StreamFactory& open_stream) {
  if (r.method != "GET") {
    w.Header().Set("Allow", "GET");
    web::Error(w, "方法不允许", 405);
    return;
  }
  if (!open_stream) {
    web::Error(w, "实时更新不可用：页面改为定时刷新", 503);
    return;
  }
  // A first frame tells the browser how soon to reconnect.
  std::shared_ptr<web::StreamSource> source = hub.Subscribe("retry: 3000\n\n");
  if (!source) {
    w.Header().Set("Retry-After", "30");
    web::Error(w, "实时更新的订阅已满（QUICKPAY_MAX_SUBSCRIBERS）：页面改为定时刷新", 503);
    return;
  }
  w.Header().Set("Content-Type", "text/event-stream; charset=utf-8");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("X-Accel-Buffering", "no");
  if (!open_stream(w, std::move(source))) {
    web::Error(w, "实时更新不可用：页面改为定时刷新", 503);
  }
}

}  // namespace journal
