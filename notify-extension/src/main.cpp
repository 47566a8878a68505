// quarn-notify: runs the notification service on one request. The system's extension host does not
// exist here, so the request comes as JSON on standard input and the content handed back is printed as
// JSON on standard output (formats in request_json.h).
//
// The program's platform services are chosen here and nowhere else, and handed to the service: the
// keychain is the JSON file named by QUARN_KEYCHAIN_FILE when that is set, otherwise the Secret Service
// when one answers, otherwise a keychain it may not use; the bundle is the folder named by
// QUARN_BUNDLE_PATH, or the executable's folder; the notification centre is kept in memory for the one
// request.
#include <csignal>
#include <cstdlib>
#include <optional>
#include <cstdio>
#include <exception>
#include <future>
#include <iostream>
#include <string>

#include "quarn/bundle/directory_bundle.h"
#include "quarn/keychain/file_keychain.h"
#include "quarn/keychain/secret_service_keychain.h"
#include "quarn/notifications/memory_notification_center.h"
#include "quarn/notify/notification_service.h"
#include "quarn/notify/request_json.h"

namespace {

constexpr size_t kMaxRequestBytes = 1 << 20;
constexpr const char* kKeychainFileVariable = "QUARN_KEYCHAIN_FILE";
constexpr const char* kBundlePathVariable = "QUARN_BUNDLE_PATH";
// What the system grants an extension before it calls serviceExtensionTimeWillExpire.
constexpr std::chrono::seconds kServiceTime{30};

int fail_with(const std::string& message) {
  std::fprintf(stderr, "quarn-notify: %s\n", message.c_str());
  return 1;
}

// The variable's value, when it is set and not empty.
std::optional<std::string> setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

quarn::Result<std::shared_ptr<quarn::keychain::Keychain>> choose_keychain() {
  if (auto file = setting(kKeychainFileVariable)) {
    QUARN_TRY(auto opened, quarn::keychain::FileKeychain::open(*file));
    return std::shared_ptr<quarn::keychain::Keychain>(std::move(opened));
  }
  return quarn::keychain::secret_service_keychain_on_first_use();
}

// What the service reads the push key with.
struct KeyServices {
  std::shared_ptr<quarn::keychain::Keychain> keychain;
  std::shared_ptr<const quarn::bundle::BundleInfo> bundle;
};

quarn::Result<KeyServices> choose_services() {
  QUARN_TRY(auto bundle, quarn::bundle::load_main_bundle(setting(kBundlePathVariable)));
  QUARN_TRY(auto keychain, choose_keychain());
  return KeyServices{std::move(keychain), std::move(bundle)};
}

int run() {
  std::string input;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
    input.append(buffer, n);
    if (input.size() > kMaxRequestBytes) return fail_with("request larger than 1 MiB");
  }
  if (std::ferror(stdin)) return fail_with("cannot read standard input");

  auto json = quarn::parse_json(input);
  if (!json) return fail_with("invalid request: " + json.error());
  auto request = quarn::notify::request_from_json(*json);
  if (!request) return fail_with("invalid request: " + request.error());

  auto chosen = choose_services();
  if (!chosen) return fail_with(chosen.error());
  KeyServices services = std::move(chosen).value();
  // The notifications on screen are the ones the request names.
  auto center = std::make_shared<quarn::notifications::MemoryNotificationCenter>();
  for (const auto& id : request->delivered) {
    quarn::notifications::NotificationRequest shown;
    shown.identifier = id;
    center->show(std::move(shown));
  }

  quarn::notify::NotificationService service(center, [services] {
    return quarn::push::PushKey::secret(*services.keychain, *services.bundle);
  });

  auto delivered = std::make_shared<std::promise<quarn::notifications::NotificationContent>>();
  auto result = delivered->get_future();
  service.didReceive(request->request, [delivered](quarn::notifications::NotificationContent content) {
    delivered->set_value(std::move(content));
  });
  if (result.wait_for(kServiceTime) != std::future_status::ready) service.serviceExtensionTimeWillExpire();

  const std::string out = quarn::to_compact_json(quarn::notify::content_to_json(result.get())) + "\n";
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    return fail_with("cannot write standard output");
  }
  return 0;
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run();
  } catch (const std::exception& e) {
    return fail_with(std::string("internal error: ") + e.what());
  } catch (...) {
    return fail_with("internal error");
  }
}
