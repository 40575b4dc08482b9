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
  w.Header().Set("Content-Type", "text/event-stream; charset=utf-8");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("X-Accel-Buffering", "no");
  std::shared_ptr<EventSink> sink = open_stream(w);
  if (!sink) {
    web::Error(w, "实时更新不可用：页面改为定时刷新", 503);
    return;
  }
  // A first frame tells the browser how soon to reconnect and shows at
  // once whether the peer is still there.
  if (sink->Send("retry: 3000\n\n")) hub.Subscribe(std::move(sink));
}

}  // namespace journal
