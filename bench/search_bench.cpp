// The text and semantic search endpoints against the same statements run bare through libpqxx,
// on generated chunk tables of several sizes. Run by tools/bench.sh (bench/system/system_bench.py
// passes the server's URL and key); prints one JSON document with the latencies on standard
// output: {"text": [row per size], "semantic": [row per size], "frames": [row per size],
// "health": [row per connection count]}.
//
//   quorvane_search_bench --url URL --key KEY [--sizes 10000,100000,1000000] [--videos 10]
//                         [--iterations 200] [--health-connections 16,64] [--health-seconds 5]
//                         [--keep]
//
// The frame rows: POST /api/v1/search/frames by OCR text over every video, on as many generated
// frames as chunks, against its statement bare. The health rows: GET /health from that many
// kept-alive connections at once for the given time.
//
// DATABASE_URL names the bench's own database: its chunk table is emptied and refilled.
// QUORVANE_EMBED_URL names the embedding server the API server uses: the bare statements get
// the query's vector from it once, before they are timed.
#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "core/db/scene_statements.hpp"
#include "core/db/vector_text.hpp"
#include "core/embedding.hpp"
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

// The smart search runs its scene ranking, then the children of the page's scenes (the
// child_chunks rows, none here, and then the scenes' sentences), with a page of five scenes.
constexpr const char* kChunkTable = "public.chunk";
constexpr long kScenesPerPage = 5;
constexpr long kChildrenPerScene = 10;
constexpr std::size_t kResultCap = 25;  // five results per scene of the page

std::string video_uuid(long i) { return fmt::format("{:032x}", 0xbe0c0000L + i); }

// Of every kGroup chunks of a video, the last is a scene ("cut") naming the others, which are
// its sentences, in child_chunk_ids; like rule 3's scenes it has a summary and no embedding of
// its own, so the semantic search ranks it by the best of its sentences' vectors.
constexpr long kGroup = 11;
// Distinct sentence vectors: enough that the ranking is not one long tie; each row still holds
// its own copy (768 values), as rows written by the vectorizing do.
constexpr long kBaseVectors = 1024;

