#include "workbench/progress_listener.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "core/config.hpp"
#include "core/db/redis_client.hpp"
#include "core/storage/file_manager.hpp"
#include "core/storage/uuid.hpp"
#include "ui/progress/screen.hpp"
#include "ui/progress/state.hpp"

namespace quorvane::workbench {

namespace {

std::optional<std::uint32_t> unsigned_count(std::optional<std::int32_t> value, bool& negative) {
    if (!value) return std::nullopt;
    if (*value < 0) {
        negative = true;
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

}  // namespace

std::optional<ProgressUpdate> read_progress_update(std::string_view payload) {
    core::db::ProgressMessage m;
    try {
        m = core::db::parse_progress_message(payload);
    } catch (...) {
        return std::nullopt;
    }
    bool negative = false;
    ProgressUpdate u{std::move(m.type),
                     std::move(m.processor),
                     std::move(m.uuid),
                     unsigned_count(m.data.current, negative),
                     unsigned_count(m.data.total, negative),
                     std::move(m.data.message)};
    if (negative) return std::nullopt;
    return u;
}

bool is_plain_processor_name(std::string_view name) noexcept {
    // The same alphabet as a result file's type: nothing that could reach another key.
    return core::storage::is_result_type(name);
}

std::string progress_hash_key(std::string_view prefix, std::string_view uuid,
                              std::string_view processor) {
    std::string key;
    key.reserve(prefix.size() + uuid.size() + processor.size() + 15);
    key.append(prefix).append("job:").append(uuid).append(":processor:").append(processor);
    return key;
}

void write_progress_hash(core::db::RedisConnection& conn, const ProgressUpdate& update) {
    const std::string key = progress_hash_key(core::config::redis_key_prefix(),
                                              core::storage::fold_video_uuid(update.uuid),
                                              update.processor);
    std::vector<std::string> hset{"HSET", key, "status", update.type};
    if (update.current) {
        hset.emplace_back("current");
        hset.push_back(std::to_string(*update.current));
    }
    if (update.total) {
        hset.emplace_back("total");
        hset.push_back(std::to_string(*update.total));
    }
    if (update.message) {
        hset.emplace_back("message");
        hset.push_back(*update.message);
    }
    conn.transaction(
        {hset, {"EXPIRE", key, std::to_string(core::db::kStatusHashTtlSeconds)}});
}

// The listener's state, shared by its two threads and its owner: the run it reports on (UUID,
// progress state, screen, options), the stop flag and the queue of hash writes under one
// mutex, the subscription count, and the two thread handles. Everything the threads touch
// lives here, so the owner can join them and drop it in one place.
struct ProgressListener::ListenerState {
    std::string uuid;  // folded for the comparison with each message's
    std::shared_ptr<ui::progress::SharedState> state;
    std::shared_ptr<ui::progress::ScreenSlot> screen;
    Options options;

    std::mutex mutex;
    std::condition_variable wake;  // stop requested, or a write queued
    bool stopping = false;
    std::chrono::steady_clock::time_point drain_deadline{};
    std::deque<ProgressUpdate> writes;
    std::atomic<std::uint64_t> subscriptions{0};

    std::thread subscriber;
    std::thread writer;
    bool stopped = false;  // the owner's: both threads joined, handles dropped

    bool stop_requested() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // Sleeps `pause` unless a stop comes first; true when stopping.
    bool pause_or_stop(std::chrono::milliseconds pause) {
        std::unique_lock lock(mutex);
        return wake.wait_for(lock, pause, [this] { return stopping; });
    }

    std::optional<core::db::RedisClient> make_client() const {
        try {
            if (options.redis_url) return core::db::RedisClient(*options.redis_url);
            return core::db::RedisClient();
        } catch (...) {
            return std::nullopt;
        }
    }

    void apply(const std::string& payload) {
        std::optional<ProgressUpdate> u = read_progress_update(payload);
        if (!u || core::storage::fold_video_uuid(u->uuid) != uuid) return;
        // The state's lock is released before the screen's is taken: rendering locks the state.
        state->with([&](ui::progress::ProgressState& s) {
            s.update_from_redis(u->type, u->processor, u->current, u->total, u->message);
        });
        if (is_plain_processor_name(u->processor)) {
            std::lock_guard lock(mutex);
            if (writes.size() >= std::max<std::size_t>(options.max_pending_writes, 1)) {
                writes.pop_front();
            }
            writes.push_back(std::move(*u));
            wake.notify_all();
        }
        screen->redraw();
    }

    void run_subscriber() {
        std::optional<core::db::RedisClient> client = make_client();
        if (!client) return;
        while (!stop_requested()) {
            try {
                core::db::RedisSubscription sub = client->subscribe_progress(uuid);
                subscriptions.fetch_add(1);
                while (!stop_requested()) {
                    std::optional<core::db::PubSubMessage> m = sub.next_message(options.poll);
                    if (m) apply(m->payload);
                }
                return;
            } catch (...) {
                // Subscribing failed or the stream ended: the connection is dropped here.
            }
            if (pause_or_stop(options.retry_pause)) return;
        }
    }

    void run_writer() {
        std::optional<core::db::RedisClient> client = make_client();
        std::optional<core::db::RedisConnection> conn;
        for (;;) {
            ProgressUpdate u;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return stopping || !writes.empty(); });
                if (writes.empty()) return;
                if (stopping && std::chrono::steady_clock::now() >= drain_deadline) return;
                u = std::move(writes.front());
                writes.pop_front();
            }
            if (!client) continue;  // no usable Redis setting: every write is lost
            // A connection kept from an earlier write may have died with its server: one
            // more try on a new connection before this message's write is given up.
            for (int attempt = 0; attempt < 2; ++attempt) {
                const bool reused = conn.has_value();
                try {
                    if (!conn) conn.emplace(client->get_conn());
                    write_progress_hash(*conn, u);
                    break;
                } catch (...) {
                    conn.reset();
                    if (!reused) break;
                }
            }
        }
    }
};

