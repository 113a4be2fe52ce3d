// The files zarvo-image makes for itself: a work directory under $TMPDIR and the temporary file
// beside each output. None outlives the program. Their owners remove them when they leave
// scope; a signal that ends the program first ends the program it is running, removes every
// work file and then ends the program by the same signal, so that its status tells the caller.
#ifndef ZARVO_TOOLS_WORK_FILES_H
#define ZARVO_TOOLS_WORK_FILES_H

#include <signal.h>
#include <sys/types.h>

#include <string>

// Installs the handlers for SIGINT, SIGTERM, SIGHUP and SIGPIPE. A signal that the program was
// started with ignored (nohup) stays ignored.
void remove_work_files_on_signals();

// Holds those signals back while it lives, so that making a work file and registering it (or
// renaming it into place and forgetting it) happen as one step.
class signals_held {
 public:
  signals_held();
  ~signals_held();
  signals_held(const signals_held&) = delete;
  signals_held& operator=(const signals_held&) = delete;
  // The mask the program had before: the one a child program starts with.
  const sigset_t& previous() const { return previous_; }

 private:
  sigset_t previous_;
};

// The signals that end the program after removing the work files.
const sigset_t& ending_signals();

// Registers a path that a signal must remove: a file, or a directory with the files in it.
// Call with signals held. Returns the slot, or -1 when every slot is taken or the path is
// longer than any path the system takes; the caller must then remove the file.
int register_work_path(const std::string& path, bool directory);
// Forgets a slot once its file is removed or renamed into place (signals held for a rename).
void forget_work_path(int slot);

// The program that run_program() waits for, ended by a signal that ends this one. 0: none.
void set_running_child(pid_t pid);

// Removes a directory and the files in it (it holds no directories). Safe in a signal handler.
void remove_directory_and_files(const char* path);

// A directory of its own under $TMPDIR (default /tmp), removed with the files in it when the
// object leaves scope or a signal ends the program.
class work_directory {
 public:
  work_directory() = default;
  ~work_directory();
  work_directory(const work_directory&) = delete;
  work_directory& operator=(const work_directory&) = delete;
  bool make(std::string& error);
  // The path of a file in the directory.
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  int slot_ = -1;
};

#endif
