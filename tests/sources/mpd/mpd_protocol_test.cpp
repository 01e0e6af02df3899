// What MPD's answers become in the feed and which command each /control
// action sends: without a daemon.
#include <gtest/gtest.h>

#include "sources/mpd/mpd_protocol.h"

namespace vantro {
namespace {

// Checks two translations. mpdTrack turns the pairs of a status answer and a song answer into a
// Track; mpdControl turns an action, an optional value and the current Track into the words of one
// command, or into an error text. Pairs are a list and not a map, because a key may come more than
// once. The play state steers both: it decides whether the song is shown at all, and whether
// "play" starts or resumes.
const MpdPairs kPlaying = {{"volume", "64"},       {"repeat", "0"},    {"playlistlength", "5"},
                           {"state", "play"},      {"song", "1"},      {"songid", "2"},
                           {"time", "7:30"},       {"elapsed", "7.412"}, {"duration", "30.000"}};

// MPD sends a tag with several values as several pairs, here the two Artists. The accents and
// curly quotes have to come through unchanged, in the file name too.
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
  // The year is taken from the front of "2019-05-01".
  EXPECT_EQ(t.Year, 2019);
  // "2/12" is split at the slash into number and count.
  EXPECT_EQ(t.TrackNumber, 2);
  EXPECT_EQ(t.TrackCount, 12);
  EXPECT_EQ(t.DiscNumber, 1);
  EXPECT_DOUBLE_EQ(t.Duration, 30.0);
  // elapsed, with its fraction, wins over the whole seconds in time "7:30".
  EXPECT_DOUBLE_EQ(t.Position, 7.412);
  EXPECT_EQ(t.Volume, 64);
  // MPD counts songs from 0 and the feed from 1: song 1 is place 2, and of 5 songs 3 remain.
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
  // Where duration is absent, the part of time after the colon stands in: "7:215" gives 215. A
  // state that isn't known counts as stopped.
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
    // MPD can still name a current song when stopped; neither its title nor its artwork may show.
    if (c.state == "stopped") {
      EXPECT_EQ(t.Title, "");
      EXPECT_EQ(t.ArtworkKey, "");
    }
  }
}

TEST(MpdTrack, UntaggedFileShowsItsName) {
  // Without a Title, the part after the last slash is shown. Text that isn't a number leaves Year
  // unset but TrackNumber at 0.
  const Track t = mpdTrack({{"state", "play"}}, {{"file", "dir/sub/take 3.flac"}, {"Date", "unknown"}, {"Track", "x"}});
  EXPECT_EQ(t.Title, "take 3.flac");
  EXPECT_FALSE(t.Year);
  EXPECT_EQ(t.TrackNumber, 0);
}

TEST(MpdTrack, RadioStreamShowsStationAndStreamTitle) {
  // A stream's Name becomes the Title, and its own Title, which changes with each song, goes to
  // StreamTitle; text() prefers the latter.
  const Track t = mpdTrack({{"state", "play"}, {"elapsed", "100.0"}},
                           {{"file", "http://radio.example/stream.mp3"}, {"Name", "Radio Öst"}, {"Title", "Artist - Song"}});
  EXPECT_EQ(t.Title, "Radio Öst");
  EXPECT_EQ(t.StreamTitle, "Artist - Song");
  EXPECT_EQ(t.text(), "Artist - Song");
  EXPECT_EQ(t.ArtworkKey, "");  // a stream has no file to read a picture from
  EXPECT_DOUBLE_EQ(t.Duration, 0);

  // With no Name the whole address is the title, not cut at the last slash as a file's path is.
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
  // Volume isn't set here, unlike in the two tracks above; the case that refuses volume 37 uses
  // this track.
  Track stopped = newTrack("mpd");
  stopped.State = "stopped";

  struct Case {
    const char* action;
    std::optional<int64_t> value;
    // A reference, so the three tracks have to outlive the table.
    const Track& now;
    std::vector<std::string> args;
    std::string error;
  };
  // Volume is clamped to 0..100, so 150 sends 100 and -5 sends 0. seekcur reads a sign as relative
  // to the current position, so seekby 10 must send "+10": a bare "10" would jump to the tenth
  // second. Action names are matched by exact case.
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
    // Args are compared in the error cases too: a refused action must leave no command to send.
    const MpdCommand got = mpdControl(c.action, c.value, c.now);
    EXPECT_EQ(got.args, c.args);
    EXPECT_EQ(got.error, c.error);
  }
}

}  // namespace
}  // namespace vantro
