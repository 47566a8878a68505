/*
 * Checks the order in which the session bus address is looked up: the variable first, then a
 * socket named "bus" in the runtime folder, otherwise nothing. Real sockets and plain files are
 * placed in temporary folders, and both environment variables are overridden for a limited scope.
 * No bus runs, since the lookup only needs the socket file to exist.
 */
#include "quarn/dbus/session_bus.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "quarn/base/unique_fd.h"
#include "quarn/testing/files.h"
#include "quarn/testing/scoped_env.h"
#include "quarn/testing/temp_dir.h"

namespace quarn::dbus {
namespace {

using testing::ScopedEnv;

// A socket at path, as a running bus has.
void listen_at(const std::filesystem::path& path, int& fd) {
  // The descriptor goes out through a reference because the ASSERT macros return without a value
  // and so need a void function.
  fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, which leaves room for the terminating zero that strcpy writes.
  ASSERT_LT(path.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  // Binding creates the socket file, which is all the lookup examines; nothing listens or accepts.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
}

TEST(SessionBusAddress, TheAddressComesFromTheVariableOrTheRuntimeFolder) {
  testing::TempDir runtime("quarn-runtime");
  testing::TempDir plain("quarn-runtime");
  testing::write_file(plain / "bus", "not a socket");
  int fd = -1;
  listen_at(runtime / "bus", fd);
  struct Case {
    std::optional<std::string> variable, runtime_dir, expected;
  };
  // The first row has both sources, and the variable wins. An empty variable counts as unset, and
  // a plain file named "bus" gives no address. The expected text uses the raw path, so it matches
  // only while the temporary path holds nothing that address escaping would change.
  const Case cases[] = {
      {"unix:path=/tmp/some-bus", runtime.path().string(), "unix:path=/tmp/some-bus"},
      {std::nullopt, runtime.path().string(), "unix:path=" + (runtime / "bus").string()},
      {"", runtime.path().string(), "unix:path=" + (runtime / "bus").string()},
      {std::nullopt, plain.path().string(), std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv variable("DBUS_SESSION_BUS_ADDRESS", c.variable);
    ScopedEnv dir("XDG_RUNTIME_DIR", c.runtime_dir);
    EXPECT_EQ(session_bus_address(), c.expected) << c.variable.value_or("(unset)") << " "
                                                 << c.runtime_dir.value_or("(unset)");
  }
  if (fd >= 0) close(fd);
}

TEST(SessionBusAddress, TheVariableThenTheRuntimeSocketAndNeverInventsOne) {
  testing::TempDir runtime("quarn-runtime");
  {
    testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/some-bus");
    EXPECT_EQ(session_bus_address(), "unix:path=/tmp/some-bus");
  }
  // Stays in force to the end of the test, so each lookup below depends on the runtime folder
  // alone.
  testing::ScopedEnv empty("DBUS_SESSION_BUS_ADDRESS", "");
  {
    testing::ScopedEnv dir("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir");
    EXPECT_EQ(session_bus_address(), std::nullopt);
  }
  testing::ScopedEnv dir("XDG_RUNTIME_DIR", runtime.path().string());
  testing::write_file(runtime / "bus", "");  // a plain file is no bus
  EXPECT_EQ(session_bus_address(), std::nullopt);
  // The plain file has to go first: bind fails when the path already exists.
  std::filesystem::remove(runtime / "bus");
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_TRUE(socket.valid());
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::snprintf(where.sun_path, sizeof where.sun_path, "%s", (runtime / "bus").c_str());
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  EXPECT_EQ(session_bus_address(), "unix:path=" + (runtime / "bus").string());
}

}  // namespace
}  // namespace quarn::dbus
