/*
 * Writes JSON text and reads text members leniently. appendJSONString() builds strings by hand in
 * either escape style, while encodeJSON() leaves whole values to the library. The two readers
 * differ in how they treat a wrong type: memberText() gives empty text, readMemberText() reports
 * failure.
 */
#include "util/json.h"

namespace vantro {

void appendJSONString(std::string& out, std::string_view s, JsonEscape escape) {
  const bool file = escape == JsonEscape::file;
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  auto flush = [&](size_t upto) { out.append(s.data() + start, upto - start); };
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const Utf8Char d = decodeUTF8(s, i);
      if (!d.valid) {
        flush(i);
        if (file) {
          out += "\\ufffd";
          start = ++i;
          continue;
        }
        out += "\xEF\xBF\xBD";
        start = i + d.len;
      } else if (file && (d.cp == 0x2028 || d.cp == 0x2029)) {
        flush(i);
        out += d.cp == 0x2028 ? "\\u2028" : "\\u2029";
        start = i + d.len;
      }
      i += d.len;
      continue;
    }
    const char* esc = nullptr;
    switch (b) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default: break;
    }
    const bool control = b < 0x20;
    const bool html = file && (b == '<' || b == '>' || b == '&');
    if (!esc && !control && !html) {
      ++i;
      continue;
    }
    flush(i);
    if (esc) {
      out += esc;
    } else {
      const char u[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.append(u, sizeof u);
    }
    start = ++i;
  }
  flush(s.size());
  out.push_back('"');
}

std::string encodeJSON(const nlohmann::json& value) {
  // Without the replace handler, dump() would throw on invalid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string memberText(const nlohmann::json& obj, std::string_view name, MemberName match) {
  const auto it = match == MemberName::exact ? (obj.is_object() ? obj.find(name) : obj.end()) : findMember(obj, name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool readMemberText(const nlohmann::json& obj, std::string_view name, std::string& out) {
  const auto it = findMember(obj, name);
  // Absent and null count as success with out untouched, so the caller can put a default there
  // first.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace vantro
