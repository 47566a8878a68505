/*
 * Checks that the first acquire of a name becomes the primary holder, while later ones hand it
 * their links and a reopen request and become secondary. The holder's callbacks run from the
 * default GLib main context, so after each request a test iterates that context until the expected
 * count is reached. Two tests go around acquire and use the Unix socket address directly, one to
 * send malformed bytes and one to listen there as another user.
 */
#include "quarn/fw/gtk/single_instance.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "quarn/base/unique_fd.h"

namespace quarn::fw::gtk {
namespace {

// The process id keeps test runs going on at the same time from meeting on one name; the word
// keeps tests within a run apart.
std::string unique_name(std::string_view what) {
  return "quarn-test-" + std::string(what) + "-" + std::to_string(::getpid());
}

// Iterates without blocking, so the deadline is checked even when no event arrives. The last
// done() counts a condition that came true just as time ran out.
bool pump_until(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  return done();
}

TEST(SingleInstanceTest, SecondStartAsksTheFirstToReopen) {
  std::string name = unique_name("reopen");
  auto first = SingleInstance::acquire(name);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE((*first)->primary());
  int reopened = 0;
  (*first)->watch([&] { ++reopened; });

  auto second = SingleInstance::acquire(name);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)->role(), SingleInstance::Role::kSecondary);
  // Waiting for an exact count also catches a doubled request: a jump past 1 would never match and
  // the wait would fail.
  ASSERT_TRUE(pump_until([&] { return reopened == 1; }));

  auto third = SingleInstance::acquire(name);
  ASSERT_TRUE(third);
  EXPECT_FALSE((*third)->primary());
  ASSERT_TRUE(pump_until([&] { return reopened == 2; }));
}

TEST(SingleInstanceTest, LaterStartsLinksReachTheHolderAndItReopens) {
  std::string name = unique_name("links");
  auto first = SingleInstance::acquire(name);
  ASSERT_TRUE(first) << first.error();
  // What the holder saw, in order: "reopen", or the links it was handed.
  std::vector<std::vector<std::string>> seen;
  (*first)->watch([&] { seen.push_back({"reopen"}); });
  // The handler may keep none of the links (a scheme it does not handle); the window must come back anyway.
  (*first)->watch_urls([&](std::vector<std::string> urls) { seen.push_back(std::move(urls)); });

  const std::string long_link = "mailto:ana@example.org?body=" + std::string(10000, 'x');
  // Requests are made of lines, so a link with a newline inside is left out while its neighbours
  // still go. The long link must arrive whole, beyond what one small read would return.
  auto second = SingleInstance::acquire(name, {"mailto:ana@example.org?subject=Hi%20there", "bad\nline", long_link});
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE((*second)->primary());
  ASSERT_TRUE(pump_until([&] { return seen.size() == 2; }));
  // Both links come in a single call, and the reopen follows as a call of its own, which makes two
  // entries.
  EXPECT_EQ(seen[0], (std::vector<std::string>{"mailto:ana@example.org?subject=Hi%20there", long_link}));
  EXPECT_EQ(seen[1], std::vector<std::string>{"reopen"});

  // A link of a scheme nobody handles, and no link at all: each start reopens once.
  ASSERT_TRUE(SingleInstance::acquire(name, {"https://example.com/page"}));
  ASSERT_TRUE(pump_until([&] { return seen.size() == 4; }));
  EXPECT_EQ(seen[2], std::vector<std::string>{"https://example.com/page"});
  EXPECT_EQ(seen[3], std::vector<std::string>{"reopen"});
  ASSERT_TRUE(SingleInstance::acquire(name));
  ASSERT_TRUE(pump_until([&] { return seen.size() == 5; }));
  EXPECT_EQ(seen[4], std::vector<std::string>{"reopen"});
}

