/*
 * Keeps recently read video paths in memory and forgets them as the database announces changes. A
 * reader tries find(); on a miss it takes a ticket, reads the database and offers the result to
 * store(), which refuses it if anything was dropped meanwhile. One background thread owns the
 * listening connection: run() repeats listen_once(), which turns the cache live and feeds the
 * notices to drop(), while a failure turns it dark until the next session. The cache's mutex
 * guards what the two sides share, and an eventfd wakes the thread when the object is destroyed.
 */
#include "api/server/video_paths.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <pqxx/connection>
#include <pqxx/nontransaction>
#include <pqxx/notification>
#include <spdlog/spdlog.h>

#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/error.hpp"

namespace quorvane::api::server {

// ---- VideoPathCache ----

VideoPathCache::VideoPathCache() : VideoPathCache(Options{}) {}

VideoPathCache::VideoPathCache(Options options) : options_(std::move(options)) {
    // With a limit of 0, store() could reach its eviction step with an empty map and erase end(),
    // which is undefined.
    if (options_.max_entries == 0) options_.max_entries = 1;
}

VideoPathCache::Clock::time_point VideoPathCache::now() const {
    return options_.now ? options_.now() : Clock::now();
}

std::optional<std::string> VideoPathCache::find(std::string_view file_uuid) const {
    // Read before the lock is taken, so a clock supplied in the options does not run under the
    // mutex.
    const auto at = now();
    std::lock_guard lock(mutex_);
    if (!live_) return std::nullopt;
    auto it = entries_.find(std::string(file_uuid));
    // With the default ttl, a path kept at t is still found at t + 999 ms and counts as expired at
    // t + 1000 ms. The stale entry stays until store() replaces or purges it.
    if (it == entries_.end() || it->second.expires <= at) return std::nullopt;
    return it->second.path;
}

VideoPathCache::Ticket VideoPathCache::ticket() const {
    std::lock_guard lock(mutex_);
    return Ticket{generation_};
}

bool VideoPathCache::store(std::string_view file_uuid, std::string path, Ticket ticket) {
    const auto at = now();
    std::lock_guard lock(mutex_);
    // A ticket taken at generation 7 is refused once a drop has made it 8. The count covers the
    // whole cache, so a change to another video voids the ticket too; that costs only another
    // database read.
    if (!live_ || ticket.generation != generation_) return false;
    std::string key(file_uuid);
    // Replacing a path already kept does not grow the map, so only a new key needs room.
    if (entries_.size() >= options_.max_entries && entries_.find(key) == entries_.end()) {
        std::erase_if(entries_, [at](const auto& entry) { return entry.second.expires <= at; });
        if (entries_.size() >= options_.max_entries) entries_.erase(entries_.begin());
    }
    entries_.insert_or_assign(std::move(key), Entry{std::move(path), at + options_.ttl});
    return true;
}

void VideoPathCache::drop(std::string_view file_uuid) {
    std::lock_guard lock(mutex_);
    entries_.erase(std::string(file_uuid));
    // Advanced even when no path was kept: a lookup may be under way that has already read the old
    // one.
    ++generation_;
}

void VideoPathCache::go_live() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    // Voids tickets taken while dark, since a change made between such a read and the LISTEN was
    // not heard.
    ++generation_;
    live_ = true;
}

void VideoPathCache::go_dark() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    ++generation_;
    live_ = false;
}

bool VideoPathCache::live() const {
    std::lock_guard lock(mutex_);
    return live_;
}

std::size_t VideoPathCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// ---- VideoPaths ----

namespace {

constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{5000};

// Drops the path of each UUID heard. The client swallows what a receiver throws, so a failure
// is remembered here and ends the listening session instead.
class ChangeReceiver final : public pqxx::notification_receiver {
public:
    ChangeReceiver(pqxx::connection_base& conn, const std::string& channel, VideoPathCache& cache)
        : notification_receiver(conn, channel), cache_(cache) {}
    void operator()(const std::string& payload, int) override {
        try {
            cache_.drop(payload);
        } catch (...) {
            failed_ = true;
        }
    }
    bool failed() const noexcept { return failed_; }

private:
    VideoPathCache& cache_;
    bool failed_ = false;
};

}  // namespace

