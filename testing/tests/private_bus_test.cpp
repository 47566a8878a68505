/*
 * Runs real private buses and Python peers and checks them from outside, with dbus-send as an
 * independent client. The bus tests cover the life of a bus, its isolation from the machine's
 * services, the environment it gives to children, a mock service on it and a failed start. The
 * Python tests check how arguments and input reach a script, a file and a module. Tests whose
 * programs are not installed are skipped, not failed.
 */
#include "quarn/testing/private_bus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "quarn/testing/files.h"
#include "quarn/testing/matchers.h"
#include "quarn/testing/python_peer.h"
#include "quarn/testing/scoped_env.h"
#include "quarn/testing/temp_dir.h"

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An upper bound for a hang; a normal call ends long before it.
constexpr auto kLong = 60s;

// A call to the bus daemon itself through dbus-send, a client that is none of ours.
Subprocess::Outcome bus_call(const std::string& address, std::vector<std::string> call) {
  Subprocess::Options options{.argv = {"dbus-send", "--bus=" + address, "--print-reply",
                                       "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus"}};
  for (auto& part : call) options.argv.push_back(std::move(part));
  auto outcome = Subprocess::run(std::move(options), kLong);
  // Checks only that dbus-send ran and was waited for. A refused call shows in the outcome's exit
  // code, which the tests judge themselves. The default Outcome has exit code -1, so it does not
  // count as a success.
  EXPECT_THAT(outcome, IsOk());
  return outcome.ok() ? *outcome : Subprocess::Outcome{};
}

class PrivateBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() keeps the test body from running.
    if (!PrivateBus::installed() || !Subprocess::available("dbus-send")) GTEST_SKIP() << "dbus-daemon is not installed";
  }
};

TEST_F(PrivateBusTest, ServesOnASocketPathAndEndsWithItsScope) {
  std::string address;
  std::filesystem::path socket;
  {
    // The bus lives only in this block; the checks after it look at what remains once it is gone.
    auto bus = PrivateBus::start();
    ASSERT_THAT(bus, IsOk());
    address = bus->address();
    ASSERT_THAT(address, StartsWith("unix:path="));
    // Cuts out what lies between the prefix and the first comma: in "unix:path=/tmp/b,guid=1" the
    // comma is at 16 and the prefix is 10 long, which leaves the 6 characters "/tmp/b". Without a
    // comma the count is huge and substr() takes the rest.
    socket = address.substr(std::string("unix:path=").size(), address.find(',') - std::string("unix:path=").size());
    EXPECT_TRUE(std::filesystem::exists(socket)) << socket;

    const auto reply = bus_call(address, {"org.freedesktop.DBus.GetId"});
    EXPECT_TRUE(reply.succeeded()) << reply.describe();
    EXPECT_THAT(reply.out, HasSubstr("string \""));

    // A second bus is another daemon, not the same one again.
    auto other = PrivateBus::start();
    ASSERT_THAT(other, IsOk());
    EXPECT_NE(other->address(), address);
  }
  EXPECT_FALSE(std::filesystem::exists(socket));
  // dbus-send itself still starts, so bus_call() records no failure; it is the connection that
  // must fail.
  EXPECT_FALSE(bus_call(address, {"org.freedesktop.DBus.GetId"}).succeeded());
}

TEST_F(PrivateBusTest, NeverStartsAServiceForAnUnownedName) {
  auto bus = PrivateBus::start();
  ASSERT_THAT(bus, IsOk());
  // The bus itself is all it can activate: no service folder of the machine's is read.
  const auto activatable = bus_call(bus->address(), {"org.freedesktop.DBus.ListActivatableNames"});
  ASSERT_TRUE(activatable.succeeded()) << activatable.describe();
  EXPECT_THAT(activatable.out, HasSubstr("string \"org.freedesktop.DBus\""));
  std::size_t names = 0;
  // Counts the quoted strings in the reply, one for each name; starting at one past the last match
  // keeps the search moving.
  for (auto at = activatable.out.find("string \""); at != std::string::npos; at = activatable.out.find("string \"", at + 1)) {
    ++names;
  }
  EXPECT_EQ(names, 1u) << activatable.out;
  // A name a desktop session would start a daemon for (the keyring's) stays unowned.
  const auto reply = bus_call(bus->address(),
                              {"org.freedesktop.DBus.StartServiceByName", "string:org.freedesktop.secrets", "uint32:0"});
  EXPECT_FALSE(reply.succeeded());
  // The reason matters: a call that failed for another cause, such as a lost connection, would
  // pass the check above.
  EXPECT_THAT(reply.err, HasSubstr("ServiceUnknown"));
}

