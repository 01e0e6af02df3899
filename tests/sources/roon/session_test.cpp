// MOO routing, the answers to the Core's own requests, registration and the
// pairing file, driven through a recording connection.
#include <cstdlib>

#include "sources/roon/fixture.h"
#include "core/version.h"

namespace vantro {
namespace {

using namespace vantro::testing;

using RoonSession = RoonFixture;

// Ids are handed out in sending order from 0, and a request without a body leaves out both content
// headers. Content-Length counts the bytes of the compact JSON: {"k":1} is 7.
TEST_F(RoonSession, RequestIdsCountFromZeroPerConnection) {
  impl->request(conn, "a:1/x", nullptr, nullptr);
  const json body = {{"k", 1}};
  impl->request(conn, "a:1/y", &body, nullptr);
  auto sent = conn->take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "MOO/1 REQUEST a:1/x\nRequest-Id: 0\n\n");
  EXPECT_EQ(sent[1], "MOO/1 REQUEST a:1/y\nRequest-Id: 1\nContent-Length: 7\nContent-Type: application/json\n\n{\"k\":1}");

  // A request on a connection that is no longer current goes nowhere.
  auto old = conn;
  // The copy in old keeps the replaced connection alive, so the test can still look at what was
  // sent on it.
  attachNew();
  impl->request(old, "a:1/x", nullptr, nullptr);
  EXPECT_TRUE(old->take().empty());
  impl->request(conn, "a:1/x", nullptr, nullptr);
  auto fresh = conn->messages();
  ASSERT_EQ(fresh.size(), 1u);
  // The new connection starts at 0 again, and the attempt on the old one used up no number.
  EXPECT_EQ(fresh[0].RequestID, "0");

