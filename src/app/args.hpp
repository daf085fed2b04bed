#pragma once
// Typed reads of a command's JSON arguments. Every failure is one sentence
// naming the argument and the command, produced before the command runs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace app {

class Args {
 public:
  Args(const base::Json& json, std::string_view command) : json_(json), command_(command) {}

  // Fails unless the arguments are a JSON object (null counts as no arguments).
  base::Status check_object() const;

  base::Result<std::string> text(std::string_view key) const;
  base::Result<bool> boolean(std::string_view key) const;
  // A whole number; one past the 64-bit range reads as the nearest end of it.
  base::Result<std::int64_t> integer(std::string_view key) const;
  // Any JSON number.
  base::Result<double> number(std::string_view key) const;
  base::Result<std::vector<std::string>> text_list(std::string_view key) const;
  // A file path, or a list of them: a string without control characters.
  base::Result<std::string> path(std::string_view key) const;
  base::Result<std::vector<std::string>> path_list(std::string_view key) const;
  // Absent or null give nullopt.
  base::Result<std::optional<std::string>> optional_text(std::string_view key) const;
  base::Result<std::optional<std::int64_t>> optional_integer(std::string_view key) const;
  base::Result<std::optional<std::vector<std::string>>> optional_text_list(std::string_view key) const;
  // A nested object whose own fields are reported as fields of `key`.
  base::Result<Args> object(std::string_view key) const;

  std::string_view command() const { return command_; }

 private:
  Args(const base::Json& json, std::string_view command, std::string parent)
      : json_(json), command_(command), parent_(std::move(parent)) {}
  std::string name(std::string_view key) const;
  base::Result<const base::Json*> required(std::string_view key) const;
  const base::Json* optional(std::string_view key) const;
  std::string wrong_type(std::string_view key, const char* expected, const base::Json& got) const;
  base::Result<std::int64_t> integer_of(std::string_view key, const base::Json& v) const;
  std::string control_character(std::string_view key) const;

  const base::Json& json_;
  std::string_view command_;
  std::string parent_;  // "input" when reading the fields of argument "input"
};

}  // namespace app
