// The cross binutils that link and check an image, and the way the tool runs them.
#ifndef ZARVO_TOOLS_CROSS_TOOLS_H
#define ZARVO_TOOLS_CROSS_TOOLS_H

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

// The program for one of the cross binutils ("ld"): $ZARVO_CROSS_PREFIX + name, by default
// arm-none-eabi- + name, looked up on PATH unless the prefix holds a directory.
std::string cross_tool(const char* name);

// True when every named tool can be run; otherwise `error` names the first one missing and
// how to provide it.
bool find_cross_tools(std::initializer_list<const char*> names, std::string& error);

// Takes one line of a program's output, without its newline.
using line_reader = std::function<void(const std::string&)>;

// Runs a program and waits for it; true when it exits with status 0. Its standard output is
// the tool's, or, with `lines`, read through a pipe and handed over one line at a time
// (without the newline). A signal that ends the tool ends the program too.
bool run_program(const std::vector<std::string>& argv, std::string& error,
                 const line_reader& lines = {});

#endif
