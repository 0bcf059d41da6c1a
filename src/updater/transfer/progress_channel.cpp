/*
 * One mutex guards the queue, the sender count and the receiver-gone flag, while two condition
 * variables wake the receiver and the waiting senders separately.
 */
#include "updater/transfer/progress_channel.h"

#include <utility>

namespace ostmere {

ProgressChannel::Sender ProgressChannel::make_sender() {
    std::lock_guard guard(lock_);
    ++senders_;
    // The sender keeps a plain pointer, so the channel must outlive it.
    return Sender(this);
}

std::optional<Progress> ProgressChannel::receive() {
    std::unique_lock guard(lock_);
    not_empty_.wait(guard, [&] { return !messages_.empty() || senders_ == 0; });
    // Messages still queued when the last sender goes are delivered before this end.
    if (messages_.empty()) return std::nullopt;
    Progress message = std::move(messages_.front());
    messages_.pop_front();
    not_full_.notify_one();
    return message;
}

void ProgressChannel::close_receiver() {
    std::lock_guard guard(lock_);
    receiver_gone_ = true;
    messages_.clear();
    // Wakes all, since every waiting sender may now leave, not just one as after a freed slot.
    not_full_.notify_all();
}

ProgressChannel::Sender::~Sender() {
    // A moved-from sender has passed its share on, so the count drops once.
    if (channel_ == nullptr) return;
    std::lock_guard guard(channel_->lock_);
    if (--channel_->senders_ == 0) channel_->not_empty_.notify_all();
}

void ProgressChannel::Sender::send(Progress message) {
    std::unique_lock guard(channel_->lock_);
    channel_->not_full_.wait(guard, [&] {
        return channel_->receiver_gone_ || channel_->messages_.size() < channel_->capacity_;
    });
    if (channel_->receiver_gone_) return;
    channel_->messages_.push_back(std::move(message));
    channel_->not_empty_.notify_one();
}

}  // namespace ostmere
