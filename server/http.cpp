#include "http.h"

#include "state.h"

namespace vantro {

std::string_view HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return v;
  }
  return {};
}

std::string encodeJSON(const nlohmann::json& value) { return value.dump(); }
bool validHost(std::string_view) noexcept { return false; }
void DisplayList::Saw(std::string_view, std::string_view) {}
nlohmann::json DisplayList::List() const { return nlohmann::json::array(); }

HttpAnswer App::ServeHTTP(const HttpRequest&) {
  HttpAnswer a;
  a.body = R"({"app":"Vantro Server","ok":true})";
  return a;
}
HttpAnswer App::handle(std::string_view, const Query&, std::string_view) { return {}; }

}  // namespace vantro
