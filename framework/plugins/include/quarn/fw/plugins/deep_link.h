#pragma once
// The deep-link plug-in: URLs of the schemes the configuration handles ("mailto") reach the pages as
// the event "deep-link://new-url" (a JSON array of the URLs), and `get_current` answers the last ones
// delivered (null before any). The URLs a start was given count as delivered at setup; a later start's
// URLs arrive through the single-instance claim and deliver_deep_links.
#include <string>
#include <string_view>
#include <vector>

#include "quarn/fw/app.h"
#include "quarn/fw/plugins/settings.h"

namespace quarn::fw::plugins {

inline constexpr std::string_view kDeepLinkPluginName = "deep-link";
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// `start_urls`: the program's arguments; those of a handled scheme are the start's deep links.
Plugin deep_link_plugin(SharedSettings settings, std::vector<std::string> start_urls);

// Keeps the URLs of a handled scheme as the current ones and emits them to the pages and native
// listeners. URLs of other schemes are dropped; when none is left nothing happens. Any thread.
Status deliver_deep_links(const App& app, const std::vector<std::string>& urls);

// Whether `url` is an absolute URL whose scheme (case-insensitive) is one of `schemes`.
bool has_scheme(std::string_view url, const std::vector<std::string>& schemes);

}  // namespace quarn::fw::plugins
