#pragma once
// The routes: one small function per path, looked up in a table, over what
// the App offers (NowPlaying), the display list and the event hub.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "core/app.h"
#include "web/display_list.h"
#include "web/events.h"
#include "web/http.h"

namespace vantro {

class Routes {
 public:
  // The routes of app; pushed answers (the event stream, long polls) run on io.
  Routes(NowPlaying& app, boost::asio::io_context& io);
  ~Routes();
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  // Answers one request: registers a polling display, finds the route of its
  // method and path, holds the query to the route's rules and answers
  // conditional requests of the validated routes.
  HttpAnswer serve(const HttpRequest& req);
  // The feed JSON of q: the body of /now and each event of /events.
  std::string feed(const FeedQuery& q);

  NowPlaying& app() noexcept { return app_; }
  DisplayList& displays() noexcept { return displays_; }
  EventHub& events() noexcept { return *events_; }

 private:
  NowPlaying& app_;
  DisplayList displays_;
  std::shared_ptr<EventHub> events_;
};

// The most bytes of a request body that the route of method and path reads;
// 0 when it reads none.
size_t requestBodyLimit(std::string_view method, std::string_view path) noexcept;

}  // namespace vantro