  // After the session has ended (no table) nothing is sent either.
  impl->handlers.reset();
  // The connection is still the current one here. The missing handler table alone stops the
  // request.
  impl->request(conn, "a:1/x", nullptr, nullptr);
  EXPECT_TRUE(conn->take().empty());
}

TEST_F(RoonSession, ContinueKeepsTheCallbackCompleteRemovesIt) {
  std::vector<std::string> seen;
  // The callback gets the verb, the name and the raw body text. It stays registered under id 0
  // until a COMPLETE has been delivered.
  impl->request(conn, "a:1/sub", nullptr, [&](const std::string& verb, const std::string& name, const std::string& body) {
    seen.push_back(verb + " " + name + " " + body);
  });
  const json one = {{"n", 1}};
  fromCore("MOO/1 CONTINUE Subscribed", "0", &one);
  // Without a body the callback gets an empty string, which is why the expected entry ends in a
  // space.
  fromCore("MOO/1 CONTINUE Changed", "0");
  fromCore("MOO/1 COMPLETE Unsubscribed", "0");
  // The COMPLETE above removed the handler for id 0, so this message reaches nobody and seen stays
  // at three entries.
  fromCore("MOO/1 CONTINUE Changed", "0");
  EXPECT_EQ(seen, (std::vector<std::string>{"CONTINUE Subscribed {\"n\":1}", "CONTINUE Changed ", "COMPLETE Unsubscribed "}));
}

TEST_F(RoonSession, ResponsesThatMatchNoRequestAreDropped) {
  int calls = 0;
  impl->request(conn, "a:1/x", nullptr, [&](auto&&...) { ++calls; });
  conn->take();
  // Only id 0 is pending. The list tries an id that is no number, a missing id, an unknown id, and
  // a header name in lower case, which is not recognised although its id would match. The last two
  // fail on the first line, one of them despite a matching Request-Id.
  for (const char* bytes : {"MOO/1 COMPLETE Success\nRequest-Id: x\n\n", "MOO/1 COMPLETE Success\n\n",
                            "MOO/1 COMPLETE Success\nRequest-Id: 7\n\n", "MOO/1 COMPLETE Success\nrequest-id: 0\n\n",
                            "not moo at all", "HTTP/1.1 200 OK\nRequest-Id: 0\n\n"})
    impl->handle(conn, bytes);
  EXPECT_EQ(calls, 0);
  // A bad response is dropped silently: nothing goes back to the Core, not even an error.
  EXPECT_TRUE(conn->take().empty());

  // Ids restart per connection: an answer read late from an old one is not delivered.
  auto old = conn;
  // From here both connections have handed out id 0, so the id alone cannot tell their answers
  // apart. The connection passed to handle has to decide.
  attachNew();
  impl->request(conn, "a:1/x", nullptr, [&](auto&&...) { ++calls; });
  impl->handle(old, "MOO/1 COMPLETE Success\nRequest-Id: 0\n\n");
  EXPECT_EQ(calls, 0);
  // Spaces around the id are trimmed before it is matched, so this one counts as 0.
  impl->handle(conn, "MOO/1 COMPLETE Success\nRequest-Id:   0  \n\n");
  EXPECT_EQ(calls, 1);
}

TEST_F(RoonSession, AnswersTheCoresRequests) {
  struct Case {
    std::string first, id;
    std::string answer;  // "" = no answer
  };
  // The Core's id is echoed as text, so "x9" comes back unchanged. A name starting with
  // unsubscribe_ is confirmed for an unknown service too. A request without a slash has an empty
  // service part, so "ping" is reported as "/ping". The pairing id is an empty string until a Core
  // has registered.
  const std::vector<Case> cases = {
      {"MOO/1 REQUEST com.roonlabs.ping:1/ping", "17", "MOO/1 COMPLETE Success\nRequest-Id: 17\n\n"},
      {"MOO/1 REQUEST com.roonlabs.status:1/subscribe_status", "3",
       "MOO/1 CONTINUE Subscribed\nRequest-Id: 3\nContent-Length: 50\nContent-Type: application/json\n\n"
       "{\"is_error\":false,\"message\":\"Connected to Vantro\"}"},
      {"MOO/1 REQUEST com.roonlabs.status:1/get_status", "x9",
       "MOO/1 COMPLETE Success\nRequest-Id: x9\nContent-Length: 50\nContent-Type: application/json\n\n"
       "{\"is_error\":false,\"message\":\"Connected to Vantro\"}"},
      {"MOO/1 REQUEST com.roonlabs.pairing:1/subscribe_pairing", "4",
       "MOO/1 CONTINUE Subscribed\nRequest-Id: 4\nContent-Length: 21\nContent-Type: application/json\n\n"
       "{\"paired_core_id\":\"\"}"},
      {"MOO/1 REQUEST com.roonlabs.pairing:1/get_pairing", "5",
       "MOO/1 COMPLETE Success\nRequest-Id: 5\nContent-Length: 21\nContent-Type: application/json\n\n"
       "{\"paired_core_id\":\"\"}"},
      {"MOO/1 REQUEST com.roonlabs.status:1/unsubscribe_status", "6", "MOO/1 COMPLETE Unsubscribed\nRequest-Id: 6\n\n"},
      {"MOO/1 REQUEST other:1/unsubscribe_anything", "6", "MOO/1 COMPLETE Unsubscribed\nRequest-Id: 6\n\n"},
      {"MOO/1 REQUEST com.roonlabs.ping:1/pong", "8",
       "MOO/1 COMPLETE InvalidRequest\nRequest-Id: 8\nContent-Length: 53\nContent-Type: application/json\n\n"
       "{\"error\":\"unknown request: com.roonlabs.ping:1/pong\"}"},
      {"MOO/1 REQUEST ping", "9",
       "MOO/1 COMPLETE InvalidRequest\nRequest-Id: 9\nContent-Length: 34\nContent-Type: application/json\n\n"
       "{\"error\":\"unknown request: /ping\"}"},
      {"MOO/1 REQUEST com.roonlabs.pairing:1/pair", "10", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    fromCore(c.first, c.id);
    // Taking the messages also empties the record, so each case sees just its own answer.
    auto sent = conn->take();
    if (c.answer.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0], c.answer);
    }
  }
  // A pair request before registration pairs nothing.
  EXPECT_FALSE(std::filesystem::exists(dir / "roon.json"));

