// An unbounded multi-producer, single-consumer channel. Sends never block;
// a send after the receiver is gone fails and the value is dropped. The
// receiver learns when every sender is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora {

template <typename T>
class Channel {
    struct State {
        std::mutex lock;
        std::condition_variable ready;
        std::deque<T> queue;         // guarded by `lock`
        std::uint64_t wakes = 0;     // guarded by `lock`
        size_t senders = 0;          // guarded by `lock`
        bool receiver_alive = true;  // guarded by `lock`
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
        Sender(const Sender& other) : state_(other.state_) { attach(); }
        Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
        Sender& operator=(Sender other) noexcept {
            std::swap(state_, other.state_);
            return *this;
        }
        ~Sender() { detach(); }

        // False when the receiver is gone (the value is dropped).
        bool send(T value) const {
            if (!state_) return false;
            {
                std::lock_guard guard(state_->lock);
                if (!state_->receiver_alive) return false;
                state_->queue.push_back(std::move(value));
            }
            state_->ready.notify_one();
            return true;
        }

        // Wakes a waiting receiver without a value (it sees a time-out).
        void wake() const {
            if (!state_) return;
            {
                std::lock_guard guard(state_->lock);
                ++state_->wakes;
            }
            state_->ready.notify_one();
        }

    private:
        void attach() {
            if (!state_) return;
            std::lock_guard guard(state_->lock);
            ++state_->senders;
        }
        void detach() {
            if (!state_) return;
            bool last;
            {
                std::lock_guard guard(state_->lock);
                last = --state_->senders == 0;
            }
            if (last) state_->ready.notify_all();
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        ~Receiver() { close(); }

        enum class Status { value, timeout, disconnected };

        // Waits until a value arrives, `deadline` passes, a sender wakes it
        // (reported as a time-out), or no sender is left.
        Status receive_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
            std::unique_lock guard(state_->lock);
            for (;;) {
                if (state_->wakes != seen_wakes_) {
                    seen_wakes_ = state_->wakes;
                    return Status::timeout;
                }
                if (!state_->queue.empty()) {
                    out.emplace(std::move(state_->queue.front()));
                    state_->queue.pop_front();
                    return Status::value;
                }
                if (state_->senders == 0) return Status::disconnected;
                if (state_->ready.wait_until(guard, deadline) == std::cv_status::timeout && state_->queue.empty())
                    return state_->senders == 0 ? Status::disconnected : Status::timeout;
            }
        }

        // Removes every queued value for which `drop` is true; keeps the order of the rest.
        template <typename Pred>
        void remove_if(Pred drop) {
            std::lock_guard guard(state_->lock);
            std::erase_if(state_->queue, drop);
        }

        // Drops what is queued; later sends fail.
        void close() {
            if (!state_) return;
            std::deque<T> dropped;
            {
                std::lock_guard guard(state_->lock);
                state_->receiver_alive = false;
                dropped.swap(state_->queue);
            }
            state_.reset();
        }

    private:
        std::shared_ptr<State> state_;
        std::uint64_t seen_wakes_ = 0;
    };

    // A connected pair: the receiver and a first sender.
    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace velmora
