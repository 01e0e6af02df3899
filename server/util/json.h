#pragma once
// JSON writing and reading helpers shared by the feed, the API, config.json,
// history.json and the sources.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/text.h"

namespace vantro {

// How a JSON string is written.
enum class JsonEscape {
  // HTTP answers: ", \ and control characters escaped, every invalid UTF-8
  // sequence replaced by U+FFFD, everything else as it is.
  answer,
  // The data files (config.json, roon.json, history.json): as answer, and
  // <, > and & as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped
  // (they end a line in JavaScript), each byte that is not UTF-8 as \ufffd.
  file,
};

// Appends s as a quoted JSON string.
void appendJSONString(std::string& out, std::string_view s, JsonEscape escape = JsonEscape::answer);

// Compact JSON: no spaces, dictionary members in ascending byte order,
// <, > and & as they are, invalid UTF-8 replaced, no final line end.
std::string encodeJSON(const nlohmann::json& value);

// The member of obj named name: the exact name first, else the first member
// whose name matches without regard to letter case. obj.end() when there is
// none (also when obj is no object).
template <class Json>
auto findMember(Json& obj, std::string_view name) -> decltype(obj.begin()) {
  if (!obj.is_object()) return obj.end();
  if (auto it = obj.find(name); it != obj.end()) return it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (equalFold(it.key(), name)) return it;
  return obj.end();
}

// How a member's name is matched: exactly, or as findMember matches it.
enum class MemberName { exact, anyCase };

// The text of obj's member name; empty when there is none, when it holds
// anything but text, and when obj is no object.
std::string memberText(const nlohmann::json& obj, std::string_view name, MemberName match = MemberName::anyCase);

// For readers that refuse a document whose member has the wrong type: the
// text of obj's member name (found as findMember finds it) into out. An
// absent or null member leaves out as it is; false when the member holds
// anything but text.
bool readMemberText(const nlohmann::json& obj, std::string_view name, std::string& out);

}  // namespace vantro
