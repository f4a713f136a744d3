// Reading large result files of the visual modules: the strict record reader into its record
// type against nlohmann::json::parse of the same bytes into a plain DOM, for time and for the
// allocation high-water mark of the read itself.
//
//     quorvane_bench [--sizes=1,10,50,200] [--data_dir=DIR] [benchmark flags]
//
// Sizes are in MB (10^6 bytes). The files are generated on first use into DATA_DIR (default: a
// fresh temporary directory, removed at exit); only the file in use is kept on disk. Each
// benchmark reads the text from memory; time excludes freeing the result. Counters: input_MB;
// frames (frames read, equal on both rows of a file); peak_MB (heap high-water mark of one
// read, the input text not included); peak_B_per_B (that peak per input byte); allocs (blocks
// allocated by one read); and on each reader row time_x and peak_x (reader / DOM of the same
// file). A summary with the targets follows the table. Exits with 1 when a benchmark failed
// (a missed target is only reported).

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "alloc_counter.hpp"
#include "core/json/record.hpp"
#include "core/processor/face.hpp"
#include "core/processor/pose.hpp"
#include "core/processor/yolo.hpp"
#include "result_files.hpp"

namespace quorvane::bench {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
namespace processor = core::processor;

constexpr double kTimeTarget = 1.5;  // reader time / DOM time at the largest size
constexpr double kPeakTarget = 2.0;  // reader peak / DOM peak at the largest size
// Reader peak bytes per input byte may vary by this factor across sizes and still count as
// growing linearly: vectors grow by doubling, which alone moves it by less than this.
constexpr double kLinearSpread = 1.5;
constexpr std::size_t kMB = 1000 * 1000;

struct FileId {
    ResultKind kind;
    std::size_t megabytes;
};

std::string file_label(const FileId& id) {
    return std::string(kind_name(id.kind)) + "/" + std::to_string(id.megabytes) + "MB";
}

// The generated files. Keeps the text of the file in use; switching to another file deletes
// the previous one if it was generated here, so disk use stays at one file (a file already in
// the directory is read as it is and kept). Not thread-safe (benchmarks run one at a time).
class Corpus {
public:
    explicit Corpus(fs::path dir) : dir_(std::move(dir)) {}
    Corpus(const Corpus&) = delete;
    Corpus& operator=(const Corpus&) = delete;
    ~Corpus() { drop(); }

    const std::string& text(const FileId& id) {
        if (loaded_ && loaded_->kind == id.kind && loaded_->megabytes == id.megabytes) return text_;
        drop();
        const fs::path path = path_of(id);
        std::error_code ec;
        if (!fs::exists(path, ec)) {
            write_result_file(id.kind, id.megabytes * kMB, path);
            generated_ = true;
        }
        text_ = json::read_file_text(path);
        loaded_ = id;
        return text_;
    }

private:
    // Forgets the file in use and deletes it.
    void drop() {
        if (loaded_ && generated_) {
            std::error_code ec;
            fs::remove(path_of(*loaded_), ec);
        }
        loaded_.reset();
        generated_ = false;
        text_.clear();
        text_.shrink_to_fit();
    }

    fs::path path_of(const FileId& id) const {
        return dir_ / ("bench." + std::string(kind_name(id.kind)) + "." +
                       std::to_string(id.megabytes) + "mb.json");
    }