ProgressListener::ProgressListener(std::string uuid,
                                   std::shared_ptr<ui::progress::SharedState> state,
                                   std::shared_ptr<ui::progress::ScreenSlot> screen)
    : ProgressListener(std::move(uuid), std::move(state), std::move(screen), Options{}) {}

ProgressListener::ProgressListener(std::string uuid,
                                   std::shared_ptr<ui::progress::SharedState> state,
                                   std::shared_ptr<ui::progress::ScreenSlot> screen,
                                   Options options)
    : listener_(std::make_shared<ListenerState>()) {
    ListenerState& s = *listener_;
    s.uuid = core::storage::fold_video_uuid(uuid);
    s.state = std::move(state);
    s.screen = std::move(screen);
    s.options = std::move(options);
    s.writer = std::thread([&s] { s.run_writer(); });
    try {
        s.subscriber = std::thread([&s] { s.run_subscriber(); });
    } catch (...) {
        stop();
        throw;
    }
}

ProgressListener::~ProgressListener() { stop(); }

void ProgressListener::stop() noexcept {
    if (!listener_ || listener_->stopped) return;
    ListenerState& s = *listener_;
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
        s.drain_deadline = std::chrono::steady_clock::now() + s.options.drain_limit;
    }
    s.wake.notify_all();
    if (s.subscriber.joinable()) s.subscriber.join();
    // The subscriber queues nothing more now; the writer empties the queue within its limit.
    s.wake.notify_all();
    if (s.writer.joinable()) s.writer.join();
    s.state.reset();
    s.screen.reset();
    s.stopped = true;
}

std::uint64_t ProgressListener::subscriptions() const noexcept {
    return listener_->subscriptions.load();
}

}  // namespace quorvane::workbench
