// Device trees for the hand-off tests, built and read with the host libfdt.
#ifndef ZARVO_TESTS_STUB_ROAD_TREE_HELPERS_H
#define ZARVO_TESTS_STUB_ROAD_TREE_HELPERS_H

#include <libfdt.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace road {

struct TreeSpec {
  bool chosen = false;
  std::optional<std::string> bootargs;  // in "/chosen"
  int reservations = 0;
  size_t padding = 0;                   // bytes of a "/pad" property, to make a tree large
  std::string marker = "source";        // "/model"
};

std::vector<uint8_t> make_tree(const TreeSpec& spec);

// Properties of one node as raw bytes, by name; empty when the node is missing.
std::map<std::string, std::vector<uint8_t>> node_properties(const void* tree, const char* path);
// Names of the subnodes of a node.
std::vector<std::string> subnode_names(const void* tree, const char* path);

uint64_t be64(const std::vector<uint8_t>& bytes);
uint32_t be32(const std::vector<uint8_t>& bytes);

}  // namespace road

#endif
