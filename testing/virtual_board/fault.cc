/*
 * Parses a comma-separated fault description into a FaultRule. parse_fault_rule() cuts the text
 * into key=value pairs and apply_pair() checks each and stores it in the rule, so a repeated key
 * takes its last value. The first bad pair ends parsing with an error text, and a rule without a
 * kind is refused.
 */
#include "testing/virtual_board/fault.h"

#include <charconv>
#include <map>

namespace virtual_board {

namespace {

// Takes decimal or 0x-prefixed hex, and the whole text must be used up: "0x1F" gives 31, while
// "12ms", a bare "0x", an empty text and a number too big for long give nothing. A minus sign is
// accepted here; apply_pair() turns negative values down.
std::optional<long> parse_number(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on "'" + std::string(...).
std::string quoted(std::string_view text) {
  std::string result = "'";
  result += text;
  result += '\'';
  return result;
}

std::optional<FaultKind> parse_kind(std::string_view text) {
  static const std::map<std::string_view, FaultKind> kinds = {
      {"stall", FaultKind::stall},         {"io", FaultKind::io_error},     {"timeout", FaultKind::timeout},
      {"gone", FaultKind::gone},           {"short", FaultKind::short_length}, {"corrupt", FaultKind::corrupt},
      {"signal", FaultKind::signal},
  };
  auto found = kinds.find(text);
  if (found == kinds.end()) return std::nullopt;
  return found->second;
}

// Applies one key=value pair; returns an error text, empty on success.
std::string apply_pair(FaultRule& rule, bool& has_kind, std::string_view key, std::string_view value) {
  if (key == "every") {
    if (!value.empty()) return "'every' takes no value";
    rule.every = true;
    return {};
  }
  if (key == "kind") {
    auto kind = parse_kind(value);
    if (!kind) return "unknown kind " + quoted(value);
    rule.kind = *kind;
    has_kind = true;
    return {};
  }
  if (key == "direction") {
    if (value == "in") rule.direction = Direction::in;
    else if (value == "out") rule.direction = Direction::out;
    else return "direction must be in or out";
    return {};
  }
  // Checked before the value is parsed, so a misspelt key is reported as unknown and not as
  // lacking a number.
  if (key != "request" && key != "index" && key != "nth" && key != "length" && key != "offset" &&
      key != "signal" && key != "again")
    return "unknown key " + quoted(key);
  auto number = parse_number(value);
  if (!number || *number < 0) return quoted(key) + " needs a non-negative number";
  // Each test joins the key with its range, so a known key with a bad value matches no branch and
  // falls to the last else: request=0x100 is "out of range". The limits also keep the narrowing
  // casts from losing bits.
  if (key == "request" && *number <= 0xFF) rule.request = static_cast<uint8_t>(*number);
  else if (key == "index" && *number <= 0xFFFF) rule.index = static_cast<uint16_t>(*number);
  else if (key == "nth" && *number >= 1) rule.nth = static_cast<int>(*number);
  else if (key == "length" && *number <= 0xFFFF) rule.short_length = static_cast<int>(*number);
  else if (key == "offset" && *number <= 0xFFFF) rule.corrupt_offset = static_cast<int>(*number);
  else if (key == "signal" && *number >= 1 && *number <= 64) rule.signal_number = static_cast<int>(*number);
  else if (key == "again" && *number <= 60000) rule.again_ms = static_cast<int>(*number);
  else return quoted(key) + " is out of range";
  return {};
}

}  // namespace

std::optional<FaultRule> parse_fault_rule(std::string_view text, std::string& error) {
  FaultRule rule;
  bool has_kind = false;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view pair = text.substr(0, comma);
    // A trailing comma leaves nothing to parse and is accepted, but an empty pair between two
    // commas fails as an unknown key.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t equals = pair.find('=');
    std::string_view key = pair.substr(0, equals);
    // A key without '=' gets an empty value, which is how the bare word "every" passes; "kind"
    // alone fails as an unknown kind.
    std::string_view value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    // Success empties the caller's error, so old text in it does not count as a failure.
    error = apply_pair(rule, has_kind, key, value);
    if (!error.empty()) return std::nullopt;
  }
  if (!has_kind) {
    error = "kind=... is required";
    return std::nullopt;
  }
  return rule;
}

}  // namespace virtual_board
