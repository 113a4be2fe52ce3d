/*
 * Turns a subcommand's arguments into option values and operands, converts numeric text, and
 * prints errors. parse_arguments stores through the pointers in the option table while it scans,
 * so values set before an error stay set; rely on them only after parse_result::run. The two
 * parsers print nothing: they fill in the error text, which the caller passes to usage_error.
 */
#include "tools/zarvo-image/arguments.h"

#include <cstdio>
#include <string_view>

parse_result parse_arguments(const std::vector<std::string>& args, std::span<const option_spec> options,
                             std::vector<std::string>& operands, size_t max_operands, std::string& error) {
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is too short to be an option, so it counts as an operand, as does an empty
    // argument.
    if (options_ended || a.size() < 2 || a[0] != '-') {
      if (operands.size() == max_operands) {
        error = "unexpected argument '" + a + "'";
        return parse_result::usage_error;
      }
      operands.push_back(a);
      continue;
    }
    if (a == "--") {
      options_ended = true;
      continue;
    }
    if (a == "-h" || a == "--help") return parse_result::help;
    const option_spec* found = nullptr;
    for (const option_spec& o : options) {
      if (a == o.name || (o.alias != nullptr && a == o.alias)) found = &o;
    }
    if (found == nullptr) {
      error = "unknown option '" + a + "'";
      return parse_result::usage_error;
    }
    // A null value pointer marks a flag, whose flag pointer must then be set.
    if (found->value == nullptr) {
      *found->flag = true;
      continue;
    }
    if (i + 1 == args.size()) {
      error = a + " needs a value";
      return parse_result::usage_error;
    }
    // Refusing empty values lets a caller such as run_build read an empty string as "option not
    // given". A value may start with a dash, as in "-o -".
    if (args[i + 1].empty()) {
      error = a + " needs a value, not an empty string";
      return parse_result::usage_error;
    }
    *found->value = args[++i];
  }
  return parse_result::run;
}

bool parse_number(const std::string& option, const std::string& text, uint64_t min, uint64_t max, uint64_t& out,
                  std::string& error) {
  const std::string quoted = option + " '" + text + "'";
  // A bare "0x" is not taken as hexadecimal, so it fails the decimal digit check at the "x".
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string_view digits = std::string_view(text).substr(hex ? 2 : 0);
  if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != digits.npos) {
    const bool negative = text.size() > 1 && text[0] == '-' && text.find_first_not_of("0123456789", 1) == text.npos;
    error = quoted + (negative ? " is negative" : " is not a number (decimal, or hexadecimal after 0x)");
    return false;
  }
  const uint64_t base = hex ? 16 : 10;
  uint64_t value = 0;
  bool too_large = false;
  for (const char ch : digits) {
    // Setting bit 0x20 lowers the letter's case: 'F' becomes 'f', which gives 5 + 10 = 15.
    const uint64_t digit = ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10;
    // Tested before the multiplication can wrap, and kept set because a wrapped value may look
    // small. 18446744073709551615 passes; with a final 6 the limit drops to 1844674407370955160,
    // one below the value so far.
    too_large = too_large || value > (UINT64_MAX - digit) / base;
    value = value * base + digit;
  }
  if (too_large || value > max) {
    error = quoted + " is too large: at most " + std::to_string(max);
    return false;
  }
  if (value < min) {
    error = quoted + " is too small: at least " + std::to_string(min);
    return false;
  }
  // Written only on success, so a default already in out survives a failure.
  out = value;
  return true;
}

int usage_error(const char* command, const std::string& reason, const char* usage) {
  std::fflush(stdout);  // what the command printed comes first
  std::fprintf(stderr, "zarvo-image %s: %s\n\n%s", command, reason.c_str(), usage);
  return 2;
}

int file_error(const char* command, const std::string& reason) {
  std::fflush(stdout);  // what the command printed comes first
  std::fprintf(stderr, "zarvo-image %s: %s\n", command, reason.c_str());
  return 1;
}
