#pragma once
// QuarnPush, the push plug-in's native module: remote registration, local notifications and their
// clicks, the quit hold and quit-to-background, and the self-clearing clipboard copy. The plug-in
// reaches it only through the flat C entries below; everything the module touches (notification
// centre, registrar, pasteboard, application, its own state) is touched on the dispatcher's main
// queue, which serialises it, except `cancel` and `pending`, which touch only the notification centre.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/bundle/bundle.h"
#include "quarn/dispatch/dispatcher.h"
#include "quarn/dispatch/native_reply.h"
#include "quarn/fw/app.h"
#include "quarn/keychain/keychain.h"
#include "quarn/notifications/notification_center.h"
#include "quarn/pasteboard/pasteboard.h"
#include "quarn/push_registration/push_registration.h"

extern "C" {
typedef void (*QuarnPushTapCallback)(const char* path);
typedef void (*QuarnPushVoidCallback)(void);

// These reach the module main installed (set_shared_push_module); without one, start and terminate
// do nothing and a call answers "no answer".
// Stores the plug-in's callbacks (called only on the main queue) and makes the module the
// notification centre's delegate when it runs from an application bundle. Once, at setup.
void quarn_push_start(QuarnPushTapCallback on_tap, QuarnPushVoidCallback on_quit, QuarnPushVoidCallback on_background);
// One command; answers exactly once through `done`, before returning or later from another queue.
void quarn_push_call(const char* op, const char* json, void* ctx, ReplyCallback done);
// The tray's real quit: on the main queue, past quit-to-background (the hold still applies).
void quarn_push_terminate(void);
}

namespace quarn::push {

// The module's view of the shared application: its termination decision, the answer to a held
// decision and the quit itself. The shell's application provides it (plug-in setup attaches it).
class ApplicationHost {
 public:
  virtual ~ApplicationHost() = default;
  // Installs the decision asked for every quit request; `system_quit` tells a session's end (log-out,
  // shut-down) from the user's own quit.
  virtual void set_should_terminate(std::function<fw::TerminateReply(bool system_quit)> decide) = 0;
  virtual void reply_to_should_terminate(bool terminate) = 0;
  // Asks the application to quit (a user quit).
  virtual void terminate() = 0;
};

// Presentation options for a notification arriving while the application is in front: badge, sound,
// list and banner.
inline constexpr unsigned kForegroundPresentation = 27;
inline constexpr unsigned kRegistrationAuthorization = 7;
inline constexpr double kRegistrationTimeoutSeconds = 30.0;
inline constexpr double kQuitHoldSeconds = 3.0;
inline constexpr std::string_view kProvisioningProfile = "Contents/embedded.provisionprofile";

// The facilities the module uses; a null one is one the program does not have.
struct PushServices {
  std::shared_ptr<keychain::Keychain> keychain;
  std::shared_ptr<const bundle::BundleInfo> bundle;
  std::shared_ptr<notifications::UserNotificationCenter> notifications;
  // Its main queue runs on the program's event loop.
  std::shared_ptr<dispatch::Dispatcher> dispatcher;
  std::shared_ptr<push_registration::PushRegistrar> push_registrar;
  std::shared_ptr<pasteboard::Pasteboard> pasteboard;
};

class PushModule final : public notifications::NotificationCenterDelegate,
                         public push_registration::RegistrationDelegate,
                         public std::enable_shared_from_this<PushModule> {
 public:
  // Missing facilities make the commands that need them answer "unsupported". `now_seconds` is the
  // wall clock that notification times are measured against (seconds since the Unix epoch).
  static std::shared_ptr<PushModule> create(PushServices services, std::function<double()> now_seconds = {});

  void start(QuarnPushTapCallback on_tap, QuarnPushVoidCallback on_quit, QuarnPushVoidCallback on_background);
  void call(std::string_view op, std::string_view json, dispatch::NativeReply reply);
  void terminate();
  // The shared application; until it is attached the quit rules cannot be installed.
  void attach_application(std::shared_ptr<ApplicationHost> application);

  // NotificationCenterDelegate
  unsigned will_present(const notifications::DeliveredNotification& notification) override;
  void did_receive_response(const notifications::NotificationResponse& response,
                            std::function<void()> completion) override;
  // RegistrationDelegate (main queue)
  void did_register(const std::vector<std::uint8_t>& device_token) override;
  void did_fail_to_register(const std::string& description) override;

  // The termination decision (main thread): exposed for the quit-hold table.
  fw::TerminateReply should_terminate(bool system_quit);

  struct Impl;  // the module's state, defined in its source

 private:
  PushModule(PushServices services, std::function<double()> now_seconds);
  std::shared_ptr<Impl> impl_;
};

// The adapter behind the flat C entries, which take no context: the module main built and handed to
// the plug-in, set once before the plug-in starts (tests: for a scope). Null until then.
std::shared_ptr<PushModule> shared_push_module();
void set_shared_push_module(std::shared_ptr<PushModule> module);

// The token as lower-case hex, two digits a byte.
std::string hex_token(const std::vector<std::uint8_t>& token);
// Reads an identifier as a signed 64-bit decimal: optional sign, digits only, in range.
std::optional<std::int64_t> parse_identifier(std::string_view text);
// "sandbox" when the bundle's provisioning profile grants the development push environment,
// "production" otherwise (no profile, unreadable, not a property list, other value).
std::string aps_environment(const std::string& bundle_path);

}  // namespace quarn::push
