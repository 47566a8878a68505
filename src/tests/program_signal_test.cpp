// The real program under a display: SIGTERM ends it through its normal exit, with code 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quarn/autofill/host_manifests.h"
#include "quarn/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits up to `timeout` for the child to end; its exit code, 128 + signal, or -1 when it still runs.
int wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

TEST(Program, SigtermEndsTheApplicationWithCodeZero) {
  if (const char* display = std::getenv("DISPLAY"); display == nullptr || *display == '\0') {
    GTEST_SKIP() << "needs a display (run under xvfb-run)";
  }
  quarn::testing::TempDir home("quarn-program");
  // With a browser's folder present, setup's manifest writer leaves a file: the sign that the
  // application is up and its loop runs.
  const fs::path support = home / "Library" / "Application Support";
  fs::create_directories(support / "Chromium");
  const fs::path manifest =
      support / "Chromium" / "NativeMessagingHosts" / (std::string(quarn::autofill::kHostName) + ".json");

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("HOME", home.path().c_str(), 1);
    if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ::execl(QUARN_PROGRAM, QUARN_PROGRAM, "--background", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int early = -1;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(manifest) && std::chrono::steady_clock::now() < deadline &&
         (early = wait_for_exit(pid, 0ms)) < 0) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(early, -1) << "the program ended before it was up";
  if (!fs::exists(manifest)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    FAIL() << "the program did not come up";
  }

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int code = wait_for_exit(pid, 20s);
  if (code < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(code, 0);
}

}  // namespace
