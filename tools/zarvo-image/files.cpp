// Reads and writes whole files with read(2) and write(2) in large blocks.
#include "tools/zarvo-image/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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
  // Closes now; a failed close can mean that buffered bytes were lost.
  bool close_checked() {
    int f = fd;
    fd = -1;
    return close(f) == 0;
  }
};

// The temporary file beside a write's target: removed when it leaves scope unless it was
// renamed into place.
struct temporary_file {
  std::string path;
  ~temporary_file() {
    if (!path.empty()) unlink(path.c_str());
  }
};

bool write_all(int fd, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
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

}  // namespace

bool read_file(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
  out.clear();
  descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) {
    error = "cannot open " + path + ": " + reason();
    return false;
  }
  struct stat st;
  if (fstat(file.fd, &st) != 0) {
    error = "cannot read " + path + ": " + reason();
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    error = path + " is a directory, not a file";
    return false;
  }
  // A regular file is read in one call, with one byte to spare to see its end; a pipe or a
  // device in blocks.
  size_t used = 0;
  out.resize(S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) + 1 : read_block);
  for (;;) {
    if (used == out.size()) out.resize(out.size() + std::max(out.size(), read_block));
    ssize_t n = read(file.fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + path + ": " + reason();
      out.clear();
      return false;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  if (out.empty()) {
    error = path + " is empty";
    return false;
  }
  return true;
}

bool write_file(const std::string& path, std::span<const uint8_t> data, std::string& error) {
  auto fail = [&](const std::string& why) {
    error = "cannot write " + path + ": " + why;
    return false;
  };
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return fail("it is a directory");
  if (exists && !S_ISREG(st.st_mode)) {
    descriptor device(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (device.fd < 0 || !write_all(device.fd, data) || !device.close_checked()) return fail(reason());
    return true;
  }

  std::string target = path;
  if (exists) {
    if (char* real = realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  const size_t slash = target.rfind('/');
  temporary_file temp;
  temp.path = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".XXXXXX";
  descriptor file(mkostemp(temp.path.data(), O_CLOEXEC));
  if (file.fd < 0) {
    temp.path.clear();
    return fail(reason());
  }
  if (fchmod(file.fd, exists ? st.st_mode & 0777 : new_file_mode()) != 0 || !write_all(file.fd, data) ||
      fsync(file.fd) != 0 || !file.close_checked() || rename(temp.path.c_str(), target.c_str()) != 0) {
    return fail(reason());
  }
  temp.path.clear();
  return true;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
