// Against an independent implementation: boxes sealed by Python's nacl package, opened by the payload
// code and by the quarn-notify program end to end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "quarn/base/crypto.h"
#include "quarn/notify/payload.h"
#include "quarn/testing/files.h"
#include "quarn/testing/temp_dir.h"
#include "quarn/testing/matchers.h"
#include "test_keys.h"

// The declaration has to stay at global scope; inside the namespace it would name a different
// variable from the C library's.
extern char** environ;

namespace quarn::notify {
namespace {

using quarn::testing::IsOk;

namespace fs = std::filesystem;

// The exit code stays -1 when the process could not be started or waited for. A process ended by a
// signal gets 128 plus the signal number, so SIGKILL gives 137.
struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs argv with input on standard input and the current environment minus QUARN_* plus env.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const std::vector<std::string>& env = {}) {
  // Input and output go through files, so the program can write any amount without the parent
  // having to drain a pipe while it waits.
  quarn::testing::TempDir dir("quarn-notify-run");
  quarn::testing::write_file(dir / "in", input);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    // Dropping inherited QUARN_ settings keeps the shell that runs the tests from changing the
    // outcome; a test passes the ones it wants in env.
    if (std::string_view(*e).rfind("QUARN_", 0) != 0) env_strings.emplace_back(*e);
  }
  env_strings.insert(env_strings.end(), env.begin(), env.end());
  // The pointers lead into the strings of env_strings and argv_copy, so both vectors must be
  // complete before the first pointer is taken: growing a vector may move its strings. Each
  // pointer list ends in a null because execve finds the end that way.
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // execve takes pointers to non-const characters, which the caller's const strings cannot give.
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  ProcessResult result;
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open((dir / "in").c_str(), O_RDONLY);
    int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child leaves through _exit, so the exit handlers and buffered output it inherited from
    // the test process do not run or appear a second time. Code 126 means a stream file could not
    // be opened, 127 that the program could not be executed.
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // A program that does not end within the deadline is killed, so that a hang fails the test
  // instead of stalling it.
  int status = 0;
  // The steady clock does not jump when the system time is set, so the limit stays 20 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pid_t waited = 0;
  // With WNOHANG, waitpid gives 0 while the child runs, its pid once it has ended and -1 on an
  // error; the last two end the loop. A failed fork skips it, since waiting for pid -1 would mean
  // any child.
  while (pid > 0 && (waited = ::waitpid(pid, &status, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << argv[0] << " did not end within 20 s";
      ::kill(pid, SIGKILL);
      // This wait may block, because SIGKILL cannot be ignored. It collects the child, so no
      // zombie remains, and fills status for the exit code below.
      waited = ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (waited == pid) result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = quarn::testing::read_file(dir / "out");
  result.err = quarn::testing::read_file(dir / "err");
  return result;
}

// Sends one JSON request to the sealing script and gives back its answer. A bad exit code or
// unreadable output is recorded as a test failure, and unreadable output gives a null value. The
// checks are EXPECT macros because the ASSERT forms return without a value, which a function with
// a result cannot do.
Json python(const Json& request) {
  auto result = run_process({"/usr/bin/python3", QUARN_SEALER_PY}, request.dump());
  EXPECT_EQ(result.exit_code, 0) << result.err;
  auto json = parse_json(result.out);
  EXPECT_THAT(json, IsOk()) << result.out;
  return json.ok() ? *json : Json();
}

struct PythonKey {
  push::SecretKey secret;
  std::string public_hex;
};

PythonKey python_key() {
  auto answer = python({{"generate", true}});
  // A missing or undecodable key is replaced by 32 zero bytes as filler, so the function can still
  // return. Text that decodes to another length is reported by the check that follows.
  auto secret = hex_decode(answer.value("secretKey", "")).value_or(Bytes(32, 0));
  EXPECT_EQ(secret.size(), 32u);
  // The fixed-size span below needs exactly 32 bytes behind its pointer, so a key of the wrong
  // length is padded or cut after it has been reported.
  secret.resize(32);
  return {push::SecretKey(std::span<const std::uint8_t, 32>(secret.data(), 32)), answer.value("publicKey", "")};
}

// Messages travel as hex because JSON text cannot hold arbitrary bytes. Callers match boxes to
// messages by index, and an answer without boxes gives an empty list, so they compare the sizes
// first.
std::vector<std::string> python_seal(const std::string& public_hex, const std::vector<std::string>& messages) {
  Json list = Json::array();
  for (const auto& m : messages) list.push_back(hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(m.data()), m.size())));
  auto answer = python({{"publicKey", public_hex}, {"messages", list}});
  return answer.value("boxes", std::vector<std::string>{});
}

TEST(IndependentSealer, BoxesOpenToTheirMessages) {
  auto key = python_key();
  // Derives the public key again from the secret one. If the two did not belong together, each
  // open below would fail and look like a fault in unseal.
  ASSERT_EQ(hex_encode(*push::x25519_public_key(key.secret)), key.public_hex);

  std::string binary;
  // Since 7 and 256 share no factor, 256 steps in a row visit each byte value once, zero included.
  // A thousand steps cover the full range at least three times; step 37, for example, gives 259,
  // which is stored as 3.
  for (int i = 0; i < 1000; ++i) binary += static_cast<char>(i * 7);
  const std::vector<std::string> messages = {
      "", "a", R"({"v":1,"title":"Zoë 🎉","body":"Grüße"})", binary};
  auto boxes = python_seal(key.public_hex, messages);
  ASSERT_EQ(boxes.size(), messages.size());
  testing::CountingReader reader;
  for (size_t i = 0; i < boxes.size(); ++i) {
    auto opened = unseal(Json(boxes[i]), reader.reader(key.secret));
    ASSERT_TRUE(opened.has_value()) << i;
    EXPECT_EQ(std::string(opened->begin(), opened->end()), messages[i]) << i;
    EXPECT_FALSE(unseal(Json(boxes[i]), reader.reader(testing::device_key())).has_value()) << i;

    auto raw = base64_decode_lenient(boxes[i]).value();
    // The middle falls in different parts of the box: the empty message gives 48 bytes and index
    // 24, inside the ephemeral key, while the 1000-byte one gives 1048 bytes and index 524, inside
    // the ciphertext.
    raw[raw.size() / 2] ^= 1;
    EXPECT_FALSE(unseal(Json(base64url_encode(raw)), reader.reader(key.secret)).has_value()) << i;
  }
}

// Gives each test its own folder with a bundle and a keychain file, and runs the real program
// against them. The two paths reach the program through the environment, the request through
// standard input, and the result comes back as JSON on standard output.
class QuarnNotifyProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The group named here must equal the accessGroup in device_items, or the program will not
    // find its key.
    quarn::testing::write_file(
        root_ / "quarn-notify.appex" / "Contents" / "Info.json",
        R"({"CFBundleIdentifier":"com.quarnhaven.app.notify","QuarnKeychainGroup":"ABCDEFGH12.com.quarnhaven.shared"})");
    // The key has to exist before the next line, because device_items reads it.
    key_ = python_key();
    write_keychain(device_items());
  }
  // The push key item of the bundle's group.
  Json device_items() const {
    return Json::array({{{"service", "com.quarnhaven.push"},
                         {"account", "x25519"},
                         {"accessGroup", "ABCDEFGH12.com.quarnhaven.shared"},
                         {"accessibility", "after-first-unlock-this-device-only"},
                         {"data", base64url_encode(key_->secret.bytes())}}});
  }

  void write_keychain(const Json& items, mode_t mode = 0600) {
    const auto path = root_ / "keychain.json";
    // The old file must go first: O_EXCL refuses an existing one, and the mode passed to open
    // counts only when a file is created. The later fchmod sets the mode once more because the
    // umask may have removed bits; under umask 077, 0644 would become 0600.
    fs::remove(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0);
    std::string text = Json{{"items", items}}.dump();
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::fchmod(fd, mode);
    ::close(fd);
  }

  std::vector<std::string> env() const {
    // The order matters: tests that replace only the keychain path take the bundle setting as
    // element 1.
    return {"QUARN_KEYCHAIN_FILE=" + (root_ / "keychain.json").string(),
            "QUARN_BUNDLE_PATH=" + (root_ / "quarn-notify.appex").string()};
  }

  ProcessResult run(const std::string& input) { return run_process({QUARN_NOTIFY_EXE}, input, env()); }

  Json request(const Json& user_info, Json extra = Json::object()) const {
    Json r = {{"id", "push-42"},
              {"content",
               {{"title", "New message"}, {"body", "Open the app to read it"}, {"sound", "default"},
                {"userInfo", user_info}}}};
    // Extra members are assigned by key, so they can add to the request or replace one of its own
    // top-level members.
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  }

  // For runs that should succeed: exit code 0, nothing on standard error, and JSON on standard
  // output. A push that cannot be opened counts as such a run too.
  Json delivered(const ProcessResult& result) {
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    auto json = parse_json(result.out);
    EXPECT_THAT(json, IsOk()) << result.out;
    return json.ok() ? *json : Json();
  }

  // Must stay above root_, since members are initialised in the order of their declaration and
  // root_ takes its path from here.
  quarn::testing::TempDir tmp_{"quarn-notify-test"};
  const fs::path root_ = tmp_.path();
  std::optional<PythonKey> key_;
};

