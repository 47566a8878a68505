// quarn-notify: runs the notification service on one request. The system's extension host does not
// exist here, so the request comes as JSON on standard input and the content handed back is printed as
// JSON on standard output (formats in request_json.h). The push key is read from the keychain named
// by QUARN_KEYCHAIN_FILE, or the system keychain; the group from the bundle (QUARN_BUNDLE_PATH).
#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <iostream>
#include <string>

#include "directory_bundle.h"
#include "memory_notification_center.h"
#include "quarn/notify/file_keychain.h"
#include "quarn/notify/notification_service.h"
#include "quarn/notify/request_json.h"

namespace {

constexpr size_t kMaxRequestBytes = 1 << 20;
// What the system grants an extension before it calls serviceExtensionTimeWillExpire.
constexpr std::chrono::seconds kServiceTime{30};

int fail_with(const std::string& message) {
  std::fprintf(stderr, "quarn-notify: %s\n", message.c_str());
  return 1;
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

  auto bundle = quarn::bundle::load_main_bundle();
  if (!bundle) return fail_with(bundle.error());
  auto keychain = quarn::notify::keychain_from_environment();
  if (!keychain) return fail_with(keychain.error());

  auto center = std::make_shared<quarn::notifications::MemoryNotificationCenter>();
  for (const auto& id : request->delivered) {
    quarn::notifications::NotificationRequest shown;
    shown.identifier = id;
    center->show(std::move(shown));
  }

  std::shared_ptr<const quarn::bundle::BundleInfo> bundle_info = *bundle;
  std::shared_ptr<quarn::keychain::Keychain> chain = *keychain;
  quarn::notify::NotificationService service(center, [bundle_info, chain] {
    return quarn::push::PushKey::secret(*chain, *bundle_info);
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
