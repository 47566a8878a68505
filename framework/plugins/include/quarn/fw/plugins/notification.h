#pragma once
// The notification plug-in: the pages' notification permission and their notifications, over the
// platform's notification centre. The permission is what the centre answered the last request; before
// any request it is undecided ("prompt"). Notifications are identified by the page's 32-bit id, or by
// one the plug-in hands out.
#include <memory>
#include <string_view>

#include "quarn/fw/app.h"
#include "quarn/notifications/notification_center.h"

namespace quarn::fw::plugins {

inline constexpr std::string_view kNotificationPluginName = "notification";

// A null centre: the permission stays denied and showing a notification fails.
Plugin notification_plugin(std::shared_ptr<notifications::UserNotificationCenter> center);

}  // namespace quarn::fw::plugins
