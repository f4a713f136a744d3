#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace quorvane::core::db {
class ConnectionPool;
}  // namespace quorvane::core::db

// The stored paths of videos, kept for the media routes so that streaming a video does not
// cost a database round trip per request. A kept path is dropped when the video's row is
// deleted or its path changed by this system (the store announces both at their commit on the
// schema's video change channel), when the server itself unregisters or registers the video,
// and after a short time in any case, which bounds how long a change made outside this system
// (an operator's SQL) goes unseen. A kept path only says where to look: the media routes open
// and check the file anew on every request (core::storage::StoredFile, no symbolic link
// followed), so a file swapped for a link after its path was kept is refused all the same.
namespace quorvane::api::server {

// The paths and the rules of their use. Paths are kept only while the cache is live (a
// listener hears the change notices); going dark or live again forgets everything. Every drop,
// clear and change of liveness advances a generation; a lookup takes a ticket before it reads
// the database and its result is kept only when no generation passed meanwhile, so a lookup
// that raced a change can never keep the path the change replaced. Safe for any number of
// threads at once.
class VideoPathCache {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        // How long a kept path is used: the longest a change from outside this system (which
        // sends no notice) can go unseen. Short, since a database lookup per video and second
        // costs nothing worth saving.
        std::chrono::milliseconds ttl{1000};
        std::size_t max_entries = 4096;
        std::function<Clock::time_point()> now;  // empty: Clock::now
    };
    struct Ticket {
        std::uint64_t generation = 0;
    };

    VideoPathCache();
    explicit VideoPathCache(Options options);
    VideoPathCache(const VideoPathCache&) = delete;
    VideoPathCache& operator=(const VideoPathCache&) = delete;

    // The kept path of the video, if the cache is live and holds one younger than the ttl.
    std::optional<std::string> find(std::string_view file_uuid) const;
    // Taken before the database is read for the path that store() is then given.
    Ticket ticket() const;
    // Keeps `path` for the video unless the cache is dark or a generation passed since
    // `ticket`; true when kept. A full cache first forgets its expired paths, then any one.
    bool store(std::string_view file_uuid, std::string path, Ticket ticket);
    // Forgets the video's path (its row changed or went).
    void drop(std::string_view file_uuid);
    // Forgets everything and starts (live) or stops (dark) keeping paths.
    void go_live();
    void go_dark();

    bool live() const;
    std::size_t size() const;

private:
    struct Entry {
        std::string path;
        Clock::time_point expires;
    };
    Clock::time_point now() const;

    Options options_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::uint64_t generation_ = 0;
    bool live_ = false;
};

// A VideoPathCache kept live by a thread of its own that LISTENs on the schema's video change
// channel over a dedicated connection of `pool` and drops the path of every UUID it hears. The
// cache goes live once the LISTEN is confirmed; when the connection fails the cache goes dark
// (so the media routes read the database) and the thread connects again with a growing pause
// (0.1 s doubling up to 5 s), going live again once it listens. Stopping (the destructor) ends
// the thread promptly.
class VideoPaths {
public:
    explicit VideoPaths(std::shared_ptr<core::db::ConnectionPool> pool,
                        VideoPathCache::Options options = {});
    ~VideoPaths();
    VideoPaths(const VideoPaths&) = delete;
    VideoPaths& operator=(const VideoPaths&) = delete;

    VideoPathCache& cache() noexcept { return cache_; }
    const VideoPathCache& cache() const noexcept { return cache_; }

    // The backend process id of the listening connection once the cache is live on it, 0 while
    // there is none; for tests.
    int listener_pid() const noexcept { return listener_pid_.load(); }

private:
    void run();
    void listen_once(bool& listened);
    bool pause(std::chrono::milliseconds how_long);

    std::shared_ptr<core::db::ConnectionPool> pool_;
    std::string channel_;
    VideoPathCache cache_;
    int wake_fd_ = -1;  // an eventfd: readable once stopping
    std::atomic<bool> stopping_{false};
    std::atomic<int> listener_pid_{0};
    std::thread thread_;
};

}  // namespace quorvane::api::server
