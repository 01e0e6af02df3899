// Where the notification area says an icon event happened (the shell's
// version 4 protocol): the point is read from wParam, with its sign, since a
// taskbar on a monitor left of or above the primary one has negative
// coordinates; the bits above the two words are not part of it.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/tray_facility.h"

namespace vantro {
namespace {

TEST(IconEventPoint, ReadsBothSignedWordsOfWParam) {
  struct Case {
    const char* name;
    uint64_t wParam;
    ScreenPoint want;
  } cases[] = {
      {"primary monitor", 0x0438'0780, {1920, 1080}},
      {"origin", 0, {0, 0}},
      {"monitor to the left", 0x0400'FC40, {-960, 1024}},
      {"monitor above", 0xFE00'0010, {16, -512}},
      {"both negative", 0xFFFF'FFFF, {-1, -1}},
      {"high bits ignored", 0xDEAD'BEEF'0002'0001ull, {1, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(iconEventPoint(c.wParam), c.want) << c.name;
}

}  // namespace
}  // namespace vantro
