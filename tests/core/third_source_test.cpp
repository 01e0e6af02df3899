// A source added without touching the App, the routes or the other sources:
// a stand-in "radio" source on the list is arbitrated, shown and reported on
// like the two the program ships with.
#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/runtime.h"
#include "sources/source_list.h"
#include "support/tempdir.h"
#include "support/settings.h"
#include "web/routes.h"
#include "web/settings_api.h"

namespace vantro {
namespace {

using json = nlohmann::json;

// Shows that a source needs only the Source interface and a settings table to be arbitrated,
// served over the routes and offered on the settings form. The first test appends a RadioSource to
// the program's sources, sets its track and calls refresh, which reports that track to the App;
// the answers are then read through Routes. The second test works with the table alone: it puts
// radioTable() into the Config and goes through settingsJSON and postSettings. In both the Runtime
// is created before the App and stopped at the end.
class RadioSource final : public Source {
 public:
  // Public so that a test can set what the source is playing. A change reaches the App only with
  // the next refresh.
  Track now = newTrack("radio");

  std::string_view id() const noexcept override { return "radio"; }
  std::string_view label() const noexcept override { return "Radio"; }
  bool enabled(const Config&) const override { return true; }
  void start(const Config&, SourceSink&) override {}
  void stop() override {}
  bool apply(const Config&, const Config&) override { return false; }
  void refresh(const Config&, SourceSink& sink) override { sink.report(now); }
  // Built from the track passed in and not from now, so "tuned: playing" in /health shows that the
  // App handed over the track stored for this source.
  std::string status(const Track& stored) const override { return "tuned: " + stored.State; }
};

TEST(ThirdSource, IsArbitratedShownAndReportedOn) {
  fixtures::TempDir dir{"vantro-radio-"};
  Config cfg = defaultConfig();
  cfg.dataDir = dir.str();
  // With Roon and Plex off, radio is the only source that enabledSources reports, so the current
  // track can come from nowhere else.
  cfg.set("roon.enabled", false);
  cfg.set("plex.enabled", false);
  Runtime rt{1, 1};
  auto radio = std::make_shared<RadioSource>();
  SourceList sources = makeSources(cfg, rt);
  // Added before the App is built from the list. The test keeps its own pointer to the same
  // object, so it can change the track afterwards.
  sources.push_back(radio);
  App app(cfg, rt, sources);
  Routes routes(app, rt.io);
  // Returns the parsed body without looking at the status, which is why the refusal of /control
  // can be read in the same way.
  auto get = [&](std::string target) {
    HttpRequest r;
    r.method = "GET";
    r.target = std::move(target);
    r.headers = {{"Host", "h:1"}};
    return json::parse(routes.serve(r).bytes());
  };

  radio->now.State = "playing";
  radio->now.Title = "Shipping Forecast";
  // Must follow the changes to the track and precede the requests, which show what was last
  // reported.
  app.refresh();

  EXPECT_EQ(app.enabledSources(), std::vector<std::string>{"radio"});
  EXPECT_EQ(app.current("").Source, "radio");
  EXPECT_EQ(get("/now")["title"], "Shipping Forecast");
  EXPECT_EQ(get("/now?source=radio")["title"], "Shipping Forecast");
  EXPECT_EQ(get("/sources")["radio"]["state"], "playing");
  const json targets = get("/zones")["targets"];
  ASSERT_EQ(targets.size(), 2u);
  // Radio follows the one target before it. Its zone is an empty string, not missing, as the track
  // names none.
  EXPECT_EQ(targets[1], json({{"id", "radio"}, {"label", "Radio"}, {"source", "radio"}, {"state", "playing"}, {"zone", ""}}));
  const json health = get("/health");
  EXPECT_EQ(health["radio"], "tuned: playing");
  EXPECT_EQ(health["sources"], json({"radio"}));
  // The message uses the label "Radio", not the id.
  EXPECT_EQ(get("/control?action=play")["error"], "Radio can't be controlled from Vantro yet");
  rt.stop();
}

// The stand-in's settings: a table of its own, put beside the program's.
const SettingsTable& radioTable() {
  // Static because the configuration's tables keep a pointer to it.
  static const SettingsTable table = [] {
    SettingsTable t;
    t.section = "radio";
    t.label = "Radio";
    t.enabledKey = "radio.enabled";
    // As a secret its value never appears in the settings document; instead there is a
    // radio_key_set flag, and a post can send radio_key_clear.
    SettingDef key = SettingDef::text("radio.key", "").fromEnv("VANTRO_RADIO_KEY").as(SettingControl::Secret).shows("Key");
    t.settings = {
        SettingDef::flag("radio.enabled", false).as(SettingControl::Switch).shows("Radio"),
        SettingDef::text("radio.station", "fip").tidiedBy(tidyText).shows("Station", "e.g. `fip`", "a station"),
        std::move(key),
    };
    // Judges the values together, which a check on one setting cannot do: an empty station is
    // refused only while radio is switched on.
    t.check = [](const Config& next, const Config*) -> std::string {
      return next.flag("radio.enabled") && next.text("radio.station").empty() ? "Radio needs a station" : "";
    };
    return t;
  }();
  return table;
}

TEST(ThirdSource, ItsSettingsAreShownTakenCheckedAndSaved) {
  fixtures::TempDir dir{"vantro-radio-"};
  std::vector<const SettingsTable*> list = settingTables()->tables();
  list.push_back(&radioTable());
  Config cfg;
  // The tables go in before the values, because radio.key exists only in the added table.
  cfg.tables = std::make_shared<const SettingTables>(std::move(list));
  cfg.dataDir = dir.str();
  cfg.set("roon.enabled", false);
  cfg.set("radio.key", std::string("s3cret"));
  Runtime rt{1, 1};
  App app(cfg, rt, makeSources(cfg, rt));
  // Calls postSettings directly, without Routes, and returns the status together with the parsed
  // answer.
  auto post = [&](std::string body) {
    HttpRequest r;
    r.method = "POST";
    r.target = "/settings";
    r.headers = {{"Host", "127.0.0.1:8765"}, {"Content-Type", "application/json"}};
    r.body = std::move(body);
    auto [status, text] = postSettings(app, r);
    return std::make_pair(status, json::parse(text));
  };

  // The document: its values (the secret never), its flag, its section of the form.
  json doc = json::parse(settingsJSON(app));
  // The key reads as empty although "s3cret" is stored; the flag on the next line is what tells
  // that it is set.
  EXPECT_EQ(doc["settings"]["radio"], json({{"enabled", false}, {"station", "fip"}, {"key", ""}}));
  EXPECT_EQ(doc["radio_key_set"], true);
  const json& sections = doc["form"];
  ASSERT_EQ(sections.size(), 5u);
  EXPECT_EQ(sections[3]["id"], "radio");
  EXPECT_EQ(sections[3]["switch"], "radio.enabled");
  // The first field is the station: the enabled flag is not among the fields, since it serves as
  // the section's switch.
  EXPECT_EQ(sections[3]["fields"][0], json({{"control", "text"}, {"hint", "e.g. `fip`"}, {"key", "radio.station"},
                                            {"kind", "text"}, {"label", "Station"}, {"placeholder", "a station"}}));
  EXPECT_EQ(sections[4]["id"], "general");
  const json& prefer = sections[4]["fields"][2];
  // Stops here if the general fields are in another order, as the choices below would then belong
  // to another setting.
  ASSERT_EQ(prefer["key"], "preferred_source");
  EXPECT_EQ(prefer["choices"].back(), json({{"text", "Radio"}, {"value", "radio"}}));

  // A post: its table's check, then its values, tidied, with the secret kept.
  auto [status, answer] = post(R"({"radio":{"enabled":true,"station":"  "}})");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(answer["error"], "Radio needs a station");
  // "Radio" is taken as the id "radio" and the station is trimmed. The empty key means unchanged,
  // so the form can send back what it was shown without wiping the secret.
  std::tie(status, answer) = post(R"({"preferred_source":"Radio","radio":{"enabled":true,"station":" tsf ","key":""}})");
  EXPECT_EQ(status, 200) << answer.dump();
  const Config now = app.conf();
  EXPECT_EQ(now.PreferredSource, "radio");
  EXPECT_TRUE(now.flag("radio.enabled"));
  EXPECT_EQ(now.text("radio.station"), "tsf");
  EXPECT_EQ(now.text("radio.key"), "s3cret");
  const json file = json::parse(std::ifstream(configPath(dir.str())));
  // The file, unlike the document, holds the key itself, or it would be lost at the next start.
  EXPECT_EQ(file["radio"], json({{"enabled", true}, {"station", "tsf"}, {"key", "s3cret"}}));

  // Cleared only when asked.
  std::tie(status, answer) = post(R"({"radio_key_clear":true})");
  EXPECT_EQ(status, 200);
  // An empty key in a post keeps the old one, so removing it takes this separate flag.
  EXPECT_EQ(app.conf().text("radio.key"), "");
  rt.stop();
}

}  // namespace
}  // namespace vantro
