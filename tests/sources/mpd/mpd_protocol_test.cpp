// What MPD's answers become in the feed, which command each /control action
// sends, and which server texts name a server: without a daemon.
#include <gtest/gtest.h>

#include <map>

#include "core/config.h"
#include "support/tempdir.h"
#include "web/settings_api.h"
#include "sources/mpd/mpd_protocol.h"
#include "sources/mpd/mpd_settings.h"

namespace vantro {
namespace {

const MpdPairs kPlaying = {{"volume", "64"},       {"repeat", "0"},    {"playlistlength", "5"},
                           {"state", "play"},      {"song", "1"},      {"songid", "2"},
                           {"time", "7:30"},       {"elapsed", "7.412"}, {"duration", "30.000"}};

const MpdPairs kSong = {{"file", "Åsa/Ünïcode “Album”/02 Straße.flac"},
                        {"Title", "Straße"},
                        {"Artist", "Motörhead"},
                        {"Artist", "Björk"},
                        {"AlbumArtist", "Various"},
                        {"Album", "Ünïcode “Album”"},
                        {"Genre", "Rock"},
                        {"Date", "2019-05-01"},
                        {"Track", "2/12"},
                        {"Disc", "1/2"},
                        {"duration", "30.000"}};

TEST(MpdTrack, TaggedFilePlaying) {
  const Track t = mpdTrack(kPlaying, kSong);
  EXPECT_EQ(t.Source, "mpd");
  EXPECT_EQ(t.State, "playing");
  EXPECT_EQ(t.Title, "Straße");
  EXPECT_EQ(t.Artist, "Motörhead, Björk");
  EXPECT_EQ(t.AlbumArtist, "Various");
  EXPECT_EQ(t.Album, "Ünïcode “Album”");
  EXPECT_EQ(t.Genre, "Rock");
  EXPECT_EQ(t.Year, 2019);
  EXPECT_EQ(t.TrackNumber, 2);
  EXPECT_EQ(t.TrackCount, 12);
  EXPECT_EQ(t.DiscNumber, 1);
  EXPECT_DOUBLE_EQ(t.Duration, 30.0);
  EXPECT_DOUBLE_EQ(t.Position, 7.412);
  EXPECT_EQ(t.Volume, 64);
  EXPECT_EQ(t.QueueIndex, 2);
  EXPECT_EQ(t.QueueCount, 5);
  EXPECT_EQ(t.QueueRemaining, 3);
  EXPECT_EQ(t.ID, "Åsa/Ünïcode “Album”/02 Straße.flac");
  EXPECT_EQ(t.ArtworkKey, "mpd:Åsa/Ünïcode “Album”/02 Straße.flac");
  EXPECT_EQ(t.ArtworkURL, "Åsa/Ünïcode “Album”/02 Straße.flac");
  EXPECT_FALSE(t.Error);
}

TEST(MpdTrack, StatesAndMissingFields) {
  struct Case {
    const char* what;
    MpdPairs status;
    MpdPairs song;
    std::string state;
    std::optional<int64_t> volume;
    double duration;
  };
  const Case cases[] = {
      {"paused", {{"state", "pause"}, {"volume", "100"}, {"elapsed", "3.0"}, {"duration", "9.5"}}, {{"file", "a.flac"}},
       "paused", 100, 9.5},
      // No mixer: MPD says -1 (or nothing), which is no volume at all.
      {"no mixer", {{"state", "play"}, {"volume", "-1"}}, {{"file", "a.flac"}}, "playing", std::nullopt, 0},
      {"old time field only", {{"state", "play"}, {"time", "7:215"}}, {{"file", "a.flac"}}, "playing", std::nullopt, 215},
      {"stopped keeps no song", {{"state", "stop"}, {"volume", "5"}}, {{"file", "a.flac"}, {"Title", "T"}}, "stopped", 5, 0},
      {"unknown state", {{"state", "weird"}}, {}, "stopped", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Track t = mpdTrack(c.status, c.song);
    EXPECT_EQ(t.State, c.state);
    EXPECT_EQ(t.Volume, c.volume);
    EXPECT_DOUBLE_EQ(t.Duration, c.duration);
    if (c.state == "stopped") {
      EXPECT_EQ(t.Title, "");
      EXPECT_EQ(t.ArtworkKey, "");
    }
  }
}

TEST(MpdTrack, UntaggedFileShowsItsName) {
  const Track t = mpdTrack({{"state", "play"}}, {{"file", "dir/sub/take 3.flac"}, {"Date", "unknown"}, {"Track", "x"}});
  EXPECT_EQ(t.Title, "take 3.flac");
  EXPECT_FALSE(t.Year);
  EXPECT_EQ(t.TrackNumber, 0);
}

TEST(MpdTrack, RadioStreamShowsStationAndStreamTitle) {
  const Track t = mpdTrack({{"state", "play"}, {"elapsed", "100.0"}},
                           {{"file", "http://radio.example/stream.mp3"}, {"Name", "Radio Öst"}, {"Title", "Artist - Song"}});
  EXPECT_EQ(t.Title, "Radio Öst");
  EXPECT_EQ(t.StreamTitle, "Artist - Song");
  EXPECT_EQ(t.text(), "Artist - Song");
  EXPECT_EQ(t.ArtworkKey, "");  // a stream has no file to read a picture from
  EXPECT_DOUBLE_EQ(t.Duration, 0);

  const Track quiet = mpdTrack({{"state", "play"}}, {{"file", "http://radio.example/s"}});
  EXPECT_EQ(quiet.Title, "http://radio.example/s");
  EXPECT_EQ(quiet.StreamTitle, "");
}

TEST(MpdControl, ActionsBecomeCommands) {
  Track playing = newTrack("mpd");
  playing.State = "playing";
  playing.Volume = 40;
  Track paused = playing;
  paused.State = "paused";
  Track stopped = newTrack("mpd");
  stopped.State = "stopped";

  struct Case {
    const char* action;
    std::optional<int64_t> value;
    const Track& now;
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {"play", {}, stopped, {"play"}, ""},
      {"play", {}, paused, {"pause", "0"}, ""},  // resumes rather than starting over
      {"pause", {}, playing, {"pause", "1"}, ""},
      {"playpause", {}, playing, {"pause", "1"}, ""},
      {"playpause", {}, paused, {"pause", "0"}, ""},
      {"playpause", {}, stopped, {"play"}, ""},
      {"stop", {}, playing, {"stop"}, ""},
      {"next", {}, playing, {"next"}, ""},
      {"previous", {}, playing, {"previous"}, ""},
      {"prev", {}, playing, {"previous"}, ""},
      {"volume", 150, playing, {"setvol", "100"}, ""},
      {"volume", -5, playing, {"setvol", "0"}, ""},
      {"volume", 37, playing, {"setvol", "37"}, ""},
      {"volume", {}, playing, {}, "volume needs value=0..100"},
      {"volume", 37, stopped, {}, "MPD has no adjustable volume"},
      {"seek", 90, playing, {"seekcur", "90"}, ""},
      {"seekby", -10, playing, {"seekcur", "-10"}, ""},
      {"seekby", 10, playing, {"seekcur", "+10"}, ""},
      {"seek", {}, playing, {}, "seek needs value=seconds"},
      {"PLAY", {}, playing, {}, "unknown action"},
      {"shuffle", {}, playing, {}, "unknown action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " in " + c.now.State);
    const MpdCommand got = mpdControl(c.action, c.value, c.now);
    EXPECT_EQ(got.args, c.args);
    EXPECT_EQ(got.error, c.error);
  }
}

TEST(MpdSettings, ServerTexts) {
  struct Case {
    const char* text;
    std::string host;
    uint16_t port;
    bool local;
    bool ok;
    std::string shown;
  };
  const Case cases[] = {
      {"music.local", "music.local", 6600, false, true, "music.local:6600"},
      {"192.168.1.20:6601", "192.168.1.20", 6601, false, true, "192.168.1.20:6601"},
      {"[::1]:6602", "::1", 6602, false, true, "[::1]:6602"},
      {"[fe80::1]", "fe80::1", 6600, false, true, "[fe80::1]:6600"},
      {"/run/mpd/socket", "/run/mpd/socket", 6600, true, true, "/run/mpd/socket"},
      {" box:6600 ", "box", 6600, false, true, "box:6600"},
      {"box:", "", 0, false, false, ""},
      {"box:0", "", 0, false, false, ""},
      {"box:65536", "", 0, false, false, ""},
      {"box:+66", "", 0, false, false, ""},
      {"box:66x", "", 0, false, false, ""},
      {"http://box", "", 0, false, false, ""},
      {"::1", "", 0, false, false, ""},
      {"[::1", "", 0, false, false, ""},
      {"bad host", "", 0, false, false, ""},
      {":6600", "", 0, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const MpdAddress a = parseMpdAddress(c.text);
    EXPECT_EQ(a.error.empty(), c.ok) << a.error;
    if (!c.ok) continue;
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.local, c.local);
    if (!c.local) {
      EXPECT_EQ(a.port, c.port);
    }
    EXPECT_EQ(a.text(), c.shown);
  }
}

// The declared settings travel through the four layers like the built-in ones.
TEST(MpdSettings, LayersOptionsEnvironmentAndFile) {
  registerMpdSettings();
  registerMpdSettings();  // idempotent
  int servers = 0;
  for (const auto& d : declaredSettings()) servers += d.key == kMpdServerKey;
  EXPECT_EQ(servers, 1);

  Config cfg;
  EXPECT_EQ(cfg.setting(kMpdServerKey), "");
  ASSERT_EQ(decodeConfig(R"({"MPD": {"Server": "box:6601", "password": "s3cret"}})", cfg), "");
  EXPECT_EQ(cfg.setting(kMpdServerKey), "box:6601");
  EXPECT_EQ(cfg.setting(kMpdPasswordKey), "s3cret");
  EXPECT_NE(decodeConfig(R"({"mpd": {"server": 5}})", cfg), "");

  const std::string file = configJSON(cfg);
  EXPECT_NE(file.find("\"mpd\": {\n    \"server\": \"box:6601\",\n    \"password\": \"s3cret\"\n  }\n}\n"),
            std::string::npos)
      << file;
  EXPECT_EQ(configJSON(cfg, true).find("s3cret"), std::string::npos);  // a secret is never shown
  Config back;
  ASSERT_EQ(decodeConfig(file, back), "");
  EXPECT_EQ(back.setting(kMpdServerKey), "box:6601");

  Options opts;
  std::string messages;
  ASSERT_EQ(readOptions({"-mpd-server", "/run/mpd/socket", "--mpd-password=pw", "-port", "9"}, opts, messages), "");
  EXPECT_EQ(opts.extra.at(std::string(kMpdServerKey)), "/run/mpd/socket");
  EXPECT_EQ(opts.extra.at(std::string(kMpdPasswordKey)), "pw");
  EXPECT_NE(readOptions({"-mpd-server"}, opts, messages), "");
  EXPECT_NE(usageText("/d").find("-mpd-password text"), std::string::npos);

  EXPECT_NE(std::find(declaringSources().begin(), declaringSources().end(), "mpd"), declaringSources().end());
}

// Loaded at start: the environment and the options lock what they set, the
// server's text is checked like every locked setting, and -prefer takes mpd.
TEST(MpdSettings, LoadedLockedAndChecked) {
  registerMpdSettings();
  fixtures::TempDir dir{"vantro-mpd-settings-"};
  auto load = [&](std::vector<std::string> args, std::map<std::string, std::string> vars) {
    args.insert(args.begin(), {"-data", dir.str()});
    std::string messages;
    return loadConfig(args, [vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    }, messages);
  };

  LoadResult r = load({"-prefer", "MPD"}, {{"VANTRO_MPD_SERVER", "box:6601"}, {"VANTRO_MPD_PASSWORD", "pw"}});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.cfg.setting(kMpdServerKey), "box:6601");
  EXPECT_EQ(r.cfg.setting(kMpdPasswordKey), "pw");
  EXPECT_EQ(r.lockedBy.at(std::string(kMpdServerKey)), "VANTRO_MPD_SERVER");
  EXPECT_EQ(r.cfg.PreferredSource, "mpd");
  EXPECT_EQ(lockedSettingsError(r), "");

  r = load({"-mpd-server", "/run/mpd/socket"}, {{"VANTRO_MPD_SERVER", "box"}});
  EXPECT_EQ(r.cfg.setting(kMpdServerKey), "/run/mpd/socket");
  EXPECT_EQ(r.lockedBy.at(std::string(kMpdServerKey)), "-mpd-server");

  r = load({"-mpd-server", "box:99999"}, {});
  EXPECT_EQ(lockedSettingsError(r),
            "-mpd-server: MPD server: give an address like 192.168.1.20, 192.168.1.20:6600 or /run/mpd/socket");

  Config c;
  c.PreferredSource = "spotify";
  EXPECT_EQ(validateSettings(c).rfind("preferred source must be recent, roon, plex", 0), 0u) << validateSettings(c);
  c.PreferredSource = " Mpd ";
  EXPECT_EQ(validateSettings(c), "");
  c.extra[std::string(kMpdPasswordKey)] = "  pass word \"quoted\"  ";
  EXPECT_EQ(validateSettings(c), "");
  EXPECT_EQ(c.setting(kMpdPasswordKey), "pass word \"quoted\"");
  c.extra[std::string(kMpdPasswordKey)] = "a\nb";
  EXPECT_EQ(validateSettings(c), "MPD password: a password can't hold a line break");
}

}  // namespace
}  // namespace vantro
