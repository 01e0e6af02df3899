// Windows' counterparts of a FIFO or a device in place of a data file: reading
// them would wait for a writer or never end, so they are refused at once.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/files.h"

namespace {

TEST(ReadFile, RefusesDevicesAndPipesAtOnce) {
  // A pipe whose server never writes: a read from it would wait for ever.
  const std::string pipe = "\\\\.\\pipe\\vantro-read-file-" + std::to_string(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                   nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"the NUL device", "\\\\.\\NUL"},
      {"a named pipe with a waiting server", pipe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "left over";
    int err = 0;
    std::string why;
    EXPECT_FALSE(vantro::readFile(c.path, out, &err, &why));
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(why, "not a regular file");
  }
  CloseHandle(server);
}

}  // namespace
