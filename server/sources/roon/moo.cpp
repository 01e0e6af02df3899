/*
 * Turns the bytes of a MOO message into a mooMessage and builds such bytes for sending. parseMOO
 * cuts at the first blank line, splits the first line into its words, walks the headers, and takes
 * the body last, once its type and length are known. encodeMOO goes the other way and encodes the
 * body before the headers, because its length has to be written first. Neither keeps state between
 * calls.
 */
#include "sources/roon/moo.h"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "util/text.h"

namespace vantro {

std::optional<mooMessage> parseMOO(std::string_view data) {
  const size_t blank = data.find("\n\n");
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view header = data.substr(0, blank);
  const std::string_view rest = data.substr(blank + 2);

  const size_t firstEnd = header.find('\n');
  std::string_view first = header.substr(0, firstEnd);
  std::string_view others = firstEnd == std::string_view::npos ? std::string_view{} : header.substr(firstEnd + 1);

  // Up to three space-separated parts; the third keeps any further spaces.
  const size_t s1 = first.find(' ');
  if (s1 == std::string_view::npos) return std::nullopt;
  const size_t s2 = first.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) return std::nullopt;
  const std::string_view proto = first.substr(0, s1);
  const std::string_view verb = first.substr(s1 + 1, s2 - s1 - 1);
  const std::string_view target = first.substr(s2 + 1);
  if (proto.size() < 4 || proto.substr(0, 4) != "MOO/") return std::nullopt;

  mooMessage m;
  m.Verb = verb;
  const size_t slash = target.find('/');
  // "com.roonlabs.ping:1/ping" gives Service "com.roonlabs.ping:1" and Name "ping". Without a
  // slash the whole target becomes the Name.
  if (verb == "REQUEST" && slash != std::string_view::npos) {
    m.Service = target.substr(0, slash);
    m.Name = target.substr(slash + 1);
  } else {
    m.Name = target;
  }

  std::string_view contentType;
  int64_t contentLength = 0;
  bool more = firstEnd != std::string_view::npos;
  // A line without a colon is skipped, and of a repeated header the last one counts.
  while (more) {
    const size_t end = others.find('\n');
    std::string_view line = others.substr(0, end);
    more = end != std::string_view::npos;
    if (more) others.remove_prefix(end + 1);

    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = trimSpace(line.substr(colon + 1));
    if (key == "Request-Id") {
      m.RequestID = value;
    } else if (key == "Content-Type") {
      contentType = value;
    } else if (key == "Content-Length") {
      contentLength = parseDecimal(value).value_or(0);
    }
  }

  // The sign is tested first, so the cast cannot turn a negative length into a huge one. Bytes
  // beyond the length are dropped: length 2 with "{}xx" gives "{}".
  if (contentLength > 0 && contentType == "application/json" && uint64_t(contentLength) <= rest.size()) {
    m.Body = rest.substr(0, size_t(contentLength));
  }
  return m;
}

std::string encodeMOO(std::string_view firstLine, std::string_view requestID, const nlohmann::json* body) {
  std::string out;
  out.reserve(firstLine.size() + requestID.size() + 64);
  out.append(firstLine).append("\nRequest-Id: ").append(requestID).append("\n");
  if (body) {
    std::string encoded;
    try {
      encoded = body->dump();
    } catch (const nlohmann::json::exception&) {
      encoded.clear();
    }
    out.append("Content-Length: ").append(std::to_string(encoded.size()));
    out.append("\nContent-Type: application/json\n\n");
    out.append(encoded);
  } else {
    out.append("\n");
  }
  return out;
}

}  // namespace vantro
