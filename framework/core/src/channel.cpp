#include "quarn/fw/channel.h"

#include "app_core.h"

namespace quarn::fw {

namespace detail {

// Whether `page_load` is still the page shown in window `label`.
static bool page_still_shown(AppCore& core, const std::string& label, std::uint64_t page_load) {
  auto record = core.window_record(label);
  return record && record->alive.load() && record->page_load.load() == page_load;
}

ChannelState::~ChannelState() {
  auto app = core.lock();
  if (!app || app->loop_finished.load()) return;
  // A later page of the window numbers its channels afresh: telling it this id went would drop
  // one of its own.
  if (!page_still_shown(*app, label, page_load)) return;
  auto backend = app->backend;
  std::weak_ptr<AppCore> weak = core;
  std::string window = label;
  std::uint32_t channel = id;
  std::uint64_t load = page_load;
  // Released from any thread; the page hears about it through the loop, if it is still there then.
  backend->post_impl([backend, weak, window, channel, load] {
    auto now = weak.lock();
    if (now && page_still_shown(*now, window, load)) backend->channel_released_impl(window, channel);
  });
}

}  // namespace detail

Channel::Channel(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

std::uint32_t Channel::id() const { return state_ ? state_->id : 0; }

const std::string& Channel::window_label() const {
  static const std::string kNone;
  return state_ ? state_->label : kNone;
}

bool Channel::operator==(const Channel& other) const {
  if (!state_ || !other.state_) return state_ == other.state_;
  return state_->label == other.state_->label && state_->id == other.state_->id &&
         state_->page_load == other.state_->page_load;
}

namespace {

std::string gone_text(std::uint32_t id) {
  return "channel " + std::to_string(id) + " is closed: its page is gone";
}

bool page_is_current(detail::AppCore& core, const detail::ChannelState& state) {
  return detail::page_still_shown(core, state.label, state.page_load);
}

}  // namespace

Status Channel::send(std::string json_text) const {
  if (!state_) return fail("channel 0 is closed: its page is gone");
  auto core = state_->core.lock();
  if (!core || !page_is_current(*core, *state_)) return fail(gone_text(state_->id));
  auto state = state_;
  auto posted = core->backend->post_impl([core, state, text = std::move(json_text)] {
    // The page may have gone between the post and now: then the message is dropped.
    if (page_is_current(*core, *state)) core->backend->deliver_channel_impl(state->label, state->id, text);
  });
  if (!posted) return fail(gone_text(state_->id));
  return {};
}

Status send_json_to_channel(const Channel& channel, const Json& value) {
  return channel.send(to_response_json(value));
}

}  // namespace quarn::fw
