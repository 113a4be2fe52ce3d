// Whole-file reads and writes for the commands. Every failure gives one line naming the file
// and what is wrong; a write never leaves a cut-short file behind.
#ifndef ZARVO_TOOLS_FILES_H
#define ZARVO_TOOLS_FILES_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Reads all of `path` in large blocks. Refuses a directory, a path that cannot be opened or
// read and an empty file.
bool read_file(const std::string& path, std::vector<uint8_t>& out, std::string& error);

// Makes `data` the contents of `path`. The bytes go to a temporary file beside it, which is
// flushed to disk and then renamed over `path`; on any failure it is removed and the file that
// was there stays as it was. A path that names a symbolic link replaces the file the link
// names. A device or a pipe (/dev/stdout) is written in place.
bool write_file(const std::string& path, std::span<const uint8_t> data, std::string& error);

// True when both paths exist and name one file (the same device and inode): "K", "./K", a
// symbolic link to K and a hard link of K are all the same file.
bool same_file(const std::string& a, const std::string& b);

#endif