  // Once a base URL is set, the status message gives the feed address instead of the plain
  // connected text. The bodies are compared as parsed JSON, so member order does not matter here.
  impl->SetBaseURL("http://192.168.1.20:8765");
  fromCore("MOO/1 REQUEST com.roonlabs.status:1/get_status", "11");
  auto status = conn->messages();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(json::parse(status[0].Body),
            (json{{"message", "Feed: http://192.168.1.20:8765/now"}, {"is_error", false}}));
}

TEST_F(RoonSession, RegistrationFlowAndPairingFile) {
  impl->SetBaseURL("http://192.168.1.20:8765");
  registerWith("core-a", "Studio Core", "tok-a");

  // The description: nine members, the display page as website, no token the first time.
  json want = {{"extension_id", "com.dovrek.vantro-server"},
               {"display_name", "Vantro (" + platformName() + ")"},
               {"display_version", std::string(kVersion)},
               {"publisher", "Vantro"},
               {"email", "-"},
               {"website", "http://192.168.1.20:8765/display"},
               {"required_services", {"com.roonlabs.transport:2"}},
               {"optional_services", json::array()},
               {"provided_services", {"com.roonlabs.status:1", "com.roonlabs.pairing:1", "com.roonlabs.ping:1"}}};
  // The whole object is compared, so an additional member such as a token would fail the test as
  // well as a missing one.
  EXPECT_EQ(lastRegister, want);
  EXPECT_EQ(impl->Status(), "Connected to Studio Core");
  EXPECT_EQ(impl->coreName, "Studio Core");

  const auto path = dir / "roon.json";
  // The exact text is pinned: two-space indentation, tokens before paired_core_id, and no newline
  // at the end. The first Core to register also becomes the paired one.
  EXPECT_EQ(slurp(path), "{\n  \"tokens\": {\n    \"core-a\": \"tok-a\"\n  },\n  \"paired_core_id\": \"core-a\"\n}");
#ifndef _WIN32  // Windows has no modes: the file takes the folder's permissions
  // The file holds tokens, so just its owner may read and write it (mode 0600). The mask leaves
  // out the special bits above the nine permission bits.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif

  // The statuses on the way, each logged once, in order.
  std::vector<std::string> roonLines;
  for (auto& l : logLines())
    if (l.rfind("Roon: ", 0) == 0) roonLines.push_back(l);
  // Comparing the full list catches a repeated status as well as a wrong order.
  EXPECT_EQ(roonLines, (std::vector<std::string>{
                           "Roon: Enable \"Vantro (" + platformName() + ")\" in Roon > Settings > Extensions",
                           "Roon: Connected to Studio Core"}));
  // Two status changes, two notices: first the request to enable the extension, then the
  // connection.
  EXPECT_EQ(pollNotices(), 2);

  // The pairing service now names this Core.
  fromCore("MOO/1 REQUEST com.roonlabs.pairing:1/get_pairing", "1");
  auto pairing = conn->messages();
  ASSERT_EQ(pairing.size(), 1u);
  EXPECT_EQ(json::parse(pairing[0].Body), (json{{"paired_core_id", "core-a"}}));

  // A second Core adds its token, keeps the first pairing; its registration carries no token yet.
  attachNew();
  // The empty display name makes the status fall back to "Roon Core" below.
  registerWith("core-b", "", "tok-b");
  EXPECT_FALSE(lastRegister.contains("token"));
  EXPECT_EQ(impl->Status(), "Connected to Roon Core");
  EXPECT_EQ(slurp(path),
            "{\n  \"tokens\": {\n    \"core-a\": \"tok-a\",\n    \"core-b\": \"tok-b\"\n  },\n"
            "  \"paired_core_id\": \"core-a\"\n}");

  // Roon's own pair request moves the pairing to the registered Core.
  fromCore("MOO/1 REQUEST com.roonlabs.pairing:1/pair", "2");
  // The pair request gets no reply. Its effect shows only in the file, where paired_core_id
  // changes from core-a to core-b.
  EXPECT_TRUE(conn->take().empty());
  EXPECT_EQ(json::parse(slurp(path))["paired_core_id"], "core-b");

  // A new client reads the file and sends the stored token.
  make();
  // Both tokens are there before any registration, so the file is read when the client is made.
  EXPECT_EQ(impl->store.Tokens.size(), 2u);
  registerWith("core-a", "Studio Core", "tok-a2");
  EXPECT_EQ(lastRegister["token"], "tok-a");
  // A token in the Core's answer replaces the stored one: tok-a was sent, tok-a2 is kept for the
  // next time.
  EXPECT_EQ(json::parse(slurp(path))["tokens"]["core-a"], "tok-a2");
}

