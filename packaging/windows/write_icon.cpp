// Writes the program's icon file, drawn by the tray's own code so the two
// never differ: the program's own icon (every size up to 256, readable on
// light and dark backgrounds), or a tray icon of one state and taskbar theme.
// Built and run on the build machine.
//   write-icon OUT program
//   write-icon OUT STATE dark|light
#include <cstdio>
#include <fstream>
#include <string>

#include "desktop/tray_icon.h"

int main(int argc, char** argv) {
  const bool program = argc == 3 && std::string(argv[2]) == "program";
  if (!program && (argc != 4 || (std::string(argv[3]) != "dark" && std::string(argv[3]) != "light"))) {
    std::fprintf(stderr, "usage: write-icon OUT program | write-icon OUT STATE dark|light\n");
    return 2;
  }
  const std::string ico = program ? vantro::programIcon() : vantro::trayIcon(argv[2], std::string(argv[3]) == "dark");
  const std::string out = argv[1];
  const std::string tmp = out + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(ico.data(), static_cast<std::streamsize>(ico.size()));
    if (!f.flush()) {
      std::fprintf(stderr, "write-icon: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  // A build stopped halfway leaves no icon that looks complete.
  if (std::rename(tmp.c_str(), out.c_str()) != 0) {
    std::perror(out.c_str());
    return 1;
  }
  return 0;
}
