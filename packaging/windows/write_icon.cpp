// Writes the program's icon file: the tray icon of one state and taskbar
// theme, drawn by the tray's own code. Built and run on the build machine.
//   write-icon OUT STATE dark|light
#include <cstdio>
#include <fstream>
#include <string>

#include "desktop/tray_icon.h"

int main(int argc, char** argv) {
  if (argc != 4 || (std::string(argv[3]) != "dark" && std::string(argv[3]) != "light")) {
    std::fprintf(stderr, "usage: write-icon OUT STATE dark|light\n");
    return 2;
  }
  const std::string ico = vantro::trayIcon(argv[2], std::string(argv[3]) == "dark");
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
