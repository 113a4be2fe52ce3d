// Whole-file reads and writes for the commands. Every failure gives one line naming the file
// and what is wrong; a write never leaves a cut-short file behind. "-" names standard input
// as an input and standard output as an output.
#ifndef ZARVO_TOOLS_FILES_H
#define ZARVO_TOOLS_FILES_H

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

// The largest file that inspect and decode read: an image, or the .xz stream it carries, holds
// a kernel of less than the 32 MiB kernel region; twice that leaves room for any signer's
// certificates and for an incompressible kernel.
constexpr uint64_t image_file_limit = uint64_t{64} << 20;

// "standard input" or "standard output" for "-", else the path.
std::string input_name(const std::string& path);
std::string output_name(const std::string& path);

// Reads all of `path` when it holds at most `limit` bytes. A path must name a regular file: a
// directory, a FIFO, a device or a socket is refused without blocking and before anything is
// read, and so is a file larger than `limit`, with the reason `too_large` gives for its size
// ("5368709120 bytes"; for standard input "more than LIMIT bytes"). Standard input may be
// anything and is read up to one byte past `limit`. Refuses an empty file.
bool read_file(const std::string& path, uint64_t limit,
               const std::function<std::string(const std::string& size)>& too_large, std::vector<uint8_t>& out,
               std::string& error);

// One output, made in three steps so that a command with several outputs writes all of them or
// none: open() prepares the temporary file beside the target, or opens a device or a FIFO
// (which are written in place) or takes standard output for "-", and fails early when the
// target cannot be written; write() puts the bytes there and flushes them to disk; commit()
// renames the temporary file over the target. Until then, and on every failure, the target
// stays as it was; the temporary file goes away when the object leaves scope, or when a signal
// ends the program. A symbolic link, live or dangling, is followed: the file it names is
// written (and made when missing), the link stays.
class output_file {
 public:
  output_file() = default;
  ~output_file();
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  bool open(const std::string& path, std::string& error);
  bool write(std::span<const uint8_t> data, std::string& error);
  bool commit(std::string& error);
  bool is_standard_output() const { return path_ == "-"; }

 private:
  bool fail(const std::string& why, std::string& error) const;
  std::string path_;       // as given
  std::string target_;     // the file written, every link followed
  std::string temporary_;  // beside the target; empty when written in place
  int fd_ = -1;
  int slot_ = -1;
};

// open(), write() and commit() of one output.
bool write_file(const std::string& path, std::span<const uint8_t> data, std::string& error);

// True when both paths exist and name one file (the same device and inode): "K", "./K", a
// symbolic link to K and a hard link of K are all the same file. "-" is no file.
bool same_file(const std::string& a, const std::string& b);

// True when writing both outputs would write one file: the same file, or, once every link is
// followed, the same path for a file that is not there yet. "-" is the same as "-" only.
bool same_output(const std::string& a, const std::string& b);

#endif