TEST_F(QuarnNotifyProgram, OpensARealSealedPush) {
  auto boxes = python_seal(key_->public_hex, {R"({"v":1,"title":"Invoice 12","body":"Due Friday","path":"/mail/t/9",)"
                                              R"("thread":"conv-3","extra":true})",
                                              R"({"v":1,"from":"Bob Smith"})"});
  ASSERT_EQ(boxes.size(), 2u);
  Json info = {{"aps", {{"mutable-content", 1}}}, {"j", boxes[0]}, {"f", boxes[1]}};
  auto out = delivered(run(request(info).dump()));
  // The user info keeps both sealed texts and gains the path from the opened message.
  Json expected_info = info;
  expected_info["path"] = "/mail/t/9";
  // The sender's name takes the place of the message's title, so "Invoice 12" appears nowhere in
  // the result.
  EXPECT_EQ(out, (Json{{"title", "Bob Smith"},
                       {"subtitle", ""},
                       {"body", "Due Friday"},
                       {"thread", "conv-3"},
                       {"userInfo", expected_info},
                       {"sound", "default"},
                       {"interruptionLevel", "active"}}));
}

TEST_F(QuarnNotifyProgram, OutcomesTable) {
  auto boxes = python_seal(key_->public_hex, {R"({"v":1,"title":"Real title","body":"Real body"})",
                                              R"({"v":2,"title":"Real title","body":"Real body"})"});
  ASSERT_EQ(boxes.size(), 2u);
  struct Case {
    const char* name;
    std::string j;
    Json extra;
    // A null value keeps the usual keychain, while an empty array stands for a keychain without
    // items.
    Json keychain_items;
    const char* title;
    const char* level;
    Json sound;
  };
  const Json no_items = Json::array();
  // Holds the right secret under a different access group, so only the group can make the lookup
  // miss.
  const Json fallback_group_item = Json::array({{{"service", "com.quarnhaven.push"},
                                                 {"account", "x25519"},
                                                 {"accessGroup", "Q2X7LM4RTB.com.quarnhaven.shared"},
                                                 {"data", base64url_encode(key_->secret.bytes())}}});
  // A push that cannot be opened still exits with 0 and delivers the placeholder text with its
  // sound. When the request's own id, push-42, is among the delivered ones, the text is still
  // replaced, but the level drops to passive and the sound is removed. No row has a sender, so the
  // title comes from the message.
  const Case cases[] = {
      {"opened", boxes[0], Json::object(), Json(), "Real title", "active", "default"},
      {"padded text", boxes[0] + std::string((4 - boxes[0].size() % 4) % 4, '='), Json::object(), Json(),
       "Real title", "active", "default"},
      {"already on screen", boxes[0], Json{{"delivered", {"push-42"}}}, Json(), "Real title", "passive", nullptr},
      {"version 2", boxes[1], Json::object(), Json(), "New message", "active", "default"},
      {"no key item", boxes[0], Json::object(), no_items, "New message", "active", "default"},
      {"key in another group", boxes[0], Json::object(), fallback_group_item, "New message", "active", "default"},
  };
  for (const auto& c : cases) {
    if (!c.keychain_items.is_null()) write_keychain(c.keychain_items);
    auto out = delivered(run(request({{"j", c.j}}, c.extra).dump()));
    EXPECT_EQ(out.value("title", ""), c.title) << c.name;
    EXPECT_EQ(out.value("interruptionLevel", ""), c.level) << c.name;
    EXPECT_EQ(out["sound"], c.sound) << c.name;
    // Puts the device's key back so that the next row starts from the usual keychain.
    if (!c.keychain_items.is_null()) write_keychain(device_items());
  }
}

