// Reads and writes whole files with read(2) and write(2) in large blocks.
#include "tools/zarvo-image/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "tools/zarvo-image/work_files.h"

namespace {

constexpr size_t read_block = size_t{1} << 20;

std::string reason() { return std::strerror(errno); }

// An open descriptor, closed when it leaves scope.
struct descriptor {
  int fd = -1;
  explicit descriptor(int f) : fd(f) {}
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  ~descriptor() {
    if (fd >= 0) close(fd);
  }
};

bool write_all(int fd, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

mode_t new_file_mode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

std::string not_a_regular_file(mode_t mode) {
  if (S_ISDIR(mode)) return " is a directory, not a file";
  if (S_ISFIFO(mode)) return " is a FIFO, not a regular file";
  if (S_ISCHR(mode)) return " is a character device, not a regular file";
  if (S_ISBLK(mode)) return " is a block device, not a regular file";
  if (S_ISSOCK(mode)) return " is a socket, not a regular file";
  return " is not a regular file";
}

// The file that `path` names once every symbolic link in its last part is followed, also when
// the last link dangles: that file is the one to write.
bool follow_links(const std::string& path, std::string& target) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      target = p;
      return true;
    }
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = readlink(p.c_str(), link.data(), link.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) == link.size()) {  // the link grew under us
      errno = ENAMETOOLONG;
      return false;
    }
    link.resize(static_cast<size_t>(n));
    const size_t slash = p.rfind('/');
    p = link.front() == '/' || slash == std::string::npos ? link : p.substr(0, slash + 1) + link;
  }
  errno = ELOOP;
  return false;
}

}  // namespace

std::string input_name(const std::string& path) { return path == "-" ? "standard input" : path; }

std::string output_name(const std::string& path) { return path == "-" ? "standard output" : path; }

bool read_file(const std::string& path, uint64_t limit,
               const std::function<std::string(const std::string& size)>& too_large, std::vector<uint8_t>& out,
               std::string& error) {
  out.clear();
  const std::string name = input_name(path);
  descriptor file(-1);
  int fd = STDIN_FILENO;
  // A regular file is read in one call, with one byte to spare to see its end; standard input
  // in blocks.
  uint64_t first = std::min<uint64_t>(read_block, limit + 1);
  if (path != "-") {
    // Without blocking: opening a FIFO for reading would wait for a writer.
    file.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file.fd < 0) {
      error = "cannot open " + path + ": " + reason();
      return false;
    }
    fd = file.fd;
    struct stat st;
    if (fstat(fd, &st) != 0) {
      error = "cannot read " + path + ": " + reason();
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      error = path + not_a_regular_file(st.st_mode);
      return false;
    }
    if (static_cast<uint64_t>(st.st_size) > limit) {
      error = too_large(std::to_string(st.st_size) + " bytes");
      return false;
    }
    first = static_cast<uint64_t>(st.st_size) + 1;
  }
  size_t used = 0;
  out.resize(first);
  for (;;) {
    if (used == out.size()) {
      if (used > limit) break;  // a stream, or a file that grew, past the limit
      out.resize(std::min<uint64_t>(limit + 1, out.size() + std::max(out.size(), read_block)));
    }
    ssize_t n = read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + name + ": " + reason();
      out.clear();
      return false;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > limit) {
    error = too_large("more than " + std::to_string(limit) + " bytes");
    out.clear();
    return false;
  }
  out.resize(used);
  if (out.empty()) {
    error = name + " is empty";
    return false;
  }
  return true;
}

output_file::~output_file() {
  if (fd_ >= 0) close(fd_);
  if (!temporary_.empty()) unlink(temporary_.c_str());
  forget_work_path(slot_);
}

bool output_file::fail(const std::string& why, std::string& error) const {
  error = "cannot write " + output_name(path_) + ": " + why;
  return false;
}

bool output_file::open(const std::string& path, std::string& error) {
  path_ = path;
  if (is_standard_output()) return true;
  if (!follow_links(path, target_)) return fail(reason(), error);
  struct stat st;
  const bool exists = stat(target_.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return fail("it is a directory", error);
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a FIFO is written in place. Opening a FIFO for writing waits for a reader:
    // without blocking, the open fails at once when there is none.
    fd_ = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
      return fail(errno == ENXIO && S_ISFIFO(st.st_mode) ? "it is a FIFO that no process reads" : reason(), error);
    }
    if (fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK) != 0) return fail(reason(), error);
    return true;
  }

  const size_t slash = target_.rfind('/');
  std::string pattern = target_.substr(0, slash + 1) + "." + target_.substr(slash + 1) + ".XXXXXX";
  signals_held hold;
  fd_ = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) return fail(reason(), error);
  temporary_ = pattern;
  slot_ = register_work_path(temporary_, false);
  if (slot_ < 0) return fail("too many temporary files at once", error);
  if (fchmod(fd_, exists ? st.st_mode & 0777 : new_file_mode()) != 0) return fail(reason(), error);
  return true;
}

bool output_file::write(std::span<const uint8_t> data, std::string& error) {
  if (is_standard_output()) {
    // Whatever the tool printed comes first.
    if (std::fflush(stdout) != 0 || !write_all(STDOUT_FILENO, data)) return fail(reason(), error);
    return true;
  }
  if (!write_all(fd_, data) || (!temporary_.empty() && fsync(fd_) != 0)) return fail(reason(), error);
  // A failed close can mean that buffered bytes were lost.
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return fail(reason(), error);
  return true;
}

bool output_file::commit(std::string& error) {
  if (temporary_.empty()) return true;
  signals_held hold;
  if (rename(temporary_.c_str(), target_.c_str()) != 0) return fail(reason(), error);
  temporary_.clear();
  forget_work_path(slot_);
  slot_ = -1;
  return true;
}

bool write_file(const std::string& path, std::span<const uint8_t> data, std::string& error) {
  output_file out;
  return out.open(path, error) && out.write(data, error) && out.commit(error);
}

bool same_file(const std::string& a, const std::string& b) {
  if (a == "-" || b == "-") return false;
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool same_output(const std::string& a, const std::string& b) {
  if (a == "-" || b == "-") return a == b;
  if (same_file(a, b)) return true;
  std::string target_a, target_b;
  if (!follow_links(a, target_a) || !follow_links(b, target_b)) return false;
  // Made absolute first: of a relative path whose first part is missing, weakly_canonical
  // resolves nothing.
  std::error_code ea, eb;
  const auto pa = std::filesystem::weakly_canonical(std::filesystem::absolute(target_a, ea), ea);
  const auto pb = std::filesystem::weakly_canonical(std::filesystem::absolute(target_b, eb), eb);
  return !ea && !eb && pa == pb;
}
