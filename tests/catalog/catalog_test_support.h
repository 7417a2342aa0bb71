#pragma once

// Small helpers shared by the catalog tests.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/type_registry.h"
#include "document/json_text.h"
#include "platform/env.h"

namespace qv::test {

// Sets or removes an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), saved_(platform::get_env(name_)) {
    platform::set_env(name_, value);
  }
  ~ScopedEnv() { platform::set_env(name_, saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A registry read from JSON text that the test knows to be valid.
inline catalog::TypeRegistry registry_from_text(const std::string& text) {
  auto parsed = document::parse_json_strict(text);
  EXPECT_TRUE(parsed.has_value()) << parsed.error();
  if (!parsed) return {};
  auto registry = catalog::read_type_registry(*parsed);
  EXPECT_TRUE(registry.has_value()) << registry.error();
  return registry ? std::move(*registry) : catalog::TypeRegistry{};
}

inline std::string pointer_token(const std::string& key) {
  std::string token;
  for (char c : key) {
    if (c == '~')
      token += "~0";
    else if (c == '/')
      token += "~1";
    else
      token += c;
  }
  return token;
}

// Every JSON pointer of a value, the root included, parents before children.
inline std::vector<std::string> all_pointers(const document::Json& value,
                                             const std::string& at = "") {
  std::vector<std::string> pointers{at};
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      auto nested = all_pointers(member, at + "/" + pointer_token(key));
      pointers.insert(pointers.end(), nested.begin(), nested.end());
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto nested = all_pointers(value[i], at + "/" + std::to_string(i));
      pointers.insert(pointers.end(), nested.begin(), nested.end());
    }
  }
  return pointers;
}

// Values of every JSON type, put in place of each member by the totality tests.
inline std::vector<document::Json> replacement_values() {
  using document::Json;
  return {Json(nullptr),        Json(7),
          Json(-1.5),           Json(true),
          Json("text"),         Json::array(),
          Json::object(),       Json::array({Json::array({5})}),
          Json{{"@id", 3}},     Json{{"@id", "qv:missing"}, {"@type", 1}},
          Json{{"@value", "x"}}};
}

}  // namespace qv::test
