#include "gpu/host/json_text.h"

#include <nlohmann/json.hpp>

namespace gpu::host {

void AppendJsonEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 15];
        } else {
          out += c;
        }
    }
  }
}

std::string JsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  AppendJsonEscaped(out, text);
  out += '"';
  return out;
}

bool IsJsonValue(std::string_view text) {
  if (text.empty()) return false;
  return nlohmann::json::accept(text.begin(), text.end());
}

bool IsJsonMembers(std::string_view text) {
  if (text.empty()) return false;
  std::string object;
  object.reserve(text.size() + 2);
  object += '{';
  object += text;
  object += '}';
  return nlohmann::json::accept(object);
}

std::string JsonValueOrString(std::string_view text) {
  if (text.empty()) return "null";
  if (IsJsonValue(text)) return std::string(text);
  return JsonString(text);
}

}  // namespace gpu::host