TEST(SingleInstanceTest, MalformedRequestsAreIgnored) {
  std::string name = unique_name("malformed");
  auto first = SingleInstance::acquire(name);
  ASSERT_TRUE(first) << first.error();
  int reopened = 0;
  int links = 0;
  (*first)->watch([&] { ++reopened; });
  (*first)->watch_urls([&](std::vector<std::string>) { ++links; });

  std::string abstract = std::string(1, '\0') + name + "." + std::to_string(::getuid());
  // A failed ASSERT leaves only this lambda, not the test. The descriptor closes on return, which
  // gives the holder its end of file.
  auto send = [&](const std::string& bytes) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, abstract.data(), abstract.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    // The length covers just the bytes in use. In an abstract address trailing zeros count as part
    // of the name, so passing sizeof addr would reach a different address.
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstract.size())),
              0);
    ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  // In turn: no closing reopen line, an unknown verb, an empty link, a reopen run into the link
  // for want of a newline, and 70000 bytes without any newline.
  for (const std::string& bytes : std::vector<std::string>{"url mailto:a@b\n", "open mailto:a@b\nreopen\n", "url \nreopen\n",
                                  "url mailto:a@breopen\n", std::string(70000, 'u')}) {
    send(bytes);
  }
  // A well-formed request after them shows that each was read and dropped.
  send("url mailto:c@d\nreopen\n");
  ASSERT_TRUE(pump_until([&] { return links == 1 && reopened == 1; }));
  // The wait stops as soon as both counts are 1, so these extra turns give a late callback from a
  // malformed request the chance to show.
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(links, 1);
  EXPECT_EQ(reopened, 1);
}

TEST(SingleInstanceTest, NameIsFreeAgainOnceTheHolderIsGone) {
  std::string name = unique_name("release");
  {
    auto first = SingleInstance::acquire(name);
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->primary());
  }
  // The holder was destroyed with its scope, so the same process can claim the name again.
  auto next = SingleInstance::acquire(name);
  ASSERT_TRUE(next);
  EXPECT_TRUE((*next)->primary());
  EXPECT_FALSE(SingleInstance::acquire(""));
}

// Reads until end of file; what a child process reported.
std::string read_to_end(int fd) {
  // End of file comes only once all write ends of the pipe are closed, the caller's own copy
  // included. A read error ends the loop in the same way.
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(SingleInstanceTest, HolderOfAnotherUserIsNeverTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen on the name as another user (uid 65534)";
  // The squatter binds the address this user's start would claim: a leading NUL, then name.uid.
  std::string name = unique_name("squatter");
  std::string abstract = std::string(1, '\0') + name + "." + std::to_string(::getuid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, abstract.data(), abstract.size());
  auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstract.size());

  // The child says on ready that it is listening, and passes on through report whatever it
  // receives.
  int ready[2];
  int report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only system calls from here: the squatter listens as nobody and reports what it was sent.
    ::alarm(20);
    // The group goes first: once the user id is no longer root, setgid would be refused. Each
    // failing step has its own exit code, which the status check below prints.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
    if (::write(ready[1], "r", 1) != 1) ::_exit(4);
    int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) ::_exit(5);
    char buf[64];
    ssize_t n;
    while ((n = ::read(conn, buf, sizeof buf)) > 0) {
      if (::write(report[1], buf, static_cast<size_t>(n)) != n) ::_exit(6);
    }
    ::_exit(0);
  }
  // The parent must drop its write ends, or a child that dies early would leave the reads below
  // waiting forever.
  UniqueFd ready_in(ready[0]);
  UniqueFd report_in(report[0]);
  ::close(ready[1]);
  ::close(report[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready_in.get(), &byte, 1), 1) << "the squatter could not listen";

  ::testing::internal::CaptureStderr();
  auto claim = SingleInstance::acquire(name);
  std::string warning = ::testing::internal::GetCapturedStderr();

  // Drained before waitpid, so the child cannot be stuck on a full pipe while the parent waits for
  // it.
  std::string received = read_to_end(report_in.get());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Status 0 means the child did accept a connection, so an empty report shows that acquire
  // connected and sent nothing.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "squatter status " << status;

  ASSERT_FALSE(claim) << "a holder of another user was taken for the running instance";
  EXPECT_NE(claim.error().find("another user (uid 65534)"), std::string::npos) << claim.error();
  EXPECT_NE(warning.find("another user (uid 65534)"), std::string::npos) << "no warning on stderr: " << warning;
  EXPECT_EQ(received, "") << "the reopen request went to the squatter";
}

}  // namespace
}  // namespace quarn::fw::gtk
