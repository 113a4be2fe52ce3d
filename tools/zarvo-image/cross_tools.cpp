#include "tools/zarvo-image/cross_tools.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/zarvo-image/work_files.h"

extern char** environ;

namespace {

const char* prefix_variable() {
  const char* prefix = std::getenv("ZARVO_CROSS_PREFIX");
  return prefix != nullptr && *prefix != '\0' ? prefix : nullptr;
}

// Whether execvp would find and start `program`: a path with a slash as it stands, else the
// first executable file of that name in a directory of PATH.
bool runnable(const std::string& program) {
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
  for (size_t begin = 0; begin <= dirs.size();) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = end == begin ? "." : dirs.substr(begin, end - begin);
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    begin = end + 1;
  }
  return false;
}

// Waits for the child without reaping it, then reaps it with the signals held: a signal in
// between must not kill a process that has taken the reaped one's number.
int wait_for(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  signals_held hold;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  set_running_child(0);
  return status;
}

}  // namespace

std::string cross_tool(const char* name) {
  const char* prefix = prefix_variable();
  return std::string(prefix != nullptr ? prefix : "arm-none-eabi-") + name;
}

bool find_cross_tools(std::initializer_list<const char*> names, std::string& error) {
  for (const char* name : names) {
    const std::string program = cross_tool(name);
    if (runnable(program)) continue;
    error = "cannot find " + program + (prefix_variable() != nullptr ? ", named by ZARVO_CROSS_PREFIX" : " on PATH") +
            ": install the cross binutils, or set ZARVO_CROSS_PREFIX to their prefix (for example "
            "/usr/bin/arm-none-eabi-)";
    return false;
  }
  return true;
}

bool run_program(const std::vector<std::string>& argv, std::string& error,
                 const line_reader& lines) {
  std::vector<char*> cargs;
  for (const auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
  cargs.push_back(nullptr);

  int pipe_ends[2] = {-1, -1};
  if (lines && pipe2(pipe_ends, O_CLOEXEC) != 0) {
    error = "cannot make a pipe for " + argv[0] + ": " + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (lines) posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  pid_t pid = 0;
  int spawned;
  {
    // The child starts with the signals as the tool was started; the tool registers it before
    // a signal can end the tool.
    signals_held hold;
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &hold.previous());
    posix_spawnattr_setsigdefault(&attributes, &ending_signals());
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    spawned = posix_spawnp(&pid, cargs[0], &actions, &attributes, cargs.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned == 0) set_running_child(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (lines) close(pipe_ends[1]);
  if (spawned != 0) {
    if (lines) close(pipe_ends[0]);
    error = "cannot run " + argv[0] + ": " + std::strerror(spawned);
    return false;
  }
  if (lines) {
    FILE* output = fdopen(pipe_ends[0], "r");
    if (output == nullptr) close(pipe_ends[0]);
    try {
      std::string line;
      char block[4096];
      while (output != nullptr && std::fgets(block, sizeof block, output) != nullptr) {
        line += block;
        if (line.back() != '\n') continue;
        line.pop_back();
        lines(line);
        line.clear();
      }
      if (!line.empty()) lines(line);
    } catch (...) {
      // Out of memory while reading: the program must not outlive the tool.
      if (output != nullptr) std::fclose(output);
      kill(pid, SIGKILL);
      wait_for(pid);
      throw;
    }
    if (output != nullptr) std::fclose(output);
  }
  const int status = wait_for(pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = argv[0] + (WIFEXITED(status) ? " failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")"
                                         : " was ended by signal " + std::to_string(WTERMSIG(status)));
    return false;
  }
  return true;
}
