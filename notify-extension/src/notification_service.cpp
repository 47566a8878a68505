/*
 * Replaces the content of an arriving notification with what was sealed inside it and hands the
 * result to a completion handler at most once per request. didReceive stores the handler and the
 * incoming content in the shared state, then opens the sealed message, stores the rewritten
 * content and asks the notification centre whether the identifier is already on screen. Either the
 * centre's answer or serviceExtensionTimeWillExpire reaches deliver, which takes the handler out
 * under the lock, so whichever comes first hands over the best content stored by then.
 */
#include "quarn/notify/notification_service.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include <algorithm>

#include "quarn/base/utf8.h"

namespace quarn::notify {
namespace {

using notifications::InterruptionLevel;

// glibc's C.UTF-8 carries the Unicode case tables; it is opened once and never installed globally.
locale_t utf8_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

// Decodes one well-formed UTF-8 sequence at text[i]; 0 length when the bytes there are not one.
std::pair<char32_t, size_t> decode_one(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  // 0x80 to 0xBF are continuation bytes and 0xC0 and 0xC1 could only start an overlong form, so
  // none of them may lead a sequence.
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || i + len > text.size()) return {0, 0};
  // Keeps the payload bits of the lead byte: for C3 89 the mask is 0xFF >> 3 = 0x1F, which leaves
  // 3, and the loop makes (3 << 6) | 9 = 0xC9.
  char32_t cp = b0 & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // The minimum for each length refuses overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

}  // namespace

std::string lowercase(std::string_view text) {
  const locale_t locale = utf8_locale();
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = decode_one(text, i);
    if (len == 0) {
      // A byte that decodes to nothing is copied as it is and skipped alone, so the loop moves on
      // and later letters are still converted.
      out += text[i];
      ++i;
      continue;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
    } else if (locale != static_cast<locale_t>(0)) {
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale)));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string title_for_sender(const std::string& title, const std::string& sender) {
  const std::string lower_title = lowercase(title);
  const std::string lower_sender = lowercase(sender);
  if (lower_title == lower_sender) return title;
  // The size comparison guarantees that a character follows the prefix. "Annabel says hi" fails
  // for "Anna" because index 4 holds 'b', not a space.
  if (lower_title.size() > lower_sender.size() && lower_title.starts_with(lower_sender) &&
      lower_title[lower_sender.size()] == ' ') {
    return title;
  }
  return sender;
}

NotificationService::NotificationService(std::shared_ptr<notifications::UserNotificationCenter> center,
                                         KeyReader read_key)
    : center_(std::move(center)), read_key_(std::move(read_key)) {}

void NotificationService::didReceive(const notifications::NotificationRequest& request, ContentHandler handler) {
  {
    // Stored before the key is read, so an expiry during that read already has a handler and the
    // incoming content to deliver.
    std::lock_guard lock(state_->lock);
    state_->contentHandler = std::move(handler);
    state_->bestAttempt = request.content;
  }

  if (auto message = open(request.content.user_info, read_key_)) {
    Content rewritten = request.content;
    rewritten.title = message->title;
    rewritten.body = message->body;
    if (message->path) {
      if (!rewritten.user_info.is_object()) rewritten.user_info = Json::object();
      rewritten.user_info[std::string(kPathKey)] = *message->path;
    }
    if (message->thread && !message->thread->empty()) rewritten.thread_identifier = *message->thread;
    if (auto name = sender(request.content.user_info, read_key_)) {
      rewritten.title = title_for_sender(rewritten.title, *name);
    }
    std::lock_guard lock(state_->lock);
    state_->bestAttempt = std::move(rewritten);
  }

  // The callback holds the state and not this, so an answer that comes after the service is
  // destroyed can still deliver.
  quietIfShown(request.identifier, [state = state_] { deliver(*state); });
}

void NotificationService::serviceExtensionTimeWillExpire() { deliver(*state_); }

void NotificationService::quietIfShown(const std::string& identifier, std::function<void()> then) {
  if (!center_) {
    then();
    return;
  }
  center_->remove_pending({identifier});
  center_->delivered_notifications(
      [state = state_, identifier, then = std::move(then)](std::vector<notifications::DeliveredNotification> shown) {
        bool on_screen = std::any_of(shown.begin(), shown.end(), [&](const auto& n) {
          return n.request.identifier == identifier;
        });
        if (on_screen) {
          // Released at the end of this block, before then() takes the same lock in deliver.
          std::lock_guard lock(state->lock);
          if (state->bestAttempt) {
            state->bestAttempt->sound.reset();
            state->bestAttempt->interruption_level = InterruptionLevel::kPassive;
          }
        }
        then();
      });
}

void NotificationService::deliver(State& state) {
  ContentHandler handler;
  std::optional<Content> content;
  {
    std::lock_guard lock(state.lock);
    // Leaves null behind, so a later call returns without delivering. The handler itself runs
    // after the lock is released.
    handler = std::exchange(state.contentHandler, nullptr);
    content = state.bestAttempt;
  }
  if (!handler || !content) return;
  try {
    handler(std::move(*content));
  } catch (...) {
    // The system's completion has been called; nothing more to do with its failure.
  }
}

}  // namespace quarn::notify
