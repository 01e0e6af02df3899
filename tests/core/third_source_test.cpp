// A source added without touching the App, the routes or the other sources:
// a stand-in "radio" source on the list is arbitrated, shown and reported on
// like the two the program ships with.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/runtime.h"
#include "sources/source_list.h"
#include "support/tempdir.h"
#include "web/routes.h"

namespace vantro {
namespace {

using json = nlohmann::json;

class RadioSource final : public Source {
 public:
  Track now = newTrack("radio");

  std::string_view id() const noexcept override { return "radio"; }
  std::string_view label() const noexcept override { return "Radio"; }
  bool enabled(const Config&) const override { return true; }
  void start(const Config&, SourceSink&) override {}
  void stop() override {}
  bool apply(const Config&, const Config&) override { return false; }
  void refresh(const Config&, SourceSink& sink) override { sink.report(now); }
  std::string status(const Track& stored) const override { return "tuned: " + stored.State; }
};

TEST(ThirdSource, IsArbitratedShownAndReportedOn) {
  fixtures::TempDir dir{"vantro-radio-"};
  Config cfg;
  cfg.dataDir = dir.str();
  cfg.Roon.Enabled = false;
  cfg.Plex.Enabled = false;
  Runtime rt{1, 1};
  auto radio = std::make_shared<RadioSource>();
  SourceList sources = makeSources(cfg, rt);
  sources.push_back(radio);
  App app(cfg, rt, sources);
  Routes routes(app, rt.io);
  auto get = [&](std::string target) {
    HttpRequest r;
    r.method = "GET";
    r.target = std::move(target);
    r.headers = {{"Host", "h:1"}};
    return json::parse(routes.serve(r).bytes());
  };

  radio->now.State = "playing";
  radio->now.Title = "Shipping Forecast";
  app.refresh();

  EXPECT_EQ(app.enabledSources(), std::vector<std::string>{"radio"});
  EXPECT_EQ(app.current("").Source, "radio");
  EXPECT_EQ(get("/now")["title"], "Shipping Forecast");
  EXPECT_EQ(get("/now?source=radio")["title"], "Shipping Forecast");
  EXPECT_EQ(get("/sources")["radio"]["state"], "playing");
  const json targets = get("/zones")["targets"];
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[1], json({{"id", "radio"}, {"label", "Radio"}, {"source", "radio"}, {"state", "playing"}, {"zone", ""}}));
  const json health = get("/health");
  EXPECT_EQ(health["radio"], "tuned: playing");
  EXPECT_EQ(health["sources"], json({"radio"}));
  EXPECT_EQ(get("/control?action=play")["error"], "Radio can't be controlled from Vantro yet");
  rt.stop();
}

}  // namespace
}  // namespace vantro
