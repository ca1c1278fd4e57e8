#include "testing/virtual_board/command_descriptors.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace virtual_board {

namespace {

// Set only between the runner and itself started again.
const char* const kGivenVariable = "LUMORA_VIRTUAL_BOARD_DESCRIPTORS";

// Descriptors past this were not handed on by any shell or test runner here.
constexpr int kHighestLooked = 1023;

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

std::vector<int> parse_list(const char* text) {
  std::vector<int> list;
  for (const char* at = text; *at;) {
    char* end = nullptr;
    const long fd = std::strtol(at, &end, 10);
    if (end == at) break;
    list.push_back(static_cast<int>(fd));
    at = *end == ',' ? end + 1 : end;
  }
  return list;
}

}  // namespace

std::vector<int> given_descriptors() {
  if (const char* passed = std::getenv(kGivenVariable)) {
    std::vector<int> given = parse_list(passed);
    unsetenv(kGivenVariable);
    return given;
  }
  std::vector<int> given;
  for (int fd = 0; fd <= kHighestLooked; ++fd) {
    if (is_open(fd)) given.push_back(fd);
  }
  // Each open takes the lowest free number: the closed standard ones, in order.
  for (int fd = 0; fd <= 2; ++fd) {
    if (!is_open(fd)) open("/dev/null", O_RDWR);
  }
  return given;
}

void pass_on_descriptors(const std::vector<int>& given) {
  std::string list;
  for (int fd : given) {
    if (!list.empty()) list += ',';
    list += std::to_string(fd);
  }
  setenv(kGivenVariable, list.c_str(), 1);
}

void close_others_on_exec(const std::vector<int>& given) {
  std::vector<int> kept = given;
  std::sort(kept.begin(), kept.end());
  unsigned first = 0;
  for (int fd : kept) {
    if (static_cast<unsigned>(fd) > first) close_range(first, static_cast<unsigned>(fd) - 1, CLOSE_RANGE_CLOEXEC);
    first = static_cast<unsigned>(fd) + 1;
  }
  close_range(first, UINT_MAX, CLOSE_RANGE_CLOEXEC);
}

}  // namespace virtual_board
