/*
 * Builds the progress report of one video from Redis, the database and a few system commands.
 * get_progress first needs a Redis client, a store and a connection, and fails as a whole without
 * them; after that, a value that cannot be read becomes a default, a null or an empty list, so the
 * rest is still reported. Redis hash fields arrive as optional text through hget and are turned
 * into numbers by processor_info and system_health. get_system_stats samples the server's own
 * process and the GPU through a replaceable command runner.
 */
#include "api/routes/progress.hpp"

#include <unistd.h>

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "api/http/errors.hpp"
#include "api/http/readers.hpp"
#include "core/config.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/redis_client.hpp"
#include "core/process/child.hpp"
#include "core/storage/uuid.hpp"
#include "core/text/number.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"

namespace quorvane::api::routes::progress {

namespace {

namespace text = core::text;

// The words of `s` between runs of white space.
std::vector<std::string_view> words(std::string_view s) {
    // The views point into the text passed in, so they must not outlive it.
    std::vector<std::string_view> out;
    for (s = text::trim_white_space(s); !s.empty(); s = text::trim_white_space(s)) {
        std::string_view w = text::first_word(s);
        out.push_back(w);
        // Advances by the word's offset within s plus its length, so the next round starts just
        // behind the word.
        s.remove_prefix(static_cast<std::size_t>(w.data() - s.data()) + w.size());
    }
    return out;
}

template <typename T>
T or_zero(const std::optional<std::string>& value, std::optional<T> (*parse)(std::string_view) noexcept) {
    // Absent and unreadable text both become 0, so the reply cannot tell either from a real zero.
    if (!value) return 0;
    return parse(*value).value_or(0);
}

// One HGET read as text: nullopt for a missing key or field, a value that is not UTF-8 text,
// or a failed command.
std::optional<std::string> hget(core::db::RedisConnection& conn, const std::string& key, const std::string& field) {
    // Because command errors end here as nullopt, the long run of reads in get_progress needs no
    // handling of its own, and one failed read costs only its own field.
    try {
        core::db::RedisReply reply = conn.command({"HGET", key, field});
        if (reply.type != core::db::RedisReply::Type::string) return std::nullopt;
        if (!text::is_valid_utf8(reply.text)) return std::nullopt;
        return std::move(reply.text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> run_sampling_command(const std::vector<std::string>& argv) {
    core::process::Command command;
    command.argv = argv;
    // Limits how long a hanging command can hold up the progress request, which waits for the
    // samples one after another.
    command.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kStatsCommandTimeout);
    command.capture_stderr = false;
    try {
        return core::process::run(command).out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// The order is a contract: system_health picks its values by index, so a field moved or inserted
// here must be moved there as well.
const std::vector<std::string> kHealthFields = {
    "cpu_idle_pct",        "memory_available_mb", "memory_total_mb",     "memory_used_pct",
    "gpu_available",       "gpu_utilization_pct", "gpu_memory_used_pct", "dynamic_concurrency",
    "config_concurrency",  "running_processors"};

// With a total, the status plays no part: 50 of 200 gives 25, 1 of 3 gives 33, and a "completed"
// processor at 40 of 50 still gives 80. Without one, the status alone decides between 100 and 0.
// The result is not capped at 100, so 150 of 100 gives 150.
std::uint32_t processor_progress(std::uint32_t current, std::uint32_t total, std::string_view status) noexcept {
    if (total == 0) return status == "completed" ? 100 : 0;
    double p = static_cast<double>(current) / static_cast<double>(total) * 100.0;
    if (std::isnan(p) || p <= 0.0) return 0;
    // A large count over a tiny total can exceed the 32-bit range, for example 4294967295 of 1
    // times 100, and casting such a double would be undefined.
    if (p >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(p);
}

// Counts finished processors only; partial progress adds nothing. The fraction is cut off, so with
// eight names three finished ones would give 37.5, reported as 37, and 100 appears only when all
// are finished.
std::uint32_t overall_progress(std::size_t completed) noexcept {
    double share = static_cast<double>(completed) / static_cast<double>(kProgressProcessors.size()) * 100.0;
    return static_cast<std::uint32_t>(share);
}

server::ProcessorProgressInfo processor_info(const std::string& name, const ProcessorFields& f) {
    server::ProcessorProgressInfo info;
    info.name = name;
    // A processor with no status in Redis, such as one that has not started, is shown as
    // "pending".
    info.status = f.status.value_or("pending");
    info.current = or_zero<std::uint32_t>(f.current, text::parse_u32);
    info.total = or_zero<std::uint32_t>(f.total, text::parse_u32);
    // Has to follow the three assignments it reads: current, total and the status with its default
    // applied.
    info.progress = processor_progress(info.current, info.total, info.status);
    info.message = f.message.value_or("");
    info.frames_processed = or_zero<std::int32_t>(f.frames_processed, text::parse_i32);
    info.chunks_produced = or_zero<std::int32_t>(f.chunks_produced, text::parse_i32);
    info.retry_count = or_zero<std::int32_t>(f.retry_count, text::parse_i32);
    return info;
}

std::optional<server::SystemHealthInfo> system_health(const HealthFields& fields) {
    // The size check guards the fixed indexes used below. A missing first field, as when the whole
    // hash is absent, means no health report at all.
    if (fields.size() != kHealthFields.size() || !fields[0]) return std::nullopt;
    // A required member: nullopt when the field is missing or does not read.
    auto required = [&](std::size_t i, auto parse) -> decltype(parse(std::string_view{})) {
        if (!fields[i]) return std::nullopt;
        return parse(*fields[i]);
    };
    // The GPU figures may be unknown while the rest is valid, so a missing or unreadable one stays
    // null and does not reject the report.
    auto opt_f64 = [&](std::size_t i) -> std::optional<double> {
        return fields[i] ? text::parse_f64(*fields[i]) : std::nullopt;
    };
    server::SystemHealthInfo h;
    auto cpu_idle = required(0, text::parse_f64);
    if (!cpu_idle) return std::nullopt;
    h.cpu_idle_pct = *cpu_idle;
    auto available = required(1, text::parse_u64);
    if (!available) return std::nullopt;
    h.memory_available_mb = *available;
    auto total = required(2, text::parse_u64);
    if (!total) return std::nullopt;
    h.memory_total_mb = *total;
    auto used = required(3, text::parse_f64);
    if (!used) return std::nullopt;
    h.memory_used_pct = *used;
    // Only the exact text "true" counts; a missing field or any other spelling reads as no GPU.
    h.gpu_available = fields[4] && *fields[4] == "true";
    h.gpu_utilization_pct = opt_f64(5);
    h.gpu_memory_used_pct = opt_f64(6);
    auto dynamic = required(7, text::parse_u32);
    if (!dynamic) return std::nullopt;
    h.dynamic_concurrency = *dynamic;
    auto config = required(8, text::parse_u32);
    if (!config) return std::nullopt;
    h.config_concurrency = *config;
    auto running = required(9, text::parse_u32);
    if (!running) return std::nullopt;
    h.running_processors = *running;
    return h;
}

// The command's output ends in a line break and may be padded, so it is trimmed first: " 3.5\n"
// reads as 3.5.
std::optional<double> parse_cpu_output(std::string_view out) noexcept {
    return text::parse_f64(text::trim_white_space(out));
}

// Expects the two columns in the order the ps call asks for them: "1.2 204800" sets memory_percent
// to 1.2 and rss_kb to 204800. With one word, only the percentage is set.
void parse_memory_output(std::string_view out, SystemStats& stats) noexcept {
    std::vector<std::string_view> w;
    try {
        // Building the word list allocates and can throw; in a noexcept function an escaping
        // exception would end the process, so it is caught and stats is left as it was.
        w = words(out);
    } catch (...) {
        return;
    }
    if (!w.empty()) stats.memory_percent = text::parse_f64(w[0]);
    if (w.size() > 1) stats.rss_kb = text::parse_u64(w[1]);
}

std::optional<double> parse_gpu_output(std::string_view out) noexcept {
    return text::parse_f64(text::trim_white_space(out));
}

SystemStats get_system_stats(const CommandRunner& run) {
    // An empty runner is replaced by the real command launcher. The reference keeps the resulting
    // temporary alive until the function returns.
    const CommandRunner& runner = run ? run : CommandRunner(run_sampling_command);
    SystemStats stats;
    const std::string pid = std::to_string(::getpid());
    try {
        // The "=" after a column name gives it an empty heading, so ps prints just the value. A
        // runner that returns nullopt skips only its own figure, while one that throws also skips
        // the commands after it.
        if (auto out = runner({"ps", "-p", pid, "-o", "%cpu="})) stats.cpu_percent = parse_cpu_output(*out);
        if (auto out = runner({"ps", "-p", pid, "-o", "%mem=,rss="})) parse_memory_output(*out, stats);
        if (auto out = runner({"nvidia-smi", "--query-gpu=utilization.gpu", "--format=csv,noheader,nounits"})) {
            stats.gpu_percent = parse_gpu_output(*out);
        }
    } catch (const std::exception&) {
        // Whatever was read stays; the rest is unknown.
    }
    return stats;
}

server::ProgressResponse get_progress(const server::AppState& state, const std::string& given_uuid,
                                     const CommandRunner& run) {
    const std::string uuid = core::storage::fold_video_uuid(given_uuid);
    // 1 to 3
    std::optional<core::db::RedisClient> client;
    std::shared_ptr<core::db::PostgresDb> store;
    // Declared after the client it was taken from, so it is destroyed before that client.
    std::optional<core::db::RedisConnection> conn;
    try {
        client.emplace(server::request_redis(state));
        store = server::request_store(state);
        conn.emplace(client->get_conn());
    } catch (const std::exception&) {
        // Replaces whatever went wrong with a general error, so the cause is not passed on to the
        // client.
        throw http::InternalError();
    }

    const std::string& prefix = core::config::redis_key_prefix();
    server::ProgressResponse reply;
    reply.file_uuid = given_uuid;

    // 4, 5
    std::size_t completed = 0;
    for (const auto& name : kProgressProcessors) {
        const std::string key = core::db::redis_keys::processor_status(prefix, uuid, name);
        ProcessorFields f;
        f.status = hget(*conn, key, "status");
        f.current = hget(*conn, key, "current");
        f.total = hget(*conn, key, "total");
        f.message = hget(*conn, key, "message");
        f.frames_processed = hget(*conn, key, "frames_processed");
        f.chunks_produced = hget(*conn, key, "chunks_produced");
        f.retry_count = hget(*conn, key, "retry_count");
        server::ProcessorProgressInfo info = processor_info(name, f);
        // Checked before info is moved into the reply, as its status is not to be relied on
        // afterwards.
        if (info.status == "completed") ++completed;
        reply.processors.push_back(std::move(info));
    }
    reply.overall_progress = overall_progress(completed);

    // 6
    const std::string job_key = core::db::redis_keys::job_status(prefix, uuid);
    // An empty user or group is reported as null, the same as one that was never set.
    auto non_empty = [](std::optional<std::string> v) { return v && !v->empty() ? v : std::nullopt; };
    reply.user = non_empty(hget(*conn, job_key, "user"));
    reply.group = non_empty(hget(*conn, job_key, "group"));

    // 7
    try {
        if (auto video = store->get_video_by_uuid(uuid)) {
            reply.file_name = video->file_name;
            reply.duration = video->duration;
        }
    } catch (const std::exception&) {
        // Unknown video: both stay null.
    }

    // 8
    SystemStats stats = get_system_stats(run);
    reply.cpu_percent = stats.cpu_percent;
    reply.gpu_percent = stats.gpu_percent;
    reply.memory_percent = stats.memory_percent;
    reply.memory_mb = stats.rss_kb;

    // 9
    const std::string health_key = prefix + "health";
    HealthFields health;
    // Unreadable fields are pushed as nullopt and not left out, which keeps the positions in step
    // with kHealthFields.
    for (const auto& field : kHealthFields) health.push_back(hget(*conn, health_key, field));
    reply.system = system_health(health);

    // 10: the Redis hashes are gone once the job has settled; its follow-up work is in the store.
    try {
        for (auto& f : store->get_follow_ups(uuid)) {
            // Takes the strings out of the returned records by moving them, which is fine because
            // those records are not used again.
            reply.follow_ups.push_back({std::move(f.task), std::move(f.status), f.attempts, std::move(f.error)});
        }
    } catch (const std::exception&) {
        // A failure part way through would otherwise leave a shortened list that looks complete.
        reply.follow_ups.clear();  // unknown: listed as none
    }
    return reply;
}

http::Response get_progress_route(http::RequestContext& ctx) {
    auto uuid = http::path_param<std::string>(ctx, "uuid");
    return http::json_response(get_progress(ctx.state(), uuid));
}

}  // namespace quorvane::api::routes::progress
