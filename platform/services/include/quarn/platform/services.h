#pragma once
// The platform facilities one program runs with. Each program's main fills one Services with the
// real backends (quarnhaven's application mode, quarn-notify) and hands each part down to what uses
// it (the shell, the native modules, the plug-ins); tests fill it with fakes. Nothing else chooses a
// backend, and nothing looks the facilities up: there is no process-wide copy of them.
//
// A null member is a facility the program does not have.
#include <memory>

#include "quarn/bundle/bundle.h"
#include "quarn/dispatch/dispatcher.h"
#include "quarn/enclave/keys.h"
#include "quarn/keychain/keychain.h"
#include "quarn/launch_services/launch_services.h"
#include "quarn/local_auth/local_auth.h"
#include "quarn/logging/log.h"
#include "quarn/notifications/notification_center.h"
#include "quarn/pasteboard/pasteboard.h"
#include "quarn/push_registration/push_registration.h"
#include "quarn/radio/radio.h"
#include "quarn/screenlock/screen_lock.h"

namespace quarn::platform {

struct Services {
  std::shared_ptr<keychain::Keychain> keychain = nullptr;
  std::shared_ptr<const bundle::BundleInfo> bundle = nullptr;
  std::shared_ptr<notifications::UserNotificationCenter> notifications = nullptr;
  std::shared_ptr<screenlock::ScreenLockCenter> screen_lock = nullptr;
  // Its main queue runs on the program's event loop.
  std::shared_ptr<dispatch::Dispatcher> dispatcher = nullptr;
  // The "mailto" handler and the opening of outside links.
  std::shared_ptr<launch_services::LaunchServices> launch_services = nullptr;
  std::shared_ptr<push_registration::PushRegistrar> push_registrar = nullptr;
  std::shared_ptr<pasteboard::Pasteboard> pasteboard = nullptr;
  // Biometric and passcode prompts.
  std::shared_ptr<local_auth::LocalAuthentication> local_auth = nullptr;
  // Permanent P-256 keys (Secure Enclave, or software keys under the same access control).
  std::shared_ptr<enclave::KeyStore> enclave_keys = nullptr;
  // Where unified-logging records go.
  std::shared_ptr<logging::LogSink> logging = nullptr;
  // The Bluetooth LE radio the vault's transport drives.
  std::shared_ptr<radio::Radio> radio = nullptr;
};

}  // namespace quarn::platform