// channel_ reads the schema through pool_, as the parameter has been moved from by then; this
// relies on pool_ being declared first.
VideoPaths::VideoPaths(std::shared_ptr<core::db::ConnectionPool> pool, VideoPathCache::Options options)
    : pool_(std::move(pool)), channel_(core::db::video_change_channel(pool_->schema())),
      cache_(std::move(options)) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw Error(std::string("eventfd failed: ") + std::strerror(errno));
    thread_ = std::thread([this] { run(); });
}

VideoPaths::~VideoPaths() {
    // Set before the write, so the woken thread finds it true. Nobody reads the eventfd, so it
    // stays readable and also ends a poll that starts later.
    stopping_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(wake_fd_);
}

// True when the whole time has passed, false when stopping. A poll cut short by a signal goes
// round again for the time left.
bool VideoPaths::pause(std::chrono::milliseconds how_long) {
    pollfd wake{wake_fd_, POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + how_long;
    while (!stopping_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        ::poll(&wake, 1, static_cast<int>(left.count()));
    }
    return false;
}

// Runs one listening session: returns only when stopping and throws otherwise. `listened` is a
// reference, not a result, because run() needs it after a throw.
void VideoPaths::listen_once(bool& listened) {
    auto conn = pool_->open_dedicated();
    // Constructing the receiver issues the LISTEN. It is declared after conn so that it is
    // destroyed first, while its connection still exists.
    ChangeReceiver receiver(*conn, channel_, cache_);
    // Paths are kept only once the server has the LISTEN: a notice sent before it is lost.
    {
        // Has to end before the loop below: libpqxx delivers no notices while a transaction is
        // open.
        pqxx::nontransaction tx(*conn);
        const auto rows = core::db::exec(tx, "SELECT 1 FROM pg_listening_channels() AS c WHERE c = $1",
                                         core::db::Params().add(channel_));
        if (rows.empty()) throw Error("LISTEN on " + channel_ + " did not take effect");
    }
    cache_.go_live();
    listener_pid_ = conn->backendpid();
    listened = true;
    spdlog::debug("[video paths] listening on {}", channel_);
    while (!stopping_) {
        const int sock = conn->sock();
        if (sock < 0) throw Error("the listening connection is closed");
        pollfd fds[2] = {{sock, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw Error(std::string("poll failed: ") + std::strerror(errno));
        }
        if (stopping_) break;
        core::db::translate_db_errors([&] { return conn->get_notifs(); });
        if (receiver.failed()) throw Error("a change notice could not be applied");
        if (!conn->is_open() || (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            throw Error("the listening connection was lost");
        }
    }
}

void VideoPaths::run() {
    auto wait = kFirstPause;
    bool failing = false;
    while (!stopping_) {
        bool listened = false;
        try {
            listen_once(listened);
        } catch (const std::exception& e) {
            // Until it listens again, no notice can reach the cache: nothing may be kept.
            cache_.go_dark();
            listener_pid_ = 0;
            // A session that got as far as listening makes this a new outage: it is warned about
            // again and the pause restarts at 100 ms.
            if (listened) {
                failing = false;
                wait = kFirstPause;
            }
            if (!failing) {
                spdlog::warn("[video paths] change listener failed ({}); video paths are read from the database "
                             "until it listens again",
                             e.what());
            } else {
                spdlog::debug("[video paths] change listener failed again: {}", e.what());
            }
            failing = true;
            if (!pause(wait)) break;
            // The pauses run 100, 200, 400, 800, 1600, 3200 and then 5000 ms.
            wait = std::min(wait * 2, kLongestPause);
            continue;
        }
        break;  // stopping
    }
    cache_.go_dark();
    listener_pid_ = 0;
}

}  // namespace quorvane::api::server
