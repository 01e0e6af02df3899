#pragma once
// The inside of RoonClient, shared by its units (roon_client.cpp: connection,
// registration, pairing file and MOO routing; zones.cpp: zones, tracks and
// transport control) and by their tests. Nothing here pulls in Beast.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sources/roon/roon_client.h"
#include "sources/roon/moo.h"

namespace vantro {

// ---- Zone records, as the Core reports them. Once stored they never change.

struct roonLines {
  std::string Line1, Line2, Line3;
};

struct roonNowPlaying {
  std::optional<double> SeekPosition;
  std::optional<double> Length;
  std::string ImageKey;
  roonLines OneLine, TwoLine, ThreeLine;
};

struct roonVolume {
  std::string Type;  // "incremental" has no scale
  std::optional<double> Min, Max, Value, Step;
};

struct roonOutput {
  std::string OutputID;
  std::optional<roonVolume> Volume;
};

struct roonZone {
  std::string ZoneID;
  std::string DisplayName;
  std::string State;
  std::optional<int64_t> QueueItemsRemaining;
  std::optional<roonNowPlaying> NowPlaying;
  std::vector<roonOutput> Outputs;
};

using zonePtr = std::shared_ptr<const roonZone>;

struct roonSeekChange {
  std::string ZoneID;
  std::optional<double> SeekPosition;
};

// A decoded subscription body. Null zone entries stay as null pointers.
struct roonZonesBody {
  std::vector<zonePtr> zones, added, changed;
  std::vector<std::string> removed;
  std::vector<roonSeekChange> seekChanged;
};

// The body as a zone subscription message, or nothing when it is not a JSON
// object of that shape (a member of the wrong type fails the whole body).
std::optional<roonZonesBody> decodeZonesBody(std::string_view body);

// "playing" and "loading".
bool isActiveState(std::string_view state) noexcept;

// The first output's volume in percent of its scale, rounded half away from
// zero and not clamped; nothing when the zone has no usable scale.
std::optional<int64_t> volumePercent(const roonZone& zone) noexcept;

// Unicode lower case (simple case mapping); bytes that are not UTF-8 stay as they are.
std::string zoneNameLower(std::string_view text);

// ---- The pairing record, mirrored in roon.json.

struct roonStore {
  std::map<std::string, std::string> Tokens;  // core id -> token
  std::string PairedCoreID;
};

// roon.json's bytes: two-space indentation, "tokens" then "paired_core_id"
// (left out when empty), no final line end.
std::string encodeStore(const roonStore& store);
// The record in roon.json's bytes; what cannot be read stays empty.
roonStore decodeStore(std::string_view data);

// ---- Transport of one session, as the MOO layer sees it.

// The connection of one session. write takes one whole message and returns
// at once; messages of several callers are written one after the other.
class roonConn {
 public:
  virtual ~roonConn() = default;
  virtual void write(std::string message) = 0;
};

// A MOO response callback: verb, name, body (possibly empty).
using mooCallback = std::function<void(const std::string& verb, const std::string& name, const std::string& body)>;

// host and port of a configured Core address; brackets go from the host.
std::pair<std::string, int> splitHostPortDefault(std::string_view text, int defaultPort);

// host:port, or [host]:port for an IPv6 host.
std::string hostPortText(const std::string& host, int port);

struct RoonClient::Impl : std::enable_shared_from_this<RoonClient::Impl> {
  using Clock = std::chrono::steady_clock;

  Impl(boost::asio::io_context& io, std::string dataDir, std::chrono::seconds pausedTimeout);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Timings of the connection loop; tests shorten them.
  struct timings {
    std::chrono::milliseconds discover{2000};
    std::chrono::milliseconds noCoreWait{5000};
    std::chrono::milliseconds retryWait{3000};
    std::chrono::milliseconds connectLimit{10000};
    std::chrono::milliseconds pingEvery{10000};
    std::chrono::milliseconds pingLimit{8000};
    std::chrono::milliseconds writeLimit{10000};
    uint64_t maxMessage = 16 * 1024 * 1024;
  };

  // -- Public operations (RoonClient forwards to these).
  void Start(std::string zone, std::string core);
  void Stop();
  void stopLocked();  // Stop's work; callers hold mu
  void SetZone(std::string zone);
  void SetPausedTimeout(std::chrono::seconds timeout);
  void SetBaseURL(std::string base);
  void SetOnChange(std::function<void()> fn);
  std::string Status() const;
  vantro::Track Track(const std::string& zone) const;
  std::vector<zoneState> ZoneStates() const;
  std::string Control(const std::string& zone, const std::string& action, std::optional<int64_t> value);

  // -- MOO routing. `run` names the loop the caller belongs to: state
  // changes of a loop that has been stopped or replaced are dropped.
  void send(roonConn& c, std::string_view firstLine, std::string_view requestID, const nlohmann::json* body);
  void request(const std::shared_ptr<roonConn>& c, std::string_view name, const nlohmann::json* body, mooCallback cb);
  void handle(const std::shared_ptr<roonConn>& c, std::string_view data);
  void handleIncoming(const std::shared_ptr<roonConn>& c, const mooMessage& m);

  // -- Session steps that follow the Core's answers.
  // Installs c as the current connection with a fresh request table; false when run is no longer current.
  bool attach(uint64_t run, const std::shared_ptr<roonConn>& c, const std::string& coreHTTPBase);
  // Sends the registry info request whose answer leads to registration.
  void begin(uint64_t run, const std::shared_ptr<roonConn>& c);
  void infoAnswered(uint64_t run, const std::shared_ptr<roonConn>& c, const std::string& body);
  void registered(uint64_t run, const std::shared_ptr<roonConn>& c, const std::string& name, const std::string& body);
  void zonesMessage(uint64_t run, const std::string& name, const std::string& body);
  nlohmann::json roonExtension() const;

  // -- Zone choice; callers hold mu.
  zonePtr pickZone(const std::string& name) const;
  bool pausedTooLong(const roonZone& zone) const;
  void applyZone(const zonePtr& zone, Clock::time_point at);
  void resetZones();
  std::string wanted(const std::string& zone) const { return zone.empty() ? preferredZone : zone; }

  // -- Status, notices, pairing file.
  void setStatus(uint64_t run, const std::string& text);
  void changed();
  std::string baseURL() const;
  void loadStore();
  // Writes roon.json; callers hold mu. Returns the error text, empty on success.
  std::string saveStore();
  std::string storePath() const;

  boost::asio::io_context& io;
  timings t;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  mutable std::mutex mu;
  std::function<void()> onChange;
  std::string BaseURL;  // "http://<lan address>:<port>", shown to the Core
  uint64_t runID = 0;  // bumped by Start and Stop
  std::function<void()> cancel;
  std::string preferredZone;
  std::string manualCore;
  Clock::duration pausedTimeout;
  std::string dataDir;
  std::string coreName;
  std::string coreID;
  std::string coreHTTP;
  std::string statusText = "Off";
  std::shared_ptr<roonConn> conn;
  int64_t nextID = 0;
  std::optional<std::map<int64_t, mooCallback>> handlers;
  std::map<std::string, zonePtr> zones;
  std::map<std::string, Clock::time_point> playingSince;
  std::map<std::string, Clock::time_point> lastPlayed;
  std::map<std::string, Clock::time_point> pausedAt;
  roonStore store;
};

}  // namespace vantro
