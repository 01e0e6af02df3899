#pragma once
// The routes: one small function per path, looked up in a table, over what
// the App offers (NowPlaying), the display list and the event hub.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "core/app.h"
#include "web/display_list.h"
#include "web/http.h"

namespace vantro {

class EventHub;

class Routes {
 public:
  // The routes of app; pushed answers (the event stream, long polls) run on io.
  Routes(NowPlaying& app, boost::asio::io_context& io);
  ~Routes();
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  // Answers one request: registers a polling display, routes by method and
  // path, and answers conditional requests of the validated paths.
  HttpAnswer serve(const HttpRequest& req);
  // The answer of a GET to path, without validators.
  HttpAnswer get(std::string_view path, const Query& query, std::string_view host);

  NowPlaying& app() noexcept { return app_; }
  DisplayList& displays() noexcept { return displays_; }
  EventHub& events() noexcept { return *events_; }

 private:
  NowPlaying& app_;
  DisplayList displays_;
  std::shared_ptr<EventHub> events_;
};

}  // namespace vantro
