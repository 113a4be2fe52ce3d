// The xz project's test files, kept outside the repository: each must get the outcome that
// the "required" column of their INDEX.md gives. Skipped when the directory is not there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/decompress/decoder_harness.h"

namespace xz_test {
namespace {

// Cells are trimmed of spaces but not of tabs, and a blank cell becomes an empty string. A closing
// bar adds no cell, because getline finds nothing after it: "| file | required |" gives "", "file"
// and "required".
std::vector<std::string> split_row(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream in(line);
  std::string cell;
  while (std::getline(in, cell, '|')) {
    size_t b = cell.find_first_not_of(' ');
    size_t e = cell.find_last_not_of(' ');
    cells.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
  }
  return cells;  // cells[0] is the empty text before the first bar
}

TEST(XzTestFiles, RequiredOutcomes) {
  const char* dir = std::getenv("ZARVO_XZ_TEST_FILES");
  // The null test must come first, since a path cannot be built from a null pointer.
  if (dir == nullptr || *dir == '\0' || !std::filesystem::exists(std::filesystem::path(dir) / "INDEX.md")) {
    GTEST_SKIP() << "no xz test files (set ZARVO_XZ_TEST_FILES)";
  }
  std::ifstream index(std::filesystem::path(dir) / "INDEX.md");
  std::string line;
  // Index 0 is the text before the first bar, never a real column, so required_column == 0 also
  // means that no header row has been seen.
  size_t file_column = 0, required_column = 0;
  int files = 0;
  while (std::getline(index, line)) {
    // The columns are looked up again at each header row, so a later table may order them
    // differently.
    if (line.rfind("| file |", 0) == 0) {
      auto header = split_row(line);
      for (size_t i = 0; i < header.size(); ++i) {
        if (header[i] == "file") file_column = i;
        if (header[i] == "required") required_column = i;
      }
      continue;
    }
    if (line.rfind("| ", 0) != 0 || required_column == 0) continue;
    auto cells = split_row(line);
    // Short rows are dropped, and so are rows whose file cell has no dot, such as a "| --- |"
    // separator.
    if (cells.size() <= required_column || cells[file_column].find('.') == std::string::npos) continue;
    const std::string& name = cells[file_column];
    const std::string& required = cells[required_column];
    SCOPED_TRACE(name + ": " + required);
    std::ifstream f(std::filesystem::path(dir) / name, std::ios::binary);
    // A missing file ends the whole test, while a wrong outcome below is reported and the loop
    // goes on.
    ASSERT_TRUE(f) << "listed but missing";
    std::vector<uint8_t> input((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    run_result r = run_decoder(input, 1 << 20);
    ++files;
    EXPECT_TRUE(r.guard_intact);
    EXPECT_TRUE(r.heap_empty);
    if (required.rfind("decode", 0) == 0) {
      EXPECT_EQ(r.result, 0) << r.message;
      oracle_result theirs = run_liblzma(input, 1 << 20);
      ASSERT_EQ(theirs.ret, LZMA_OK);
      // The comparison covers the length liblzma produced; r.output may be longer.
      EXPECT_TRUE(std::equal(theirs.output.begin(), theirs.output.end(), r.output.begin()));
    } else if (required == "refuse: corrupt") {
      EXPECT_EQ(r.message, corrupt);
    } else if (required == "refuse: unsupported") {
      EXPECT_EQ(r.message, unsupported);
    } else if (required.rfind("refuse: format", 0) == 0) {
      EXPECT_EQ(r.message, not_xz);
    } else {
      ADD_FAILURE() << "unknown required outcome";
    }
  }
  // Without this, an index whose rows were all skipped would pass with nothing decoded.
  EXPECT_GT(files, 0) << "INDEX.md lists no files";
  RecordProperty("files", files);
}

}  // namespace
}  // namespace xz_test
