#pragma once
// A bounded first-in first-out channel of `Progress` messages from the
// transfer threads to the run's thread. Senders wait while it is full; the
// receiver sees the end once every sender is gone and the channel is empty.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "updater/progress.h"

namespace ostmere {

class ProgressChannel {
public:
    class Sender;

    explicit ProgressChannel(std::size_t capacity) : capacity_(capacity) {}
    ProgressChannel(const ProgressChannel&) = delete;
    ProgressChannel& operator=(const ProgressChannel&) = delete;

    // A new sending end. Make every sender before the receiver starts
    // waiting: the channel counts as closed whenever no sender exists.
    [[nodiscard]] Sender make_sender();

    // Waits for the next message; empty once the channel is drained and no
    // sender is left. One receiving thread only.
    [[nodiscard]] std::optional<Progress> receive();

    // Gives up receiving: later sends drop their messages instead of waiting.
    void close_receiver();

    // One thread's sending end; dropping it releases its share of the channel.
    class Sender {
    public:
        Sender(Sender&& other) noexcept : channel_(std::exchange(other.channel_, nullptr)) {}
        Sender& operator=(Sender&&) = delete;
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender();

        // Waits while the channel is full; drops the message when the
        // receiver is gone.
        void send(Progress message);

    private:
        friend class ProgressChannel;
        explicit Sender(ProgressChannel* channel) : channel_(channel) {}
        ProgressChannel* channel_;
    };

private:
    const std::size_t capacity_;
    std::mutex lock_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<Progress> messages_;
    std::size_t senders_ = 0;
    bool receiver_gone_ = false;
};

}  // namespace ostmere
