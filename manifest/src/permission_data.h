#pragma once
// The fixed permission data as plain tables. Rules are not listed: every command gets its allow- and
// deny- rule from command_rules(); only the irregular rules are spelled out.
#include <algorithm>
#include <span>
#include <string_view>

namespace quarn::manifest::data {

struct IrregularRule {
  std::string_view id;
  std::string_view allows;  // empty: allows nothing
  std::string_view denies;  // empty: denies nothing
  std::span<const std::string_view> scope_urls;  // "url" entries of the scope allow list
};

struct GroupData {
  std::string_view name;
  std::span<const std::string_view> commands;  // byte order
  bool has_default;
  std::span<const std::string_view> default_members;  // in the set's own order
  std::span<const IrregularRule> irregular;
};

std::span<const GroupData> groups();

// Compile-time checks on the tables.
constexpr bool sorted_unique(std::span<const std::string_view> names) {
  for (size_t i = 1; i < names.size(); ++i) {
    if (!(names[i - 1] < names[i])) return false;
  }
  return true;
}

constexpr bool is_allow_rule_of(std::string_view member, std::string_view command) {
  constexpr std::string_view kAllow = "allow-";
  if (member.size() != kAllow.size() + command.size() || member.substr(0, kAllow.size()) != kAllow) return false;
  for (size_t i = 0; i < command.size(); ++i) {
    const char want = command[i] == '_' ? '-' : command[i];
    if (member[kAllow.size() + i] != want) return false;
  }
  return true;
}

// Every bare member names the allow- rule of a command of the group (or an irregular allow- rule), and
// no member is listed twice.
constexpr bool members_are_allow_rules(std::span<const std::string_view> commands,
                                       std::span<const std::string_view> members,
                                       std::span<const IrregularRule> irregular = {}) {
  for (size_t i = 0; i < members.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (members[i] == members[j]) return false;
    }
    bool found = false;
    for (auto command : commands) found = found || is_allow_rule_of(members[i], command);
    for (const auto& rule : irregular) {
      found = found || (rule.id == members[i] && rule.id.substr(0, 6) == "allow-");
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace quarn::manifest::data
