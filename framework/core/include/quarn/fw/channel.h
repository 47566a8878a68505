#pragma once
// Page channels: a page creates one, passes it to a command as {"__channel__": id}, and receives each
// message as JSON text in its callback. A channel belongs to one page load of one window; sending
// fails once that page is gone (window destroyed, page reloaded or navigated away).
#include <cstdint>
#include <memory>
#include <string>

#include "quarn/base/json.h"
#include "quarn/base/result.h"

namespace quarn::fw {

namespace detail {
struct ChannelState;
}

class Channel {
 public:
  Channel() = default;  // an empty channel; send() fails
  explicit Channel(std::shared_ptr<detail::ChannelState> state);

  std::uint32_t id() const;
  const std::string& window_label() const;
  bool valid() const { return state_ != nullptr; }

  // Hands one message (JSON text) to the page. Safe from any thread: it only posts to the main loop.
  // Fails with "channel {id} is closed: its page is gone" when the page load it belongs to has ended.
  Status send(std::string json_text) const;

  // Same channel (same window, page load and id).
  bool operator==(const Channel& other) const;

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

// Writes the value as compact JSON (to_response_json) and sends it as one message.
Status send_json_to_channel(const Channel& channel, const Json& value);

}  // namespace quarn::fw
