// Building and writing the feed object, the work of every "/now" request,
// with and without ASCII folding; and the folding alone.
#include <benchmark/benchmark.h>

#include <boost/asio/thread_pool.hpp>

#include "artwork/artwork_store.h"
#include "core/track.h"

namespace {

using namespace std::chrono_literals;

// Both variants set the same fields; only the title, artist, album and zone texts differ, and
// AlbumArtist and Artists are built from Artist, so they follow it.
vantro::Track sample(bool accented) {
  vantro::Track t;
  t.Source = "roon";
  t.State = "playing";
  t.Title = accented ? "Caf\u00e9 de Flore \u2013 R\u00e9mix (Live \u00e0 l\u2019Olympia)" : "Cafe de Flore - Remix (Live)";
  t.Artist = accented ? "Bj\u00f6rk & Sigur R\u00f3s" : "Bjork & Sigur Ros";
  t.Album = accented ? "Hom\u00f6genic \u00c6ther" : "Homogenic Aether";
  t.AlbumArtist = t.Artist;
  t.Artists = t.Artist + " / Ensemble";
  t.Genre = "Electronic";
  t.Year = 1997;
  t.Duration = 215.4;
  t.Position = 87.3;
  t.ID = "roon:zone-1:1234";
  t.Zone = accented ? "K\u00fcche" : "Kitchen";
  t.TrackNumber = 3;
  t.DiscNumber = 1;
  t.Volume = 42;
  t.ArtworkKey = "roon:0123456789abcdef";
  return t;
}

// The order of the members matters: art is given pool, so pool is built first and destroyed last.
struct Store {
  boost::asio::thread_pool pool{1};
  vantro::ArtworkStore art{pool, 16, 1s};
};

void BM_Feed(benchmark::State& state) {
  // Static, so the pool's thread starts once for all four runs and not inside the timing. Nothing
  // here asks the store for a cover, so each Path call is a lookup that finds none.
  static Store store;
  const bool ascii = state.range(0) != 0;
  const bool accented = state.range(1) != 0;
  const vantro::Track t = sample(accented);
  size_t bytes = 0;
  for (auto _ : state) {
    // The route looks the cover path up for every answer; so does the benchmark.
    std::string out = t.JSON(ascii, "http://192.168.1.20:8765", store.art.Path(t.ArtworkKey));
    // Summed from the real output, because folding can change its length.
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
// Each pair is {ascii, accented}: {1, 0} shows what folding costs on text that has nothing to
// fold.
BENCHMARK(BM_Feed)->ArgNames({"ascii", "accented"})->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1});

void BM_ToASCII(benchmark::State& state) {
  const std::string text = state.range(0) ? sample(true).text() : sample(false).text();
  for (auto _ : state) benchmark::DoNotOptimize(vantro::toASCII(text));
  // Counts the bytes read, not the folded bytes written as BM_Feed does.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ToASCII)->ArgName("accented")->Arg(0)->Arg(1);

}  // namespace
