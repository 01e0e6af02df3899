#pragma once
// A client inside with a recording connection in place of the WebSocket,
// an injected clock and a fresh data folder.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log.h"
#include "sources/roon/roon_impl.h"
#include "support/tempdir.h"

namespace vantro::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

class recordingConn : public roonConn {
 public:
  void write(std::string message) override {
    std::lock_guard lock(mu);
    raw.push_back(std::move(message));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(raw, {});
  }
  // The messages written since the last take, parsed.
  std::vector<mooMessage> messages() {
    std::vector<mooMessage> out;
    for (auto& r : take()) {
      auto m = parseMOO(r);
      EXPECT_TRUE(m) << r;
      if (m) out.push_back(*m);
    }
    return out;
  }

 private:
  std::mutex mu;
  std::vector<std::string> raw;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh data folder, and the log's messages (without the time of day and
// the line end) collected while the test runs.
class FolderAndLog : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSinkForTest([this](std::string_view line) {
      std::string_view msg = line.substr(std::min<size_t>(9, line.size()));
      if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
      std::lock_guard lock(logMu);
      logged.emplace_back(msg);
    });
  }
  void TearDown() override { setLogSinkForTest({}); }

  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu);
    return logged;
  }
  bool logHas(const std::string& text) {
    std::lock_guard lock(logMu);
    for (auto& l : logged)
      if (l == text) return true;
    return false;
  }
  std::vector<std::string> logSince(size_t from) {
    std::lock_guard lock(logMu);
    return {logged.begin() + std::min(from, logged.size()), logged.end()};
  }
  size_t logSize() {
    std::lock_guard lock(logMu);
    return logged.size();
  }

  fixtures::TempDir tmp{"vantro-roon-"};
  const std::filesystem::path dir = tmp.path();

 private:
  std::mutex logMu;
  std::vector<std::string> logged;
};

class RoonFixture : public FolderAndLog {
 protected:
  using Clock = std::chrono::steady_clock;

  void SetUp() override {
    FolderAndLog::SetUp();
    make();
  }

  // A fresh client inside on the data folder, attached to a fresh connection.
  void make(std::chrono::seconds pausedTimeout = 0s) {
    impl = std::make_shared<RoonClient::Impl>(io, dir.string(), pausedTimeout);
    impl->now = [this] { return t; };
    impl->SetOnChange([this] { ++notices; });
    attachNew();
  }

  void attachNew() {
    conn = std::make_shared<recordingConn>();
    ASSERT_TRUE(impl->attach(impl->runID, conn, "http://192.168.1.5:9330"));
  }

  // Feeds one message from the Core.
  void fromCore(const std::string& first, const std::string& id, const json* body = nullptr) {
    impl->handle(conn, encodeMOO(first, id, body));
  }

  // Runs the session's start and answers info and register as a Core would.
  void registerWith(const std::string& coreID, const std::string& name = "Studio Core",
                    const std::string& token = "tok-1") {
    impl->begin(impl->runID, conn);
    auto sent = conn->messages();
    ASSERT_EQ(sent.size(), 1u);
    const json info = {{"core_id", coreID}, {"display_name", name}, {"display_version", "2.0"}};
    fromCore("MOO/1 COMPLETE Success", sent[0].RequestID, &info);
    sent = conn->messages();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].Name, "register");
    lastRegister = json::parse(sent[0].Body);
    const json reg = {{"core_id", coreID}, {"display_name", name}, {"token", token}};
    fromCore("MOO/1 CONTINUE Registered", sent[0].RequestID, &reg);
    sent = conn->messages();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].Name, "subscribe_zones");
    zonesRequestID = sent[0].RequestID;
  }

  // A zone subscription message on the registered connection.
  void zonesFromCore(const std::string& name, const json& body) {
    fromCore("MOO/1 CONTINUE " + name, zonesRequestID, &body);
  }

  int pollNotices() {
    io.restart();
    io.poll();
    return notices;
  }

  boost::asio::io_context io;
  std::shared_ptr<RoonClient::Impl> impl;
  std::shared_ptr<recordingConn> conn;
  Clock::time_point t = Clock::time_point{} + 10000s;
  int notices = 0;
  json lastRegister;
  std::string zonesRequestID;
};

}  // namespace vantro::testing