    fs::path dir_;
    std::optional<FileId> loaded_;
    bool generated_ = false;  // loaded_ was written by this run
    std::string text_;
};

Corpus* g_corpus = nullptr;

// Frames in what was read: the same for both sides of a pair, which shows that both read the
// whole file.
std::size_t frames_of(const nlohmann::json& dom) { return dom.at("frames").size(); }
template <typename T>
std::size_t frames_of(const T& record) {
    return record.frames.size();
}

struct ReadStats {
    AllocStats alloc;
    std::size_t frames = 0;
};

// Allocation figures of one read per benchmark, measured once in a run of its own (counting
// is off while the time is taken).
std::map<std::string, ReadStats>& stats_cache() {
    static std::map<std::string, ReadStats> cache;
    return cache;
}

template <typename Out, typename Parse>
void bench_read(benchmark::State& state, const std::string& name, const FileId& id, Parse parse) {
    const std::string* text = nullptr;
    ReadStats stats;
    try {
        text = &g_corpus->text(id);
        auto cached = stats_cache().find(name);
        if (cached == stats_cache().end()) {
            std::optional<Out> out;
            start_counting();
            try {
                parse(*text, out);
            } catch (...) {
                stop_counting();
                throw;
            }
            stats.alloc = stop_counting();
            stats.frames = frames_of(*out);
            stats_cache().emplace(name, stats);
        } else {
            stats = cached->second;
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }

    for (auto _ : state) {
        std::optional<Out> out;
        parse(*text, out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
        state.PauseTiming();
        out.reset();
        state.ResumeTiming();
    }

    const auto input = static_cast<double>(text->size());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text->size()));
    state.counters["input_MB"] = input / static_cast<double>(kMB);
    state.counters["frames"] = static_cast<double>(stats.frames);
    const auto peak = static_cast<double>(stats.alloc.peak_bytes);
    state.counters["peak_MB"] = peak / static_cast<double>(kMB);
    state.counters["peak_B_per_B"] = peak / input;
    state.counters["allocs"] = static_cast<double>(stats.alloc.allocations);
}

void parse_dom(std::string_view text, std::optional<nlohmann::json>& out) {
    out.emplace(nlohmann::json::parse(text));
}

template <typename T>
void parse_record(std::string_view text, std::optional<T>& out) {
    out.emplace();
    json::from_string(text, *out);
}

template <typename T>
void register_pair(const FileId& id) {
    const std::string base = "read/" + file_label(id);
    // The DOM row comes first so that the reader row can carry the ratios.
    const std::string dom = base + "/dom";
    const std::string reader = base + "/reader";
    benchmark::RegisterBenchmark(dom.c_str(), [dom, id](benchmark::State& state) {
        bench_read<nlohmann::json>(state, dom, id, parse_dom);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(reader.c_str(), [reader, id](benchmark::State& state) {
        bench_read<T>(state, reader, id, parse_record<T>);
    })->Unit(benchmark::kMillisecond);
}

void register_all(const std::vector<std::size_t>& sizes) {
    for (ResultKind kind : kResultKinds) {
        for (std::size_t mb : sizes) {
            const FileId id{kind, mb};
            switch (kind) {
                case ResultKind::YoloScript: register_pair<processor::YoloPythonResult>(id); break;
                case ResultKind::Yolo: register_pair<processor::YoloResult>(id); break;
                case ResultKind::Face: register_pair<processor::FaceResult>(id); break;
                case ResultKind::Pose: register_pair<processor::PoseResult>(id); break;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Reporting

using Run = benchmark::BenchmarkReporter::Run;

struct Figures {
    double seconds = 0.0;  // real time per iteration
    double peak = 0.0;     // bytes
    double per_byte = 0.0;
};

// "read/face/200MB/reader" -> {"read/face/200MB", "reader"}
std::pair<std::string, std::string> split_name(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) return {name, ""};
    return {name.substr(0, slash), name.substr(slash + 1)};
}

double counter(const Run& run, const char* name) {
    auto it = run.counters.find(name);
    return it == run.counters.end() ? 0.0 : static_cast<double>(it->second.value);
}

Figures figures_of(const Run& run) {
    return Figures{run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit),
                   counter(run, "peak_MB") * static_cast<double>(kMB),
                   counter(run, "peak_B_per_B")};
}

bool is_spread_aggregate(const Run& run) {
    return run.run_type == Run::RT_Aggregate &&
           (run.aggregate_name == "stddev" || run.aggregate_name == "cv");
}

// Adds time_x and peak_x (reader / DOM) to each reader row, from the DOM row of the same file
// reported before it.
template <class Base>
class RatioReporter : public Base {
public:
    using Base::Base;

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> rows = runs;
        for (Run& run : rows) {
            if (run.error_occurred || is_spread_aggregate(run)) continue;
            const auto [file, side] = split_name(run.run_name.function_name);
            const std::string key = file + "|" + run.aggregate_name + "|" +
                                    std::to_string(run.repetition_index);
            const Figures f = figures_of(run);
            if (side == "dom") {
                dom_[key] = f;
            } else if (side == "reader") {
                auto it = dom_.find(key);
                if (it == dom_.end() || it->second.seconds <= 0.0 || it->second.peak <= 0.0) {
                    continue;
                }
                run.counters["time_x"] = f.seconds / it->second.seconds;
                run.counters["peak_x"] = f.peak / it->second.peak;
            }
        }
        Base::ReportRuns(rows);
    }

private:
    std::map<std::string, Figures> dom_;
};

struct Pair {
    std::optional<Figures> dom;
    std::optional<Figures> reader;
};

// The console table, then a side-by-side summary and the verdict on the targets.
class SummaryReporter : public RatioReporter<benchmark::ConsoleReporter> {
public:
    using RatioReporter<benchmark::ConsoleReporter>::RatioReporter;

    // Whether any benchmark failed.
    bool failed() const { return failed_; }

    void ReportRuns(const std::vector<Run>& runs) override {
        RatioReporter<benchmark::ConsoleReporter>::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                failed_ = true;
                const auto [file, side] = split_name(run.run_name.function_name);
                if (pairs_.try_emplace(file).second) order_.push_back(file);
                continue;
            }
            // With repetitions, the median stands for the benchmark; otherwise the last run.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            const auto [file, side] = split_name(run.run_name.function_name);
            auto [it, fresh] = pairs_.try_emplace(file);
            if (fresh) order_.push_back(file);
            Pair& pair = it->second;
            std::optional<Figures>& slot = side == "dom" ? pair.dom : pair.reader;
            if (side != "dom" && side != "reader") continue;
            if (median || !medians_.count(file + side)) slot = figures_of(run);
            if (median) medians_.insert(file + side);
        }
    }

    void Finalize() override {
        RatioReporter<benchmark::ConsoleReporter>::Finalize();
        if (order_.empty()) return;
        std::ostream& out = GetOutputStream();
        char line[256];
        out << "\nStrict record reader against nlohmann::json::parse into a DOM, same bytes in "
               "memory (x = reader / DOM)\n";
        std::snprintf(line, sizeof line, "%-22s %10s %10s %7s %14s %12s %7s %10s %9s\n", "file",
                      "reader ms", "DOM ms", "time x", "reader peak MB", "DOM peak MB", "peak x",
                      "reader B/B", "DOM B/B");
        out << line;
        struct KindSummary {
            std::size_t largest_mb = 0;
            std::optional<Pair> largest;
            double min_per_byte = 0.0, max_per_byte = 0.0;
            bool any = false;
        };
        std::map<std::string, KindSummary> kinds;
        std::vector<std::string> kind_order;
        bool all_met = true;
        for (const std::string& file : order_) {
            const Pair& p = pairs_[file];
            const std::string label = file.substr(file.find('/') + 1);  // "face/200MB"
            if (!p.dom || !p.reader) {
                out << label << ": not compared, a run failed\n";
                all_met = false;
                continue;
            }
            std::snprintf(line, sizeof line,
                          "%-22s %10.1f %10.1f %7.2f %14.1f %12.1f %7.2f %10.3f %9.3f\n",
                          label.c_str(), p.reader->seconds * 1e3, p.dom->seconds * 1e3,
                          p.reader->seconds / p.dom->seconds, p.reader->peak / kMB,
                          p.dom->peak / kMB, p.reader->peak / p.dom->peak, p.reader->per_byte,
                          p.dom->per_byte);
            out << line;
            const std::string kind = label.substr(0, label.find('/'));
            const std::size_t mb = std::strtoull(label.c_str() + kind.size() + 1, nullptr, 10);
            auto [it, fresh] = kinds.try_emplace(kind);
            if (fresh) kind_order.push_back(kind);
            KindSummary& k = it->second;
            if (!k.any || mb >= k.largest_mb) {
                k.largest_mb = mb;
                k.largest = p;
            }
            const double pb = p.reader->per_byte;
            k.min_per_byte = k.any ? std::min(k.min_per_byte, pb) : pb;
            k.max_per_byte = k.any ? std::max(k.max_per_byte, pb) : pb;
            k.any = true;
        }
        out << "\nTargets at the largest size: time x <= " << kTimeTarget
            << ", peak x <= " << kPeakTarget << ", reader B/B within " << kLinearSpread
            << "x across sizes\n";
        for (const std::string& kind : kind_order) {
            const KindSummary& k = kinds[kind];
            const double tx = k.largest->reader->seconds / k.largest->dom->seconds;
            const double px = k.largest->reader->peak / k.largest->dom->peak;
            const double spread = k.min_per_byte > 0.0 ? k.max_per_byte / k.min_per_byte : 0.0;
            const bool time_ok = tx <= kTimeTarget;
            const bool peak_ok = px <= kPeakTarget;
            const bool linear_ok = spread <= kLinearSpread;
            all_met = all_met && time_ok && peak_ok && linear_ok;
            std::snprintf(line, sizeof line,
                          "  %-12s at %4zu MB: time %.2fx %-6s peak %.2fx %-6s reader B/B "
                          "%.3f..%.3f (%.2fx) %s\n",
                          kind.c_str(), k.largest_mb, tx, time_ok ? "met," : "MISSED,", px,
                          peak_ok ? "met," : "MISSED,", k.min_per_byte, k.max_per_byte, spread,
                          linear_ok ? "linear" : "NOT LINEAR");
            out << line;
        }
        if (kind_order.empty()) all_met = false;
        out << (all_met ? "All targets met.\n" : "Some targets MISSED or not measured.\n");
    }

private:
    std::map<std::string, Pair> pairs_;
    std::vector<std::string> order_;
    std::set<std::string> medians_;
    bool failed_ = false;
};

// ---------------------------------------------------------------------------------------------
// Command line

std::vector<std::size_t> parse_sizes(std::string_view text) {
    std::vector<std::size_t> sizes;
    std::stringstream in{std::string(text)};
    std::string item;
    while (std::getline(in, item, ',')) {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || v == 0 || v > 100000) {
            throw std::invalid_argument("--sizes takes MB counts such as 1,10,50,200");
        }
        sizes.push_back(static_cast<std::size_t>(v));
    }
    if (sizes.empty()) throw std::invalid_argument("--sizes takes MB counts such as 1,10,50,200");
    return sizes;
}

// A directory made for this run and removed with everything in it at exit.
class OwnDir {
public:
    OwnDir() {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) base = "/tmp";
        std::string pattern = (base / "quorvane-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary directory under " + base.string());
        }
        path_ = pattern;
    }
    OwnDir(const OwnDir&) = delete;
    OwnDir& operator=(const OwnDir&) = delete;
    ~OwnDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