TEST_F(RoonSession, RegistrationRefusals) {
  struct Case {
    const char* what;
    std::string name;
    std::string body;
    std::string status;
  };
  // A registration counts only if the name is exactly "Registered" and the body has a core_id
  // string. The status quotes the name as received, so a right name with a bad body still shows
  // "(Registered)". The carriage return is not trimmed, which makes that name a different one.
  const std::vector<Case> cases = {
      {"other name", "NotRegistered", R"({"core_id":"c"})", "Roon Core refused the connection (NotRegistered)"},
      {"no core id", "Registered", R"({"display_name":"X"})", "Roon Core refused the connection (Registered)"},
      {"core id of the wrong type", "Registered", R"({"core_id":5})", "Roon Core refused the connection (Registered)"},
      {"empty body", "Registered", "", "Roon Core refused the connection (Registered)"},
      {"carriage return in the name", "Registered\r", R"({"core_id":"c"})",
       "Roon Core refused the connection (Registered\r)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh client per case, so the status of the case before cannot satisfy the checks.
    make();
    // This sends the info request as id 0. The answer with a core id triggers the registration
    // request as id 1, which is the id the refusal below must carry.
    impl->begin(impl->runID, conn);
    const json info = {{"core_id", "c"}};
    fromCore("MOO/1 COMPLETE Success", "0", &info);
    // Drops the info and registration requests, so that the check after the refusal sees just what
    // the refusal caused.
    conn->take();
    // The message is put together by hand because the bodies are raw text, and one is empty with a
    // stated length of 0.
    impl->handle(conn, "MOO/1 CONTINUE " + c.name + "\nRequest-Id: 1\nContent-Length: " + std::to_string(c.body.size()) +
                           "\nContent-Type: application/json\n\n" + c.body);
    EXPECT_EQ(impl->Status(), c.status);
    EXPECT_TRUE(impl->coreName.empty());
    EXPECT_TRUE(conn->take().empty());  // no zone subscription
    EXPECT_FALSE(std::filesystem::exists(dir / "roon.json"));
  }
}

TEST_F(RoonSession, InfoWithoutCoreIDLeavesTheSessionUnregistered) {
  // No body, a list, no id, an empty id, an id of the wrong type and broken JSON all count as
  // having no core id.
  for (std::string body : {"", "[]", "{}", R"({"core_id":""})", R"({"core_id":7})", "{broken"}) {
    SCOPED_TRACE(body);
    make();
    impl->begin(impl->runID, conn);
    conn->take();
    impl->handle(conn, "MOO/1 COMPLETE Success\nRequest-Id: 0\nContent-Length: " + std::to_string(body.size()) +
                           "\nContent-Type: application/json\n\n" + body);
    // The info request was taken above, so an empty record means that no registration request
    // followed.
    EXPECT_TRUE(conn->take().empty());
    EXPECT_EQ(impl->Status(), "Off");
  }
  // Member names are matched without regard to case.
  make();
  impl->begin(impl->runID, conn);
  conn->take();
  const json info = {{"Core_ID", "c"}};
  fromCore("MOO/1 COMPLETE Success", "0", &info);
  // The one message is the registration request, so Core_ID was accepted as core_id.
  EXPECT_EQ(conn->messages().size(), 1u);
}

TEST_F(RoonSession, WebsiteWithoutFeedIsTheProductAddress) {
  // No base URL has been set, so there is no display page to name and the website falls back to
  // the constant.
  registerWith("c");
  EXPECT_EQ(lastRegister["website"], std::string(kWebAddress));
}

TEST_F(RoonSession, PlatformNameFromTheEnvironment) {
  ::setenv("VANTRO_PLATFORM", "NAS", 1);
  EXPECT_EQ(platformName(), "NAS");
  // The client was made before the variable was set and still reports the new name, so the name is
  // not fixed at construction.
  impl->begin(impl->runID, conn);
  conn->take();
  const json info = {{"core_id", "c"}};
  fromCore("MOO/1 COMPLETE Success", "0", &info);
  EXPECT_EQ(impl->Status(), "Enable \"Vantro (NAS)\" in Roon > Settings > Extensions");
  auto sent = conn->messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].Body)["display_name"], "Vantro (NAS)");
  ::setenv("VANTRO_PLATFORM", "", 1);
  // An empty variable counts as unset: the name is detected instead of being left blank.
  EXPECT_NE(platformName(), "");
  ::unsetenv("VANTRO_PLATFORM");