TEST_F(PrivateBusTest, EnvPutsAChildOnTheBus) {
  auto bus = PrivateBus::start();
  ASSERT_THAT(bus, IsOk());
  // The child names no address: it finds the bus through the override alone.
  auto outcome = Subprocess::run({.argv = {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                           "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"},
                                  .env = bus->env()},
                                 kLong);
  ASSERT_THAT(outcome, IsOk());
  EXPECT_TRUE(outcome->succeeded()) << outcome->describe();
  const auto direct = bus_call(bus->address(), {"org.freedesktop.DBus.GetId"});
  // Same bus, same id.
  const auto id = [](const std::string& reply) { return reply.substr(reply.find("string \"")); };
  // Both checks must hold before id() is used: with no match, find() gives npos and substr() would
  // throw.
  ASSERT_THAT(direct.out, HasSubstr("string \""));
  ASSERT_THAT(outcome->out, HasSubstr("string \""));
  // Compared from the quoted id onwards, since the line before it describes the single message and
  // differs between two calls.
  EXPECT_EQ(id(outcome->out), id(direct.out));
}

TEST(PythonPeerTest, ScriptFileAndModuleGetTheirArguments) {
  if (!Subprocess::available(PythonPeer::kPython)) GTEST_SKIP() << "python3 is not installed";
  TempDir dir;
  write_file(dir / "peer.py", "import sys\nprint('file', sys.argv[1:])\n");
  struct Case {
    Subprocess::Options options;
    std::string out;
  };
  // The space in "a b" and the dollar sign in "$c" would be split or expanded by a shell; that
  // they arrive unchanged shows that none is involved.
  const Case cases[] = {
      {PythonPeer::script("import sys; print('script', sys.argv[1:])", {"a b", "$c"}), "script ['a b', '$c']\n"},
      {PythonPeer::file(dir / "peer.py", {"x"}), "file ['x']\n"},
      {PythonPeer::module("base64", {"-d"}), "decoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    auto options = c.options;
    // All three get the same input, but only the base64 module reads it. The other two show that a
    // child may ignore its input and still succeed.
    options.stdin_text = "ZGVjb2RlZA==\n";
    auto outcome = Subprocess::run(std::move(options), kLong);
    ASSERT_THAT(outcome, IsOk());
    EXPECT_TRUE(outcome->succeeded()) << outcome->describe();
    EXPECT_EQ(outcome->out, c.out);
  }
}

TEST(PythonPeerTest, HasModuleTellsWhatImports) {
  if (!Subprocess::available(PythonPeer::kPython)) GTEST_SKIP() << "python3 is not installed";
  // A module of the standard library against a name made up for this test, so neither answer
  // depends on extra packages.
  EXPECT_TRUE(PythonPeer::has_module("json"));
  EXPECT_FALSE(PythonPeer::has_module("quarn_no_such_module"));
}

TEST_F(PrivateBusTest, DbusmockTemplateServesOnTheBus) {
  if (!PythonPeer::has_module("dbusmock")) GTEST_SKIP() << "python3-dbusmock is not installed";
  auto bus = PrivateBus::start();
  ASSERT_THAT(bus, IsOk());
  auto mock = PythonPeer::dbusmock(*bus, "notification_daemon");
  ASSERT_THAT(mock, IsOk());
  bool owned = false;
  // dbusmock() returns once the interpreter runs, which is before the mock owns its name, so the
  // bus is asked again and again: 600 rounds with 50 ms between them give it at least 30 s.
  for (int i = 0; i < 600 && !owned; ++i) {
    const auto reply =
        bus_call(bus->address(), {"org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"});
    owned = reply.out.find("boolean true") != std::string::npos;
    if (!owned) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(owned) << "the mock never took its name";
  auto caps = Subprocess::run({.argv = {"dbus-send", "--bus=" + bus->address(), "--print-reply",
                                        "--dest=org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                        "org.freedesktop.Notifications.GetCapabilities"}},
                              kLong);
  ASSERT_THAT(caps, IsOk());
  EXPECT_TRUE(caps->succeeded()) << caps->describe();
  // The reply's type is enough; which capabilities the template lists is left open.
  EXPECT_THAT(caps->out, HasSubstr("array ["));
}

TEST_F(PrivateBusTest, BadDaemonStartIsAnError) {
  // Without dbus-daemon on PATH, start() says so instead of hanging or crashing.
  {
    // Changes this process's own PATH, because that is where start() looks programs up. The
    // block's end puts the old value back for the tests that follow.
    ScopedEnv path("PATH", "/nonexistent");
    auto bus = PrivateBus::start();
    // The exact text shows that the error of Subprocess::start() comes through PrivateBus::start()
    // unchanged.
    EXPECT_THAT(bus, IsError(std::string("cannot start dbus-daemon: no such program")));
  }
}

}  // namespace
}  // namespace quarn::testing
