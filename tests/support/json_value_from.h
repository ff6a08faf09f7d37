#pragma once

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace quelmaris::testsupport {

// A parsed JSON document as the program's own JSON value (object members in the order of their
// names), so that a test can store a record it changed.
inline JsonValue JsonValueFrom(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::object: {
      JsonValue object = JsonValue::Object();
      for (const auto& [name, member] : json.items()) object.Add(name, JsonValueFrom(member));
      return object;
    }
    case nlohmann::json::value_t::array: {
      JsonValue array = JsonValue::EmptyArray();
      for (const auto& element : json) array.Push(JsonValueFrom(element));
      return array;
    }
    case nlohmann::json::value_t::string:
      return JsonValue(json.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return JsonValue(json.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return JsonValue(json.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return JsonValue(json.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return JsonValue(json.get<double>());
    default:
      return JsonValue(nullptr);
  }
}

}  // namespace quelmaris::testsupport