#ifdef _WIN32
  EXPECT_EQ(platformName(), "Windows");
#else
  const char* kind = std::getenv("container");
  // The expectation repeats the detection rules, so the test passes both inside and outside a
  // container. Either marker file is enough, or one of three values of the variable; podman and
  // oci are reported as "Docker" too. The null check must come first because std::string cannot be
  // built from a null pointer.
  const bool container = std::filesystem::exists("/.dockerenv") || std::filesystem::exists("/run/.containerenv") ||
                         (kind && (std::string(kind) == "podman" || std::string(kind) == "docker" ||
                                   std::string(kind) == "oci"));
  EXPECT_EQ(platformName(), container ? "Docker" : "Linux");
#endif
}

TEST_F(RoonSession, AStoppedRunChangesNothing) {
  // The id of the run is kept from before Stop, so that a late zone message can be delivered under
  // it below.
  const uint64_t run = impl->runID;
  impl->begin(run, conn);
  const json info = {{"core_id", "c"}};
  fromCore("MOO/1 COMPLETE Success", "0", &info);
  conn->take();
  impl->Stop();
  EXPECT_EQ(impl->Status(), "Off");
  const json reg = {{"core_id", "c"}, {"display_name", "Late"}, {"token", "t"}};
  // This answers the registration request that was still open when the run was stopped. It would
  // otherwise set the name, save the token and change the status.
  fromCore("MOO/1 CONTINUE Registered", "1", &reg);
  impl->zonesMessage(run, "Subscribed", R"({"zones":[{"zone_id":"z","display_name":"Z","state":"playing"}]})");
  EXPECT_EQ(impl->Status(), "Off");
  EXPECT_TRUE(impl->coreName.empty());
  EXPECT_TRUE(impl->zones.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "roon.json"));
  // With no session, Track gives the status text as its error, while Control returns a message of
  // its own.
  EXPECT_EQ(impl->Track("").Error, "Off");
  EXPECT_EQ(impl->Control("", "play", std::nullopt), "Roon is not connected");
}

TEST_F(RoonSession, SavingFailureIsLoggedAndMemoryKept) {
  // The data folder is a file: nothing can be written below it.
  std::filesystem::remove_all(dir);
  { std::ofstream(dir) << "x"; }
  // The client is made again after the folder became a file, so it also has to start without a
  // readable pairing file.
  make();
  registerWith("c", "Core", "tok");
  EXPECT_EQ(impl->Status(), "Connected to Core");
  // A failed save does not undo the registration: the token stays in memory and the status says
  // connected.
  EXPECT_EQ(impl->store.Tokens.at("c"), "tok");
  bool found = false;
  for (auto& l : logLines()) found |= l.rfind("Roon: could not save the pairing: ", 0) == 0;
  EXPECT_TRUE(found);
  // Puts an empty folder back in place of the file.
  std::filesystem::remove(dir);
  std::filesystem::create_directories(dir);
}

