// The tray's plain text and registry rules, on every system the program is
// built for: the tooltip's cut, which program a Run value starts, and the
// rewrite of a Run value left by a copy of the program in another folder.
#include <gtest/gtest.h>

#include <string>

#include "desktop/fakes.h"
#include "desktop/tray.h"

namespace vantro {
namespace {

using testing::FakeDesktop;
using testing::FakeRegistry;

// UTF-16 units, as the notification area counts them, of the well-formed
// text and stray bytes (not continuation bytes) here: each stray byte
// becomes one U+FFFD.
size_t units(const std::string& s) {
  // Bytes of the form 10xxxxxx add nothing, so a character is counted once, at its lead byte.
  // Leads F0 to F4 begin four-byte characters, which take a surrogate pair: F0 9F 8E B5 gives 2 +
  // 0 + 0 + 0 = 2. Bytes from F5 up can't begin a character and count as one stray unit.
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xc0) != 0x80) n += c >= 0xf0 && c <= 0xf4 ? 2 : 1;
  }
  return n;
}

// Up to 127 units pass unchanged. Anything longer keeps at most 126 units of whole characters, and
// the ellipsis takes one more.
TEST(TooltipText, CutsOnWholeCharactersWithinTheUnitsAndDoublesNothing) {
  const std::string note = "\U0001F3B5";  // two UTF-16 units
  std::string notes;
  for (int i = 0; i < 70; ++i) notes += note;  // 140 units
  std::string oddNotes = "a";
  for (int i = 0; i < 70; ++i) oddNotes += note;  // 141 units: the pair would straddle the cut

  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"short", "Vantro Server\nA & B - Song", "Vantro Server\nA & B - Song"},
      {"exactly 127 is whole", std::string(127, 'x'), std::string(127, 'x')},
      {"128 is cut to 126 and the ellipsis", std::string(128, 'x'), std::string(126, 'x') + "\u2026"},
      {"ampersands stay single", std::string(130, '&'), std::string(126, '&') + "\u2026"},
      {"pairs are kept whole", notes, [&] {
         // 63 notes are 126 units, and the ellipsis makes exactly 127.
         std::string w;
         for (int i = 0; i < 63; ++i) w += note;
         return w + "\u2026";
       }()},
      {"a pair that would be split goes", oddNotes, [&] {
         // The "a" and 62 notes are 125 units. A 63rd note would make 127 and leave no room for
         // the ellipsis, so the result stops at 126 units.
         std::string w = "a";
         for (int i = 0; i < 62; ++i) w += note;
         return w + "\u2026";
       }()},
      {"stray bytes count one unit each", std::string(130, '\xff'), std::string(126, '\xff') + "\u2026"},
      {"a surrogate's bytes are stray bytes", [] {
         // ED A0 80 would encode the lone surrogate U+D800, which is not valid UTF-8, so its three
         // bytes count separately: 43 * 3 = 129 is over the limit, while 42 * 3 = 126 leaves room
         // for the ellipsis.
         std::string w;
         for (int i = 0; i < 43; ++i) w += "\xed\xa0\x80";  // 129 units once widened, not 43
         return w;
       }(),
       [] {
         std::string w;
         for (int i = 0; i < 42; ++i) w += "\xed\xa0\x80";
         return w + "\u2026";
       }()},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    const std::string got = tooltipText(c.text);
    EXPECT_EQ(got, c.want) << c.name;
    // units() skips the A0 and 80 of the surrogate row and so counts low there; the exact
    // comparison above is what settles that row.
    EXPECT_LE(units(got), kTooltipUnits) << c.name;
  }
}

