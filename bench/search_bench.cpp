// The text search endpoint against the same statement run bare through libpqxx, on generated
// chunk tables of several sizes. Run by tools/bench.sh (bench/system/system_bench.py passes the
// server's URL and key); prints one JSON document with the latencies on standard output.
//
//   quorvane_search_bench --url URL --key KEY [--sizes 10000,100000,1000000] [--videos 10]
//                         [--iterations 200] [--keep]
//
// DATABASE_URL names the bench's own database: its chunk table is emptied and refilled.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "core/http/client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// One match per this many chunks of a video, so the statement reads the whole video and finds
// 10, 100, 1000 ... matches, of which it returns one page.
constexpr long kMatchEvery = 100;
// Keeps the reading of the fields from being optimised away.
volatile std::size_t sink = 0;

constexpr const char* kNeedle = "quorvanebenchneedle";

// What the endpoint runs for a chunk text search of one video (its chunk statement with the
// video and text conditions, the first page's row limit).
constexpr const char* kBareChunkSql =
    "SELECT c.chunk_id, c.chunk_type, c.start_time, c.end_time, c.start_frame, c.end_frame, "
    "c.text_content, b.body, c.metadata "
    "FROM public.chunk c CROSS JOIN LATERAL (SELECT CASE WHEN jsonb_typeof(c.content) = 'object' "
    "AND c.content ? 'rule' AND c.content ? 'data' THEN c.content -> 'data' "
    "ELSE c.content END AS body) b "
    "WHERE c.file_uuid = $1 AND (c.text_content ILIKE $2 OR b.body::text ILIKE $2) "
    "ORDER BY c.start_time, c.id LIMIT $3";

std::string video_uuid(long i) { return fmt::format("{:032x}", 0xbe0c0000L + i); }

void fill(pqxx::connection& conn, long size, long videos) {
    pqxx::work tx(conn);
    tx.exec("TRUNCATE public.chunk");
    // Server-side generation: sentence chunks spread evenly over the videos, texts of a few
    // words, the needle in one of every kMatchEvery.
    tx.exec(fmt::format(
        "INSERT INTO public.chunk (file_uuid, chunk_id, chunk_type, start_time, end_time, fps, "
        "start_frame, end_frame, frame_count, text_content, content, metadata) "
        "SELECT lpad(to_hex(3188457472 + (i % {videos})), 32, '0'), 'sentence_' || i, 'sentence', "
        "(i / {videos}) * 2.0, (i / {videos}) * 2.0 + 2.0, 25, (i / {videos}) * 50, "
        "(i / {videos}) * 50 + 50, 50, t, "
        "jsonb_build_object('rule', 'rule_1', 'data', jsonb_build_object('text', t, 'speaker_id', "
        "'SPEAKER_0' || (i % 3))), jsonb_build_object('speaker_id', 'SPEAKER_0' || (i % 3)) "
        "FROM (SELECT i, 'sentence ' || i || ' about the harbour, the ships and the weather'"
        " || CASE WHEN (i / {videos}) % {every} = 3 THEN ' {needle}' ELSE '' END AS t "
        "FROM generate_series(0, {last}) AS i) g",
        fmt::arg("videos", videos), fmt::arg("every", kMatchEvery), fmt::arg("needle", kNeedle),
        fmt::arg("last", size - 1)));
    tx.commit();
    pqxx::nontransaction nt(conn);
    nt.exec("VACUUM ANALYZE public.chunk");
}