void fill(pqxx::connection& conn, long size, long videos) {
    pqxx::work tx(conn);
    tx.exec("TRUNCATE public.chunk");
    tx.exec(fmt::format(
        "CREATE TEMP TABLE bench_vectors ON COMMIT DROP AS SELECT b, "
        "(SELECT array_agg(random()::real - 0.5) FROM generate_series(1, 768) d WHERE b >= 0)::vector(768) AS v "
        "FROM generate_series(0, {}) b",
        kBaseVectors - 1));
    // Server-side generation: chunks spread evenly over the videos, texts of a few words, the
    // needle in one of every kMatchEvery. j is the chunk's place in its video.
    tx.exec(fmt::format(
        "INSERT INTO public.chunk (file_uuid, chunk_id, chunk_type, start_time, end_time, fps, "
        "start_frame, end_frame, frame_count, text_content, content, metadata, child_chunk_ids, "
        "summary_text, embedding) "
        "SELECT lpad(to_hex(3188457472 + (i % {videos})), 32, '0'), "
        "CASE WHEN scene THEN 'scene_' || (j / {group}) ELSE 'sentence_' || j END, "
        "CASE WHEN scene THEN 'cut' ELSE 'sentence' END, "
        "j * 2.0, j * 2.0 + 2.0, 25, j * 50, j * 50 + 50, 50, t, "
        "CASE WHEN scene THEN jsonb_build_object('text', t) ELSE jsonb_build_object('rule', 'rule_1', "
        "'data', jsonb_build_object('text', t, 'speaker_id', 'SPEAKER_0' || (i % 3))) END, "
        "jsonb_build_object('speaker_id', 'SPEAKER_0' || (i % 3)), "
        "CASE WHEN scene THEN ARRAY(SELECT 'sentence_' || (j - {group} + k) FROM generate_series(1, {group} - 1) k) END, "
        "CASE WHEN scene THEN 'summary of scene ' || (j / {group}) END, "
        "bv.v "
        "FROM (SELECT i, i / {videos} AS j, (i / {videos}) % {group} = {group} - 1 AS scene, "
        "'sentence ' || i || ' about the harbour, the ships and the weather'"
        " || CASE WHEN (i / {videos}) % {every} = 3 THEN ' {needle}' ELSE '' END AS t "
        "FROM generate_series(0, {last}) AS i) g "
        "LEFT JOIN bench_vectors bv ON NOT g.scene AND bv.b = (g.i::bigint * 7919) % {base}",
        fmt::arg("videos", videos), fmt::arg("every", kMatchEvery), fmt::arg("needle", kNeedle),
        fmt::arg("group", kGroup), fmt::arg("base", kBaseVectors), fmt::arg("last", size - 1)));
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

struct Setup {
    std::string url;
    std::string db_url;
    long iterations = 200;
    quorvane::core::http::Headers headers;
};

// The largest tables take seconds per query: fewer rounds there (p99 is then near the max).
long rounds_for(long size, long iterations) { return size >= 1000000 ? std::min(iterations, 40L) : iterations; }

std::size_t field_bytes(const pqxx::result& rows) {
    std::size_t n = 0;
    for (const auto& r : rows) {
        for (const auto& f : r) n += f.size();
    }
    return n;
}

// Text search of one video's chunks: the bare statement, the statement on a new connection
// (the endpoint opens a store of its own per request) and the endpoint. Both warm the cache and
// the connections first; then they alternate, so a change in the machine's load falls on all.
json bench_text(pqxx::connection& conn, quorvane::core::http::Client& client, const Setup& setup, long size,
                long videos) {
    const std::string uuid = video_uuid(0);
    const std::string pattern = std::string("%") + kNeedle + "%";
    const long row_limit = 20;  // the first page of the default page size
    const std::string body = json{{"query", kNeedle}, {"uuid", uuid}, {"types", json::array({"chunk"})}}.dump();

    Latencies bare, connect, endpoint;
    std::size_t bare_rows = 0, endpoint_hits = 0;
    const long rounds = rounds_for(size, setup.iterations);
    for (long i = -3; i < rounds; ++i) {
        auto t = Clock::now();
        pqxx::result rows;
        {
            pqxx::nontransaction tx(conn);
            rows = tx.exec_params(kBareChunkSql, uuid, pattern, row_limit);
        }
        sink = sink + field_bytes(rows);
        const double b = ms_since(t);
        bare_rows = rows.size();

        // A new connection with the search path every pool connection sets, then the statement.
        t = Clock::now();
        {
            pqxx::connection fresh(setup.db_url);
            pqxx::nontransaction tx(fresh);
            tx.exec("SET search_path TO public, public");
            sink = sink + tx.exec_params(kBareChunkSql, uuid, pattern, row_limit).size();
        }
        const double c = ms_since(t);

        t = Clock::now();
        auto r = client.post_json(setup.url + "/api/v1/search/universal", body, setup.headers);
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
        throw std::runtime_error(
            fmt::format("text: the endpoint found {} hits, the statement {} rows", endpoint_hits, bare_rows));
    }
    return {{"chunks", size},
            {"videos", videos},
            {"chunks_per_video", size / videos},
            {"matches", size / videos / kMatchEvery},
            {"rows", bare_rows},
            {"iterations", rounds},
            {"bare_p50_ms", bare.pct(50)},
            {"bare_p99_ms", bare.pct(99)},
            {"connect_p50_ms", connect.pct(50)},
            {"connect_p99_ms", connect.pct(99)},
            {"endpoint_p50_ms", endpoint.pct(50)},
            {"endpoint_p99_ms", endpoint.pct(99)}};
}

// Semantic search of one video: the bare statements (scene ranking by the query's vector, then
// the page's children) against POST /api/v1/search/smart, which also asks the embedding server
// for the query's vector; that call is timed on its own as well.
json bench_semantic(pqxx::connection& conn, quorvane::core::http::Client& client, const Setup& setup, long size,
                    long videos) {
    const std::string uuid = video_uuid(0);
    const std::string query = "ships in the harbour at dawn";
    const std::string body = json{{"query", query}, {"uuid", uuid}}.dump();
    const quorvane::core::embedding::Embedder embedder(quorvane::core::embedding::kMainEmbeddingModel);
    const std::string vector_text = quorvane::core::db::float32_vector_text(embedder.embed_query(query));
    namespace statements = quorvane::core::db::scene_statements;
    const std::string scenes_sql = fmt::format(statements::kSearchScenesBySentences, kChunkTable, kChunkTable);
    const std::string sentences_sql = fmt::format(statements::kSentenceChildrenOfParents, kChunkTable, kChunkTable);

    Latencies bare, embed, endpoint;
    std::size_t bare_results = 0, endpoint_results = 0;
    double bare_top = 0, endpoint_top = 0;
    const long rounds = rounds_for(size, setup.iterations);
    for (long i = -3; i < rounds; ++i) {
        auto t = Clock::now();
        std::size_t children = 0;
        {
            pqxx::nontransaction tx(conn);
            auto scenes = tx.exec_params(scenes_sql, vector_text, uuid, kScenesPerPage, 0L);
            sink = sink + field_bytes(scenes);
            if (!scenes.empty()) bare_top = scenes[0]["similarity"].as<double>();
            std::string ids = "{";
            for (const auto& r : scenes) {
                if (ids.size() > 1) ids += ',';
                ids += r["id"].c_str();
            }
            ids += "}";
            if (!scenes.empty()) {
                auto own = tx.exec_params(statements::kChildrenOfParents, ids, kChildrenPerScene);
                auto sentences = tx.exec_params(sentences_sql, ids, kChildrenPerScene);
                sink = sink + field_bytes(own) + field_bytes(sentences);
                children = own.size() + sentences.size();
            }
        }
        const double b = ms_since(t);
        bare_results = std::min(children, kResultCap);

        t = Clock::now();
        sink = sink + embedder.embed_query(query).size();
        const double m = ms_since(t);

        t = Clock::now();
        auto r = client.post_json(setup.url + "/api/v1/search/smart", body, setup.headers);
        if (!r.is_success()) throw std::runtime_error("smart search answered " + r.status_text() + ": " + r.body);
        auto doc = json::parse(r.body);
        const double e = ms_since(t);
        const auto& results = doc.at("results");
        endpoint_results = results.size();
        if (!results.empty()) endpoint_top = results[0].at("similarity").get<double>();
        if (i >= 0) {
            bare.ms.push_back(b);
            embed.ms.push_back(m);
            endpoint.ms.push_back(e);
        }
    }
    if (endpoint_results != bare_results || std::abs(endpoint_top - bare_top) > 1e-6) {
        throw std::runtime_error(fmt::format("semantic: the endpoint gave {} results (best {}), the statements {} ({})",
                                             endpoint_results, endpoint_top, bare_results, bare_top));
    }
    return {{"chunks", size},
            {"videos", videos},
            {"chunks_per_video", size / videos},
            {"scenes_per_video", size / videos / kGroup},
            {"results", bare_results},
            {"iterations", rounds},
            {"bare_p50_ms", bare.pct(50)},
            {"bare_p99_ms", bare.pct(99)},
            {"embed_p50_ms", embed.pct(50)},
            {"embed_p99_ms", embed.pct(99)},
            {"endpoint_p50_ms", endpoint.pct(50)},
            {"endpoint_p99_ms", endpoint.pct(99)}};
}

// What the endpoint runs for a frame search by OCR text over every video (its frame statement
// with the OCR condition and the default limit).
constexpr const char* kBareFrameSql =
    "SELECT f.frame_number, f.timestamp, f.yolo_objects, f.ocr_results, f.face_results, "
    "v.file_uuid FROM frames f JOIN videos v ON f.file_id = v.id "
    "WHERE f.ocr_results::text ILIKE $1 ORDER BY f.timestamp, f.id LIMIT $2";
constexpr long kFrameLimit = 50;

// `size` frames spread over the bench's videos (registered here when missing), 25 per second,
// with objects, OCR texts and faces as the analysis writes them; the needle in the OCR text of
// one in every kMatchEvery. Other videos' frames are left alone.
void fill_frames(pqxx::connection& conn, long size, long videos) {
    pqxx::work tx(conn);
    tx.exec(fmt::format(
        "INSERT INTO public.videos (file_uuid, file_path, file_name, duration, fps) "
        "SELECT lpad(to_hex(3188457472 + i), 32, '0'), '/bench/' || i || '.mp4', i || '.mp4', 3600, 25 "
        "FROM generate_series(0, {}) i ON CONFLICT (file_uuid) DO NOTHING",
        videos - 1));
    tx.exec(fmt::format("DELETE FROM public.frames WHERE file_id IN (SELECT id FROM public.videos WHERE file_uuid "
                        "IN (SELECT lpad(to_hex(3188457472 + i), 32, '0') FROM generate_series(0, {}) i))",
                        videos - 1));
    tx.exec(fmt::format(
        "INSERT INTO public.frames (file_id, frame_number, timestamp, fps, yolo_objects, ocr_results, face_results) "
        "SELECT v.id, g.j, g.j / 25.0, 25, "
        "jsonb_build_object('objects', jsonb_build_array(jsonb_build_object('class_name', 'person', "
        "'confidence', 0.9, 'bbox', jsonb_build_array(10, 20, 30, 40)))), "
        "jsonb_build_object('texts', jsonb_build_array(jsonb_build_object('text', 'platform ' || g.j || "
        "' exit' || CASE WHEN g.j % {every} = 7 THEN ' {needle}' ELSE '' END, 'confidence', 0.8))), "
        "jsonb_build_object('faces', jsonb_build_array(jsonb_build_object('person_id', 'person_' || (g.j % 5)))) "
        "FROM (SELECT i % {videos} AS k, i / {videos} AS j FROM generate_series(0, {last}) i) g "
        "JOIN public.videos v ON v.file_uuid = lpad(to_hex(3188457472 + g.k), 32, '0')",
        fmt::arg("videos", videos), fmt::arg("every", kMatchEvery), fmt::arg("needle", kNeedle),
        fmt::arg("last", size - 1)));
    tx.commit();
    pqxx::nontransaction nt(conn);
    nt.exec("VACUUM ANALYZE public.frames");
    nt.exec("ANALYZE public.videos");
}

void drop_frames(pqxx::connection& conn, long videos) {
    pqxx::work tx(conn);
    tx.exec(fmt::format("DELETE FROM public.frames WHERE file_id IN (SELECT id FROM public.videos WHERE file_uuid "
                        "IN (SELECT lpad(to_hex(3188457472 + i), 32, '0') FROM generate_series(0, {}) i))",
                        videos - 1));
    tx.exec(fmt::format("DELETE FROM public.videos WHERE file_uuid IN "
                        "(SELECT lpad(to_hex(3188457472 + i), 32, '0') FROM generate_series(0, {}) i)",
                        videos - 1));
    tx.commit();
}

// Frame search by OCR text over every video: the bare statement against the endpoint,
// alternating as the text search does.
json bench_frames(pqxx::connection& conn, quorvane::core::http::Client& client, const Setup& setup, long size,
                  long videos) {
    const std::string pattern = std::string("%") + kNeedle + "%";
    const std::string body = json{{"ocr_text", kNeedle}}.dump();
    Latencies bare, endpoint;
    std::size_t bare_rows = 0, endpoint_frames = 0;
    const long rounds = rounds_for(size, setup.iterations);
    for (long i = -3; i < rounds; ++i) {
        auto t = Clock::now();
        pqxx::result rows;
        {
            pqxx::nontransaction tx(conn);
            rows = tx.exec_params(kBareFrameSql, pattern, kFrameLimit);
        }
        sink = sink + field_bytes(rows);
        const double b = ms_since(t);
        bare_rows = rows.size();

        t = Clock::now();
        auto r = client.post_json(setup.url + "/api/v1/search/frames", body, setup.headers);
        if (!r.is_success()) throw std::runtime_error("frame search answered " + r.status_text() + ": " + r.body);
        auto doc = json::parse(r.body);
        const double e = ms_since(t);
        endpoint_frames = doc.at("frames").size();
        if (i >= 0) {
            bare.ms.push_back(b);
            endpoint.ms.push_back(e);
        }
    }
    if (endpoint_frames != bare_rows) {
        throw std::runtime_error(
            fmt::format("frames: the endpoint found {} frames, the statement {} rows", endpoint_frames, bare_rows));
    }
    return {{"frames", size},
            {"videos", videos},
            {"matches", size / kMatchEvery},
            {"rows", bare_rows},
            {"iterations", rounds},
            {"bare_p50_ms", bare.pct(50)},
            {"bare_p99_ms", bare.pct(99)},
            {"endpoint_p50_ms", endpoint.pct(50)},
            {"endpoint_p99_ms", endpoint.pct(99)}};
}

// GET /health from `connections` clients at once, each on one kept-alive connection, for
// `seconds`: every answer's latency and the answers per second.
json bench_health(const Setup& setup, long connections, double seconds) {
    std::vector<Latencies> per(static_cast<std::size_t>(connections));
    std::vector<std::string> failures(per.size());
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (std::size_t c = 0; c < per.size(); ++c) {
        clients.emplace_back([&, c] {
            try {
                quorvane::core::http::Client client;
                while (Clock::now() < until) {
                    auto t = Clock::now();
                    auto r = client.get(setup.url + "/health", {});
                    per[c].ms.push_back(ms_since(t));
                    if (!r.is_success()) throw std::runtime_error("/health answered " + r.status_text());
                    if (json::parse(r.body).at("status") != "ok") throw std::runtime_error("/health: " + r.body);
                }
            } catch (const std::exception& e) {
                failures[c] = e.what();
            }
        });
    }
    for (auto& t : clients) t.join();
    const double wall_s = ms_since(start) / 1000.0;
    for (const auto& f : failures) {
        if (!f.empty()) throw std::runtime_error(f);
    }
    Latencies all;
    for (const auto& p : per) all.ms.insert(all.ms.end(), p.ms.begin(), p.ms.end());
    return {{"connections", connections},
            {"requests", all.ms.size()},
            {"requests_per_s", static_cast<double>(all.ms.size()) / wall_s},
            {"p50_ms", all.pct(50)},
            {"p99_ms", all.pct(99)},
            {"max_ms", all.pct(100)}};
}

}  // namespace

