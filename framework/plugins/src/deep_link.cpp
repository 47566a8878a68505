/*
 * Filters URLs by scheme and keeps the last accepted batch for the pages. Setup seeds a DeepLinks
 * from the start arguments and gives it to the app, where get_current and deliver_deep_links look
 * it up by type. A later batch replaces the earlier one whole and is emitted as an event; the
 * start batch is only stored, so a page has to ask for it.
 */
#include "quarn/fw/plugins/deep_link.h"

#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

namespace quarn::fw::plugins {
namespace {

// schemes is filled before the state is shared and only read afterwards, so it needs no lock; mu
// guards current.
struct DeepLinks {
  std::vector<std::string> schemes;
  std::mutex mu;
  std::optional<std::vector<std::string>> current;
};

std::vector<std::string> handled(const std::vector<std::string>& urls, const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& url : urls) {
    if (has_scheme(url, schemes)) out.push_back(url);
  }
  return out;
}

bool deep_link_invoke(const Invoke& call, std::string_view command) {
  if (command != "get_current") return false;
  auto links = call.app().try_state<DeepLinks>();
  std::optional<std::vector<std::string>> current;
  if (links) {
    // Copied under the lock, so the JSON is built and the answer sent without holding it.
    std::lock_guard lock(links->mu);
    current = links->current;
  }
  return call.responder().resolve(current ? Json(*current) : Json(nullptr));
}

}  // namespace

bool has_scheme(std::string_view url, const std::vector<std::string>& schemes) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = url.substr(0, colon);
  // A scheme starts with a letter, so "/tmp/a:b" is refused here, while "MailTo:x" goes on and
  // matches "mailto" below.
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  for (const auto& wanted : schemes) {
    if (wanted.size() != scheme.size()) continue;
    bool same = true;
    for (size_t i = 0; i < scheme.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(scheme[i])) == std::tolower(static_cast<unsigned char>(wanted[i]));
    }
    if (same) return true;
  }
  return false;
}

Plugin deep_link_plugin(SharedSettings settings, std::vector<std::string> start_urls) {
  Plugin plugin;
  plugin.name = std::string(kDeepLinkPluginName);
  plugin.setup = [settings = std::move(settings), start_urls = std::move(start_urls)](const App& app) -> Status {
    auto links = std::make_shared<DeepLinks>();
    if (settings) links->schemes = settings->deep_link_schemes;
    auto at_start = handled(start_urls, links->schemes);
    // Left unset when nothing matched, so get_current answers null rather than an empty array.
    if (!at_start.empty()) links->current = std::move(at_start);
    if (!app.manage_shared(links)) return fail("the deep links are already managed");
    return {};
  };
  plugin.invoke = deep_link_invoke;
  return plugin;
}

Status deliver_deep_links(const App& app, const std::vector<std::string>& urls) {
  auto links = app.try_state<DeepLinks>();
  if (!links) return fail("the deep-link plugin is not registered");
  auto kept = handled(urls, links->schemes);
  if (kept.empty()) return {};
  {
    std::lock_guard lock(links->mu);
    links->current = kept;
  }
  // Emitted after mu is released and current is updated, so a listener that asks for the current
  // URLs gets this batch and cannot deadlock.
  return app.emit(kDeepLinkEvent, Json(kept));
}

}  // namespace quarn::fw::plugins