struct Latencies {
    std::vector<double> ms;
    double pct(double p) const {
        std::vector<double> s = ms;
        std::sort(s.begin(), s.end());
        std::size_t i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(s.size() - 1) + 0.5);
        return s[std::min(i, s.size() - 1)];
    }
};

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::vector<long> parse_list(const std::string& text) {
    std::vector<long> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        if (comma > pos) out.push_back(std::stol(text.substr(pos, comma - pos)));
        pos = comma + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) try {
    std::string url, key, sizes_text = "10000,100000,1000000";
    long videos = 10, iterations = 200;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--url") url = value();
        else if (a == "--key") key = value();
        else if (a == "--sizes") sizes_text = value();
        else if (a == "--videos") videos = std::stol(value());
        else if (a == "--iterations") iterations = std::stol(value());
        else if (a == "--keep") keep = true;
        else throw std::runtime_error("unknown argument " + a);
    }
    if (url.empty()) throw std::runtime_error("--url is required");
    const char* db_url = std::getenv("DATABASE_URL");
    if (!db_url) throw std::runtime_error("DATABASE_URL is not set");

    pqxx::connection conn(db_url);
    quorvane::core::http::Client client;
    const std::string uuid = video_uuid(0);
    const std::string pattern = std::string("%") + kNeedle + "%";
    const long row_limit = 20;  // the first page of the default page size
    const std::string body =
        json{{"query", kNeedle}, {"uuid", uuid}, {"types", json::array({"chunk"})}}.dump();
    const quorvane::core::http::Headers headers{{"X-API-Key", key}};

    json out = json::array();
    for (long size : parse_list(sizes_text)) {
        std::fprintf(stderr, "bench: search: filling %ld chunks\n", size);
        auto t = Clock::now();
        fill(conn, size, videos);
        const double fill_s = ms_since(t) / 1000.0;

        Latencies bare, connect, endpoint;
        std::size_t bare_rows = 0, endpoint_hits = 0;
        // Both warm the cache and the connections first; then they alternate, so a change in
        // the machine's load falls on both alike.
        // The largest tables take seconds per query: fewer rounds there (p99 is then near the max).
        const long rounds = size >= 1000000 ? std::min(iterations, 40L) : iterations;
        for (long i = -3; i < rounds; ++i) {
            t = Clock::now();
            pqxx::result rows;
            {
                pqxx::nontransaction tx(conn);
                rows = tx.exec_params(kBareChunkSql, uuid, pattern, row_limit);
            }
            std::size_t fields = 0;
            for (const auto& r : rows) {
                for (const auto& f : r) fields += f.size();
            }
            const double b = ms_since(t);
            bare_rows = rows.size();
            sink = sink + fields;

            // The cost of a store of its own for each request: a new connection with the search
            // path every pool connection sets, then the statement.
            t = Clock::now();
            {
                pqxx::connection fresh(db_url);
                pqxx::nontransaction tx(fresh);
                tx.exec("SET search_path TO public, public");
                auto again = tx.exec_params(kBareChunkSql, uuid, pattern, row_limit);
                sink = sink + again.size();
            }
            const double c = ms_since(t);

            t = Clock::now();
            auto r = client.post_json(url + "/api/v1/search/universal", body, headers);
            if (!r.is_success()) throw std::runtime_error("search answered " + r.status_text() + ": " + r.body);
            auto doc = json::parse(r.body);
            const double e = ms_since(t);
            endpoint_hits = doc.at("results").size();
            if (i >= 0) {
                bare.ms.push_back(b);
                connect.ms.push_back(c);
                endpoint.ms.push_back(e);
            }
        }
        if (endpoint_hits != bare_rows) {
            throw std::runtime_error(fmt::format("the endpoint found {} hits, the statement {} rows",
                                                 endpoint_hits, bare_rows));
        }
        out.push_back({{"chunks", size},
                       {"videos", videos},
                       {"chunks_per_video", size / videos},
                       {"matches", size / videos / kMatchEvery},
                       {"rows", bare_rows},
                       {"iterations", rounds},
                       {"fill_s", fill_s},
                       {"bare_p50_ms", bare.pct(50)},
                       {"bare_p99_ms", bare.pct(99)},
                       {"connect_p50_ms", connect.pct(50)},
                       {"connect_p99_ms", connect.pct(99)},
                       {"endpoint_p50_ms", endpoint.pct(50)},
                       {"endpoint_p99_ms", endpoint.pct(99)}});
    }
    if (!keep) {
        pqxx::work tx(conn);
        tx.exec("TRUNCATE public.chunk");
        tx.commit();
    }
    std::cout << out.dump(2) << "\n";
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "quorvane_search_bench: %s\n", e.what());
    return 1;
}