TEST_F(QuarnNotifyProgram, BadInputIsRefusedWithAClearError) {
  struct Case {
    std::string input;
    const char* error;
  };
  // Each error is the start of the expected output, which leaves the JSON parser's own wording
  // open. The last input is 1048586 bytes, ten above the limit, and has to be refused for its size
  // rather than as invalid JSON.
  const Case cases[] = {
      {"", "quarn-notify: invalid request: "},
      {"not json", "quarn-notify: invalid request: "},
      {"[]", "quarn-notify: invalid request: request: expected an object"},
      {R"({"id":1,"content":{}})", "quarn-notify: invalid request: id: expected a text"},
      {R"({"id":"x","content":{"userInfo":"j"}})", "quarn-notify: invalid request: content.userInfo: expected an object"},
      {std::string(200, '[') + std::string(200, ']'), "quarn-notify: invalid request: "},
      {std::string((1 << 20) + 10, ' '), "quarn-notify: request larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    auto result = run(c.input);
    // Only the first 40 characters name the case, which keeps the input of over a megabyte out of
    // the failure text.
    EXPECT_EQ(result.exit_code, 1) << c.input.substr(0, 40);
    EXPECT_EQ(result.out, "") << c.input.substr(0, 40);
    EXPECT_EQ(result.err.rfind(c.error, 0), 0u) << result.err;
    EXPECT_EQ(result.err.back(), '\n');
  }
}

TEST_F(QuarnNotifyProgram, BadConfigurationIsRefusedWithAClearError) {
  // The request itself is valid, so each refusal below comes from the configuration.
  const std::string input = request(Json::object()).dump();
  // The list is empty and well formed; the mode, which lets group and others read the file, is the
  // reason for the refusal.
  write_keychain(Json::array(), 0644);
  auto shared = run(input);
  EXPECT_EQ(shared.exit_code, 1);
  EXPECT_NE(shared.err.find("keychain file "), std::string::npos) << shared.err;
  EXPECT_NE(shared.err.find("(mode 0644)"), std::string::npos) << shared.err;

  // The default mode 0600 gets past the permission check, so the undecodable data is reached and
  // reported with its index.
  write_keychain(Json::array({{{"service", "s"}, {"account", "a"}, {"data", "not base64!"}}}));
  auto bad_data = run(input);
  EXPECT_EQ(bad_data.exit_code, 1);
  EXPECT_NE(bad_data.err.find("items[0].data: "), std::string::npos) << bad_data.err;

  auto missing = run_process({QUARN_NOTIFY_EXE}, input,
                             {"QUARN_KEYCHAIN_FILE=" + (root_ / "absent.json").string(), env()[1]});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("No such file or directory (os error 2)"), std::string::npos) << missing.err;

  // A FIFO is refused at once: nothing waits for a writer that never comes.
  const auto fifo = root_ / "keychain.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // If the program did wait on the FIFO, the deadline in run_process would end it and fail the
  // test.
  auto pipe = run_process({QUARN_NOTIFY_EXE}, input, {"QUARN_KEYCHAIN_FILE=" + fifo.string(), env()[1]});
  EXPECT_EQ(pipe.exit_code, 1);
  EXPECT_EQ(pipe.err, "quarn-notify: keychain file " + fifo.string() + ": not a regular file\n");

  // A valid keychain is put back first, so the broken bundle file is the only thing left to
  // refuse.
  write_keychain(Json::array());
  quarn::testing::write_file(root_ / "quarn-notify.appex" / "Contents" / "Info.json", "{broken");
  auto bundle = run(input);
  EXPECT_EQ(bundle.exit_code, 1);
  EXPECT_NE(bundle.err.find("bundle info "), std::string::npos) << bundle.err;
}

}  // namespace
}  // namespace quarn::notify
