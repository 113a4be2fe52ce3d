// The command line of the subcommands: options, operands, numbers, and the two kinds of error
// (wrong usage, exit status 2; a bad file, exit status 1).
#ifndef ZARVO_TOOLS_ARGUMENTS_H
#define ZARVO_TOOLS_ARGUMENTS_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// One option of a command: a flag, or an option that takes the next argument as its value.
struct option_spec {
  const char* name;    // "--kernel"
  const char* alias;   // "-o", or nullptr
  std::string* value;  // where the value goes; nullptr for a flag
  bool* flag = nullptr;
};

enum class parse_result { run, help, usage_error };

// Scans a command's arguments: the options in any order (the last of a repeated one wins),
// "-h" or "--help", "--" to end the options, and at most `max_operands` other arguments,
// which go to `operands`. On a usage error, `error` says in one line what is wrong.
parse_result parse_arguments(const std::vector<std::string>& args, std::span<const option_spec> options,
                             std::vector<std::string>& operands, size_t max_operands, std::string& error);

// The value of a numeric option: decimal digits, or "0x" and hexadecimal digits, nothing else
// (no sign, no space, no octal: "0100" is one hundred), within [min, max]. On failure,
// `error` names the option and says why.
bool parse_number(const std::string& option, const std::string& text, uint64_t min, uint64_t max, uint64_t& out,
                  std::string& error);

// "zarvo-image COMMAND: REASON", then the command's usage, on stderr. Returns 2.
int usage_error(const char* command, const std::string& reason, const char* usage);
// "zarvo-image COMMAND: REASON" on stderr. Returns 1.
int file_error(const char* command, const std::string& reason);

#endif