int run(int argc, char** argv) {
    std::vector<std::size_t> sizes = {1, 10, 50, 200};
    std::optional<fs::path> data_dir;
    std::optional<std::string> out_format;
    bool file_out = false;
    bool tabular = false;
    bool color = isatty(STDOUT_FILENO) != 0;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i > 0 && arg.starts_with("--sizes=")) {
            sizes = parse_sizes(arg.substr(8));
            continue;
        }
        if (i > 0 && arg.starts_with("--data_dir=")) {
            data_dir = fs::path(std::string(arg.substr(11)));
            continue;
        }
        if (arg.starts_with("--benchmark_out=")) file_out = true;
        if (arg.starts_with("--benchmark_out_format=")) out_format = std::string(arg.substr(23));
        if (arg == "--benchmark_counters_tabular=true") tabular = true;
        if (arg == "--benchmark_color=false" || arg == "--benchmark_color=no") color = false;
        rest.push_back(argv[i]);
    }
    if (out_format && *out_format != "json") {
        std::cerr << "only --benchmark_out_format=json is supported\n";
        return 2;
    }
    int rest_argc = static_cast<int>(rest.size());
    rest.push_back(nullptr);
    benchmark::Initialize(&rest_argc, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 2;

    std::optional<OwnDir> own;
    if (!data_dir) {
        own.emplace();
        data_dir = own->path();
    }
    fs::create_directories(*data_dir);
    Corpus corpus(*data_dir);
    g_corpus = &corpus;

    register_all(sizes);
    using Options = benchmark::ConsoleReporter::OutputOptions;
    const int opts = (color ? benchmark::ConsoleReporter::OO_Color : 0) |
                     (tabular ? benchmark::ConsoleReporter::OO_Tabular : 0);
    SummaryReporter display(static_cast<Options>(opts));
    if (file_out) {
        RatioReporter<benchmark::JSONReporter> file;
        benchmark::RunSpecifiedBenchmarks(&display, &file);
    } else {
        benchmark::RunSpecifiedBenchmarks(&display);
    }
    benchmark::Shutdown();
    g_corpus = nullptr;
    return display.failed() ? 1 : 0;
}

}  // namespace
}  // namespace quorvane::bench

int main(int argc, char** argv) {
    try {
        return quorvane::bench::run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "quorvane_bench: " << e.what() << "\n";
        return 1;
    }
}
