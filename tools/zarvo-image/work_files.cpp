// Work files and the signals that end the program. The handler may only make calls that are
// safe in a signal handler: it reads fixed slots, never the heap, and removes the files with
// plain system calls.
#include "tools/zarvo-image/work_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

constexpr int ending[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// At most two outputs, the work directory and a file written into it live at one time.
struct work_path {
  volatile sig_atomic_t used;
  bool directory;
  char path[PATH_MAX];
};
work_path work_paths[8];

volatile sig_atomic_t running_child = 0;

sigset_t make_ending_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : ending) sigaddset(&set, s);
  return set;
}

extern "C" void end_on_signal(int signal_number) {
  const pid_t child = running_child;
  if (child > 0) {
    // The child may hold a work file open or be about to make one: it goes first.
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  for (work_path& w : work_paths) {
    if (!w.used) continue;
    if (w.directory) {
      remove_directory_and_files(w.path);
    } else {
      unlink(w.path);
    }
  }
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
}

}  // namespace

const sigset_t& ending_signals() {
  static const sigset_t set = make_ending_set();
  return set;
}

void remove_work_files_on_signals() {
  for (const int s : ending) {
    struct sigaction before {};
    if (sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = end_on_signal;
    action.sa_mask = ending_signals();  // one handler at a time
    sigaction(s, &action, nullptr);
  }
}

signals_held::signals_held() { sigprocmask(SIG_BLOCK, &ending_signals(), &previous_); }

signals_held::~signals_held() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

int register_work_path(const std::string& path, bool directory) {
  if (path.size() >= PATH_MAX) return -1;
  for (int slot = 0; slot < static_cast<int>(std::size(work_paths)); ++slot) {
    work_path& w = work_paths[slot];
    if (w.used) continue;
    std::memcpy(w.path, path.c_str(), path.size() + 1);
    w.directory = directory;
    w.used = 1;
    return slot;
  }
  return -1;
}

void forget_work_path(int slot) {
  if (slot >= 0) work_paths[slot].used = 0;
}

void set_running_child(pid_t pid) { running_child = pid; }

void remove_directory_and_files(const char* path) {
  const int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // Removing entries while reading the directory can hide others from the same pass; a
    // pass that removes nothing ends it.
    for (bool removed = true; removed;) {
      removed = false;
      lseek(dir, 0, SEEK_SET);
      alignas(8) char buffer[4096];
      ssize_t n;
      while ((n = getdents64(dir, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < n;) {
          const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
          at += entry->d_reclen;
          const char* name = entry->d_name;
          if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
          if (unlinkat(dir, name, 0) == 0) removed = true;
        }
      }
    }
    close(dir);
  }
  rmdir(path);
}

work_directory::~work_directory() {
  if (path_.empty()) return;
  remove_directory_and_files(path_.c_str());
  forget_work_path(slot_);
}

bool work_directory::make(std::string& error) {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string parent = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  std::string pattern = parent + "/zarvo-image.XXXXXX";
  signals_held hold;
  if (mkdtemp(pattern.data()) == nullptr) {
    error = "cannot make a work directory in " + parent + ": " + std::strerror(errno);
    return false;
  }
  slot_ = register_work_path(pattern, true);
  if (slot_ < 0) {
    rmdir(pattern.c_str());
    error = "cannot make a work directory in " + parent + ": too many work files at once";
    return false;
  }
  path_ = pattern;
  return true;
}
