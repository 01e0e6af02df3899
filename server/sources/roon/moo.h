#pragma once
// MOO messages: the framing that a Roon Core and its extensions exchange, one
// message per WebSocket message. Pure functions; the client in roon_client.cpp
// does the routing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/text.h"

namespace vantro {

// One received message.
struct mooMessage {
  std::string Verb;       // "REQUEST", "COMPLETE", "CONTINUE" or whatever word the peer sent
  std::string Service;    // REQUEST only: the target before its first "/"
  std::string Name;       // the method of a REQUEST, else the whole third word ("Success", "Changed")
  std::string RequestID;  // the Request-Id header as sent, "" when missing
  std::string Body;       // the JSON body bytes, "" when absent or not usable
};

// The message in data, or nothing when data is not MOO (no blank line, or a
// first line that is not "MOO/<version> <verb> <name>"). A body that is not
// announced as exactly "application/json" with a positive length that the
// data holds is left empty; the message itself is still returned.
std::optional<mooMessage> parseMOO(std::string_view data);

// The bytes of one message: first line, Request-Id and, when body is given,
// its compact JSON with Content-Length and Content-Type. A body that cannot
// be encoded (invalid UTF-8) is sent as an empty one.
std::string encodeMOO(std::string_view firstLine, std::string_view requestID, const nlohmann::json* body);


}  // namespace vantro