TEST(RunValue, NamesTheProgramAsWindowsComparesPaths) {
  // The blank in the folder name matters: in the unquoted rows, a command split at its first blank
  // would end at "Vantro" and match nothing.
  const std::string me = "C:\\Users\\Ann\\AppData\\Local\\Programs\\Vantro Server\\vantro-server.exe";
  struct Case {
    const char* name;
    std::string command;
    // Also true where the command can't be judged, as in the row with the environment variable.
    bool names;
  } cases[] = {
      {"quoted, as the program writes it", "\"" + me + "\"", true},
      {"letter case does not matter", "\"c:\\users\\ann\\appdata\\local\\programs\\vantro server\\VANTRO-SERVER.EXE\"",
       true},
      {"forward slashes", "\"C:/Users/Ann/AppData/Local/Programs/Vantro Server/vantro-server.exe\"", true},
      {"quoted with an argument", "\"" + me + "\" -port 8800", true},
      {"unquoted", me, true},
      {"unquoted with an argument", me + " -port 8800", true},
      {"blanks around", "  \"" + me + "\"  ", true},
      {"another folder", "\"D:\\Old\\vantro-server.exe\"", false},
      {"another program in the same folder", "\"C:\\Users\\Ann\\AppData\\Local\\Programs\\Vantro Server\\other.exe\"",
       false},
      {"a longer name that starts alike", "\"" + me + ".bak\"", false},
      {"an environment variable cannot be told: left alone", "\"%LOCALAPPDATA%\\Programs\\x.exe\"", true},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(runValueNames(c.command, me), c.names) << c.name;
}

TEST(RunValue, AStaleValueIsPointedAtThisProgramAndNothingElseIsTouched) {
  FakeRegistry reg;
  FakeDesktop desk;
  const std::string key(kRunKey), name(kRunValue);
  const std::string mine = "\"" + desk.path + "\"";
  // Starts true so that the first check shows the call itself clears it, even when there is no Run
  // key.
  bool rewritten = true;

  EXPECT_EQ(refreshAutostart(reg, desk, rewritten), "") << "no Run key";
  EXPECT_FALSE(rewritten);
  reg.makeKey(key);
  EXPECT_EQ(refreshAutostart(reg, desk, rewritten), "") << "no value: start with Windows is off, and stays off";
  EXPECT_FALSE(rewritten);
  EXPECT_TRUE(reg.values(key).empty());

  reg.set(key, name, RegValue{RegType::Text, mine, 0});
  EXPECT_EQ(refreshAutostart(reg, desk, rewritten), "");
  EXPECT_FALSE(rewritten) << "already this program";

  // The type alone decides here: a number is left in place even under the program's own value
  // name.
  reg.set(key, name, RegValue{RegType::Dword, "", 1});
  EXPECT_EQ(refreshAutostart(reg, desk, rewritten), "");
  EXPECT_FALSE(rewritten) << "not a command: not ours to change";

  // Same file name in another folder, so only the full path tells the two copies apart.
  reg.set(key, name, RegValue{RegType::Text, "\"D:\\Old\\vantro-server.exe\"", 0});
  EXPECT_EQ(refreshAutostart(reg, desk, rewritten), "");
  EXPECT_TRUE(rewritten);
  EXPECT_EQ(reg.values(key).at(name).text, mine);

  // Failures come back for the log, and the value stays as it was.
  reg.set(key, name, RegValue{RegType::Text, "\"D:\\Old\\vantro-server.exe\"", 0});
  reg.failWrites("Access is denied.");
  EXPECT_EQ(refreshAutostart(reg, desk, rewritten), "Access is denied.");
  // The last successful call left this true, so a failed write has to reset it.
  EXPECT_FALSE(rewritten);
  // The stale value is still there, so this call also has something to rewrite, but it can't learn
  // its own path.
  desk.pathError = "GetModuleFileNameW failed";
  EXPECT_EQ(refreshAutostart(reg, desk, rewritten), "GetModuleFileNameW failed");
  // One check covers both failures, since nothing sets the value again between them.
  EXPECT_EQ(reg.values(key).at(name).text, "\"D:\\Old\\vantro-server.exe\"");
}

}  // namespace
}  // namespace vantro
