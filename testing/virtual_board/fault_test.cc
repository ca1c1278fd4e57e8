/*
 * Pins down the text syntax of fault rules by running strings through parse_fault_rule and
 * checking the rule or the error that comes back. One test reads the keys and the defaults of
 * those left out, one maps each kind name to its enumerator, and one fixes the exact wording of
 * refusals.
 */
#include "testing/virtual_board/fault.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace virtual_board {
namespace {

TEST(FaultRuleText, ReadsEveryKey) {
  std::string error;
  auto rule = parse_fault_rule("nth=3,request=0xc6,direction=in,index=12,kind=corrupt,offset=7,every", error);
  // ASSERT rather than EXPECT: it ends the test before the lines below dereference an empty
  // optional.
  ASSERT_TRUE(rule) << error;
  EXPECT_EQ(rule->nth, 3);
  EXPECT_EQ(rule->request, 0xC6);
  EXPECT_EQ(rule->direction, Direction::in);
  EXPECT_EQ(rule->index, 12);
  EXPECT_EQ(rule->kind, FaultKind::corrupt);
  EXPECT_EQ(rule->corrupt_offset, 7);
  EXPECT_TRUE(rule->every);

  // The assignment replaces the whole rule, so the unset request and nth of 1 checked below are
  // defaults, not leftovers from the first text. Hex 0x10 is read as 16.
  rule = parse_fault_rule("kind=short,length=0x10", error);
  ASSERT_TRUE(rule) << error;
  EXPECT_EQ(rule->kind, FaultKind::short_length);
  EXPECT_EQ(rule->short_length, 16);
  EXPECT_FALSE(rule->request);
  EXPECT_EQ(rule->nth, 1);

  rule = parse_fault_rule("kind=signal,signal=2,request=0xc5", error);
  ASSERT_TRUE(rule) << error;
  EXPECT_EQ(rule->kind, FaultKind::signal);
  EXPECT_EQ(rule->signal_number, 2);
  EXPECT_FALSE(rule->again_ms);

  rule = parse_fault_rule("kind=signal,again=250", error);
  ASSERT_TRUE(rule) << error;
  EXPECT_EQ(rule->signal_number, 15);
  EXPECT_EQ(rule->again_ms, 250);
}

TEST(FaultRuleText, NamesEachKind) {
  // The text names are not always the enumerators' own: "io" stands for io_error and "short" for
  // short_length.
  const std::pair<const char*, FaultKind> kinds[] = {{"stall", FaultKind::stall},   {"io", FaultKind::io_error},
                                                     {"timeout", FaultKind::timeout}, {"gone", FaultKind::gone},
                                                     {"short", FaultKind::short_length}, {"corrupt", FaultKind::corrupt},
                                                     {"signal", FaultKind::signal}};
  for (const auto& [name, kind] : kinds) {
    std::string error;
    auto rule = parse_fault_rule(std::string("kind=") + name, error);
    ASSERT_TRUE(rule) << name << ": " << error;
    EXPECT_EQ(rule->kind, kind) << name;
  }
}

TEST(FaultRuleText, RefusesMistakesNamingThem) {
  // Boundary cases sit just outside the range: 0x100 is one more than a uint8_t request holds, and
  // nth counts from 1. An unknown key is reported as such whether its value is a word or a number.
  const std::pair<const char*, const char*> cases[] = {
      {"", "kind=... is required"},
      {"nth=3", "kind=... is required"},
      {"kind=melt", "unknown kind 'melt'"},
      {"kind=stall,nth=0", "'nth' is out of range"},
      {"kind=stall,request=0x100", "'request' is out of range"},
      {"kind=stall,direction=up", "direction must be in or out"},
      {"kind=stall,colour=red", "unknown key 'colour'"},
      {"kind=stall,colour=1", "unknown key 'colour'"},
      {"kind=stall,nth=x", "'nth' needs a non-negative number"},
      {"kind=stall,every=1", "'every' takes no value"},
  };
  for (const auto& [text, message] : cases) {
    std::string error;
    EXPECT_FALSE(parse_fault_rule(text, error)) << text;
    EXPECT_EQ(error, message) << text;
  }
}

}  // namespace
}  // namespace virtual_board