TEST(RoonStore, DecodeTolerates) {
  struct Case {
    const char* what;
    std::string data;
    std::map<std::string, std::string> tokens;
    std::string paired;
  };
  // Input that does not parse gives an empty store, and nothing is rescued from the truncated
  // text. In valid JSON each member is judged alone: the numeric token b is dropped while a stays,
  // and a numeric paired id becomes empty. Member names match in any case.
  const std::vector<Case> cases = {
      {"empty", "", {}, ""},
      {"garbage", "{not json", {}, ""},
      {"truncated", "{\n  \"tokens\": {\n    \"a\": \"x\"", {}, ""},
      {"list", "[]", {}, ""},
      {"null tokens", R"({"tokens":null,"paired_core_id":"p"})", {}, "p"},
      {"wrong types", R"({"tokens":{"a":"x","b":5},"paired_core_id":7})", {{"a", "x"}}, ""},
      {"other case", R"({"Tokens":{"a":"x"},"PAIRED_CORE_ID":"a"})", {{"a", "x"}}, "a"},
      {"full", "{\n  \"tokens\": {\n    \"a\": \"x\"\n  },\n  \"paired_core_id\": \"a\"\n}", {{"a", "x"}}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    roonStore s = decodeStore(c.data);
    EXPECT_EQ(s.Tokens, c.tokens);
    EXPECT_EQ(s.PairedCoreID, c.paired);
  }
}

TEST(RoonStore, EncodeFormat) {
  // An empty store still writes the tokens object but leaves out paired_core_id.
  EXPECT_EQ(encodeStore({}), "{\n  \"tokens\": {}\n}");
  roonStore s;
  // The tokens come out sorted by key, so a precedes b although b is given first. Angle brackets,
  // the ampersand, control characters and U+2028 are escaped, while é is written as it is.
  s.Tokens = {{"b", "2"}, {"a", "<&>\"\\\n\x01\u2028\u00e9"}};
  s.PairedCoreID = "b";
  EXPECT_EQ(encodeStore(s),
            "{\n  \"tokens\": {\n    \"a\": \"\\u003c\\u0026\\u003e\\\"\\\\\\n\\u0001\\u2028\u00e9\",\n"
            "    \"b\": \"2\"\n  },\n  \"paired_core_id\": \"b\"\n}");
  // What we write we read back.
  roonStore back = decodeStore(encodeStore(s));
  EXPECT_EQ(back.Tokens, s.Tokens);
  EXPECT_EQ(back.PairedCoreID, "b");
}

TEST(RoonAddress, SplitHostPortDefault) {
  struct Case {
    std::string text, host;
    int port;
  };
  // A missing, empty or non-numeric port gives the default. A bare fe80::1 has several colons and
  // no brackets, so it is taken as a host as a whole, and its last group is not read as port 1.
  const std::vector<Case> cases = {
      {"192.168.1.5", "192.168.1.5", 9330},  {"192.168.1.5:9100", "192.168.1.5", 9100},
      {"192.168.1.5:abc", "192.168.1.5", 9330}, {"[fe80::1]:9330", "fe80::1", 9330},
      {"fe80::1", "fe80::1", 9330},          {"[fe80::1]", "fe80::1", 9330},
      {"[fe80::1]:9200", "fe80::1", 9200},   {"core.local:9331", "core.local", 9331},
      {"core.local:", "core.local", 9330},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [host, port] = splitHostPortDefault(c.text, 9330);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
  // An IPv6 host gets brackets, since its own colons could not be told from the one before the
  // port.
  EXPECT_EQ(hostPortText("fe80::1", 9330), "[fe80::1]:9330");
  EXPECT_EQ(hostPortText("192.168.1.5", 9330), "192.168.1.5:9330");
}

}  // namespace
}  // namespace vantro