int main(int argc, char** argv) try {
    Setup setup;
    std::string key, sizes_text = "10000,100000,1000000", health_text = "16,64";
    long videos = 10;
    double health_seconds = 5;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--url") setup.url = value();
        else if (a == "--key") key = value();
        else if (a == "--sizes") sizes_text = value();
        else if (a == "--videos") videos = std::stol(value());
        else if (a == "--iterations") setup.iterations = std::stol(value());
        else if (a == "--health-connections") health_text = value();
        else if (a == "--health-seconds") health_seconds = std::stod(value());
        else if (a == "--keep") keep = true;
        else throw std::runtime_error("unknown argument " + a);
    }
    if (setup.url.empty()) throw std::runtime_error("--url is required");
    const char* db_url = std::getenv("DATABASE_URL");
    if (!db_url) throw std::runtime_error("DATABASE_URL is not set");
    setup.db_url = db_url;
    setup.headers = {{"X-API-Key", key}};

    pqxx::connection conn(setup.db_url);
    quorvane::core::http::Client client;
    json text = json::array(), semantic = json::array(), frames = json::array(), health = json::array();
    for (long connections : parse_list(health_text)) {
        std::fprintf(stderr, "bench: search: /health at %ld connections\n", connections);
        health.push_back(bench_health(setup, connections, health_seconds));
    }
    for (long size : parse_list(sizes_text)) {
        std::fprintf(stderr, "bench: search: filling %ld chunks\n", size);
        auto t = Clock::now();
        fill(conn, size, videos);
        const double fill_s = ms_since(t) / 1000.0;
        text.push_back(bench_text(conn, client, setup, size, videos));
        text.back()["fill_s"] = fill_s;
        semantic.push_back(bench_semantic(conn, client, setup, size, videos));
        std::fprintf(stderr, "bench: search: filling %ld frames\n", size);
        t = Clock::now();
        fill_frames(conn, size, videos);
        const double frames_fill_s = ms_since(t) / 1000.0;
        frames.push_back(bench_frames(conn, client, setup, size, videos));
        frames.back()["fill_s"] = frames_fill_s;
    }
    if (!keep) {
        pqxx::work tx(conn);
        tx.exec("TRUNCATE public.chunk");
        tx.commit();
        drop_frames(conn, videos);
    }
    std::cout << json{{"text", text}, {"semantic", semantic}, {"frames", frames}, {"health", health}}.dump(2)
              << "\n";
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "quorvane_search_bench: %s\n", e.what());
    return 1;
}
