/*
 * Generates synthetic detection, face and pose result files of roughly a requested size, as
 * indented JSON. write_result_file gets the text from make_result_text, which seeds a Source from
 * the kind and size, lets the generator of that kind fill a Body with whole frames, and passes it
 * to assemble. The frames come first because the header written by assemble carries their counts.
 * All JSON goes through PyText, which appends to a string owned by its caller and tracks commas
 * and indentation, so calls must follow the nesting of the document.
 */
#include "result_files.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

#include "core/error.hpp"

namespace quorvane::bench {
namespace {

constexpr double kFps = 25.0;
// Sets both the length of each face embedding and, in face_frames, the spread of its components.
constexpr std::size_t kEmbeddingSize = 512;
// Room left for the keys written before and after the frames.
constexpr std::size_t kHeadRoom = 1024;

// JSON text in the layout of Python's json.dumps(indent=2): every member and element on a
// line of its own, ": " after keys, empty containers as {} and [].
class PyText {
public:
    // Keeps a reference to out, which must outlive the writer. depth is the level at which the
    // first value will sit: the frame generators pass 1 because their text ends up inside the
    // outer object.
    explicit PyText(std::string& out, int depth = 0) : out_(out), depth_(depth) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // Leaves after_key_ set, so that the value written next follows on the same line without a
    // comma or newline of its own.
    void key(std::string_view k) {
        item();
        quoted(k);
        out_ += ": ";
        after_key_ = true;
    }

    void null() {
        item();
        out_ += "null";
    }
    void integer(std::int64_t v) {
        item();
        // Room for any 64-bit value, which takes at most 20 characters with its sign. to_chars
        // adds no terminator, so the length comes from r.ptr.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
    }
    // Python's repr of a float: the shortest round-trip digits, fixed notation for decimal
    // exponents from -4 to 15, otherwise d.ddde+XX; a whole number keeps ".0".
    void number(double v) {
        // Takes the shortest round-trip digits from to_chars in scientific form, then places the
        // decimal point by hand. 25.0 arrives as 2.5e+01, giving digits "25" and exponent 1, and
        // leaves as 25.0. v must be finite, since the text is split at its 'e'.
        item();
        char buf[40];
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
        bool negative = sci.front() == '-';
        if (negative) sci.remove_prefix(1);
        const std::size_t e = sci.find('e');
        std::string digits;
        for (char c : sci.substr(0, e)) {
            if (c != '.') digits += c;
        }
        int exp = 0;
        std::string_view exp_text = sci.substr(e + 1);
        // from_chars accepts a leading minus but not a plus.
        if (exp_text.front() == '+') exp_text.remove_prefix(1);
        std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
        if (negative) out_ += '-';
        if (exp >= -4 && exp < 16) {
            if (exp >= 0) {
                const auto int_digits = static_cast<std::size_t>(exp) + 1;
                // Few digits are padded with zeros up to the point: 1500.0 has digits "15" and
                // int_digits 4, giving 1500.0. With more digits than that, the point falls inside
                // them: "19205" with int_digits 4 gives 1920.5.
                if (digits.size() <= int_digits) {
                    out_ += digits;
                    out_.append(int_digits - digits.size(), '0');
                    out_ += ".0";
                } else {
                    out_.append(digits, 0, int_digits);
                    out_ += '.';
                    out_.append(digits, int_digits);
                }
            } else {
                out_ += "0.";
                // The exponent counts the first digit's place after the point, so one zero fewer
                // is needed: 0.04 has exponent -2 and gets one zero before its 4.
                out_.append(static_cast<std::size_t>(-exp - 1), '0');
                out_ += digits;
            }
        } else {
            out_ += digits[0];
            if (digits.size() > 1) {
                out_ += '.';
                out_.append(digits, 1);
            }
            out_ += exp < 0 ? "e-" : "e+";
            const int mag = exp < 0 ? -exp : exp;
            // Python writes at least two exponent digits, as in 1e-05.
            if (mag < 10) out_ += '0';
            out_ += std::to_string(mag);
        }
    }
    // A 32-bit value as the workbench writes it: the shortest text of the float itself.
    void number32(float v) {
        item();
        char buf[40];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
        out_ += text;
        // Text made up of digits and a sign alone would read back as an integer, so 1 becomes 1.0;
        // text with a point or an exponent stays as it is.
        if (text.find_first_not_of("-0123456789") == std::string_view::npos) out_ += ".0";
    }
    void string(std::string_view v) {
        item();
        quoted(v);
    }

private:
    void open(char c) {
        // The separator belongs to the enclosing container, so item() has to run before the flag
        // of the new container is pushed.
        item();
        out_ += c;
        first_.push_back(true);
        ++depth_;
    }
    void close(char c) {
        // Lowered before the newline so that the closing bracket lines up with the line that
        // opened it. A container that received no item closes at once, as {} or []. Each close
        // needs a matching open, because first_ must not be empty here.
        --depth_;
        const bool empty = first_.back();
        first_.pop_back();
        if (!empty) newline();
        out_ += c;
    }
    // Runs before every key and value and writes whatever must separate it from what came before:
    // nothing after a key, a newline for the first item of a container, a comma and a newline for
    // later ones.
    void item() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        // A value outside any container gets no newline. The frame text therefore starts directly
        // with its bracket and can be appended right after a key.
        if (first_.empty()) return;
        if (!first_.back()) out_ += ',';
        first_.back() = false;
        newline();
    }
    void newline() {
        out_ += '\n';
        out_.append(2 * static_cast<std::size_t>(depth_), ' ');
    }
    // The generated texts need no escapes.
    void quoted(std::string_view v) {
        out_ += '"';
        out_ += v;
        out_ += '"';
    }

    std::string& out_;
    int depth_;
    // One entry per open container, innermost last; true until that container receives its first
    // item.
    std::vector<bool> first_;
    bool after_key_ = false;
};

// The common classes of a detector trained on everyday scenes, most frequent first.
constexpr std::array<std::string_view, 16> kClasses = {
    "person", "car", "chair", "cup", "bottle", "dining table", "tv", "cell phone",
    "handbag", "book", "couch", "dog", "truck", "bicycle", "traffic light", "potted plant"};
// Parallel to kClasses: the same index gives the name and its id, so both lists must be changed
// together.
constexpr std::array<std::uint32_t, 16> kClassIds = {0, 2, 56, 41, 39, 60, 62, 67,
                                                      26, 73, 57, 16, 7, 1, 9, 58};

// The order matches kPlace in pose_frames, where one index picks both the name and the position.
constexpr std::array<std::string_view, 17> kKeypoints = {
    "nose", "left_eye", "right_eye", "left_ear", "right_ear", "left_shoulder", "right_shoulder",
    "left_elbow", "right_elbow", "left_wrist", "right_wrist", "left_hip", "right_hip",
    "left_knee", "right_knee", "left_ankle", "right_ankle"};

// The single source of randomness for a text. Values depend on the order of calls, so adding,
// removing or moving a draw in a generator changes everything drawn after it.
class Source {
public:
    // The kind goes into the top byte and the size into the lower bits, so kinds and sizes get
    // different seeds, while the same pair repeats the same sequence.
    Source(ResultKind kind, std::size_t size)
        : rng_(0x9E3779B97F4A7C15ULL ^ (static_cast<std::uint64_t>(kind) << 56) ^ size) {}

    double uniform(double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng_);
    }
    int integer(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    // A new distribution per call keeps no spare value between calls, so the state lies in rng_
    // alone.
    double normal(double sigma) { return std::normal_distribution<double>(0.0, sigma)(rng_); }
    // Class index with a falling frequency: people most often.
    std::size_t class_index() {
        const double u = uniform(0.0, 1.0);
        // Cubing pushes the draw towards 0: u = 0.5 gives 0.125 * 16 = 2, "chair", and any u below
        // about 0.397 gives 0, "person". Since u is below 1, the index stays below 16.
        return static_cast<std::size_t>(u * u * u * static_cast<double>(kClasses.size()));
    }

private:
    std::mt19937_64 rng_;
};

// What a script gets from a float32 model output converted with float(): the float's value
// printed as a 64-bit float (0.8734567165374756).
double widened(double v) { return static_cast<double>(static_cast<float>(v)); }
// Rounds halves away from zero: 0.3333 to 2 digits becomes 33.33, then 33, then 0.33. Dividing by
// the scale gives a double whose shortest text is normally that short decimal.
double round_to(double v, int digits) {
    const double scale = std::pow(10.0, digits);
    return std::round(v * scale) / scale;
}
// Frames are numbered from 0, so frame 1 is at 0.04 s and frame 25 at 1.0 s.
double frame_time(std::uint64_t frame) { return round_to(static_cast<double>(frame) / kFps, 6); }

std::string time_text(double seconds) {
    // Rounding to whole milliseconds before splitting lets a carry reach the minutes: 59.9996 s
    // becomes 00:01:00.000. In the same way 3723.04 s becomes 01:02:03.040.
    const auto ms_total = static_cast<std::int64_t>(std::llround(seconds * 1000.0));
    const std::int64_t s = ms_total / 1000;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s % 3600 / 60), static_cast<long long>(s % 60),
                  static_cast<long long>(ms_total % 1000));
    return buf;
}

// Two opposite corners in pixels, with x2 and y2 the larger ones.
struct Box {
    double x1, y1, x2, y2;
};
// Draws the size first so that the position can be limited to keep the right and bottom edges
// within 1920 x 1080; the left and top edges may lie up to 8 pixels outside.
Box random_box(Source& src) {
    const double w = src.uniform(24.0, 900.0);
    const double h = src.uniform(24.0, 700.0);
    const double x = src.uniform(-8.0, 1920.0 - w);
    const double y = src.uniform(-8.0, 1080.0 - h);
    // Each corner is narrowed to float on its own after the addition, so x2 - x1 can differ
    // slightly from w.
    return {widened(x), widened(y), widened(x + w), widened(y + h)};
}

// Finished frame text together with the counts that assemble puts into the header.
struct Body {
    std::string text;
    std::uint64_t frames = 0;
    std::uint64_t items = 0;  // detections, faces or persons
};

// The frames of the script's own object-detection file: members of its "frames" object.
Body yolo_script_frames(Source& src, std::size_t target) {
    Body body;
    PyText w(body.text, 1);
    w.begin_object();
    // The size is tested only between frames, so the text ends on a complete frame and may pass
    // target by up to one frame. A target of 0 leaves an empty container. The other generators
    // stop in the same way.
    for (std::uint64_t n = 0; body.text.size() < target; ++n) {
        // Here frames are members keyed by their number as a string, "0", "1" and so on, while the
        // other kinds use an array.
        w.key(std::to_string(n));
        w.begin_object();
        w.key("frame_number");
        w.integer(static_cast<std::int64_t>(n));
        w.key("time_seconds");
        w.number(frame_time(n));
        w.key("time_formatted");
        w.string(time_text(frame_time(n)));
        w.key("detections");
        w.begin_array();
        const int count = src.integer(0, 9);
        for (int i = 0; i < count; ++i) {
            const std::size_t c = src.class_index();
            const Box b = random_box(src);
            w.begin_object();
            w.key("class_name");
            w.string(kClasses[c]);
            w.key("confidence");
            w.number(widened(src.uniform(0.25, 0.98)));
            w.key("x1");
            w.number(b.x1);
            w.key("y1");
            w.number(b.y1);
            w.key("x2");
            w.number(b.x2);
            w.key("y2");
            w.number(b.y2);
            w.key("width");
            // The cast drops the fraction, so a width of 119.8 is written as 119.
            w.integer(static_cast<std::int64_t>(b.x2 - b.x1));
            w.key("height");
            w.integer(static_cast<std::int64_t>(b.y2 - b.y1));
            w.key("class_id");
            w.integer(kClassIds[c]);
            w.end_object();
        }
        w.end_array();
        w.end_object();
        ++body.frames;
        body.items += static_cast<std::uint64_t>(count);
    }
    w.end_object();
    return body;
}

// The frames list of the converted object-detection form.
Body yolo_frames(Source& src, std::size_t target) {
    Body body;
    PyText w(body.text, 1);
    w.begin_array();
    for (std::uint64_t n = 0; body.text.size() < target; ++n) {
        w.begin_object();
        w.key("frame");
        w.integer(static_cast<std::int64_t>(n));
        w.key("timestamp");
        w.number(frame_time(n));
        w.key("objects");
        w.begin_array();
        const int count = src.integer(0, 9);
        for (int i = 0; i < count; ++i) {
            const std::size_t c = src.class_index();
            const Box b = random_box(src);
            w.begin_object();
            w.key("class_name");
            w.string(kClasses[c]);
            w.key("class_id");
            w.integer(kClassIds[c]);
            w.key("x");
            // Truncation goes towards zero, so a left edge at -7.6 is written as -7. Unlike the
            // script form, this one stores a corner and a size, all as integers.
            w.integer(static_cast<std::int64_t>(b.x1));
            w.key("y");
            w.integer(static_cast<std::int64_t>(b.y1));
            w.key("width");
            w.integer(static_cast<std::int64_t>(b.x2 - b.x1));
            w.key("height");
            w.integer(static_cast<std::int64_t>(b.y2 - b.y1));
            w.key("confidence");
            // Written from the float itself, at most nine significant digits, where the script
            // form prints the widened value with up to seventeen.
            w.number32(static_cast<float>(src.uniform(0.25, 0.98)));
            w.end_object();
        }
        w.end_array();
        w.end_object();
        ++body.frames;
        body.items += static_cast<std::uint64_t>(count);
    }
    w.end_array();
    return body;
}

// Builds the frame array of the face form. Nearly all of its text is embeddings, since every face
// adds 512 numbers on lines of their own; a frame with faces is therefore large and a frame
// without them tiny.
Body face_frames(Source& src, std::size_t target) {
    Body body;
    PyText w(body.text, 1);
    // About 0.0442 for 512 components, so their squares add up to about 1 and the vector has a
    // length near 1.
    const double sigma = 1.0 / std::sqrt(static_cast<double>(kEmbeddingSize));
    // Landmark positions as shares of the face box, x then y.
    constexpr std::array<std::array<double, 2>, 5> kMarks = {
        {{0.3, 0.38}, {0.7, 0.38}, {0.5, 0.58}, {0.35, 0.78}, {0.65, 0.78}}};
    w.begin_array();
    for (std::uint64_t n = 0; body.text.size() < target; ++n) {
        w.begin_object();
        w.key("frame");
        w.integer(static_cast<std::int64_t>(n));
        w.key("timestamp");
        w.number(frame_time(n));
        w.key("faces");
        w.begin_array();
        const int roll = src.integer(0, 9);
        // Ten equally likely rolls: 0 to 2 give no face, 3 to 6 one, 7 and 8 two, 9 three, or 1.1
        // faces per frame on average.
        const int count = roll < 3 ? 0 : roll < 7 ? 1 : roll < 9 ? 2 : 3;
        for (int i = 0; i < count; ++i) {
            const int fw = src.integer(40, 360);
            // Between 30 and 390, so the range for y below is never empty and the box stays inside
            // the picture.
            const int fh = fw + src.integer(-10, 30);
            const int x = src.integer(0, 1920 - fw);
            const int y = src.integer(0, 1080 - fh);
            w.begin_object();
            w.key("face_id");
            // The frame number and the index within the frame make the id unique in the file, such
            // as face_12_0.
            w.string("face_" + std::to_string(n) + "_" + std::to_string(i));
            w.key("x");
            w.integer(x);
            w.key("y");
            w.integer(y);
            w.key("width");
            w.integer(fw);
            w.key("height");
            w.integer(fh);
            w.key("confidence");
            w.number(widened(src.uniform(0.5, 0.999)));
            w.key("embedding");
            w.begin_array();
            for (std::size_t k = 0; k < kEmbeddingSize; ++k) {
                // Components smaller than 0.0001 come out in exponent form, such as 1.2e-05, so a
                // reader meets both notations.
                w.number(round_to(src.normal(sigma), 6));
            }
            w.end_array();
            w.key("landmarks");
            w.begin_array();
            for (const auto& m : kMarks) {
                w.begin_array();
                // With x = 100, fw = 200 and a share of 0.3 the mark lies at 160, moved by up to 2
                // pixels either way.
                w.number(round_to(x + m[0] * fw + src.uniform(-2.0, 2.0), 2));
                w.number(round_to(y + m[1] * fh + src.uniform(-2.0, 2.0), 2));
                w.end_array();
            }
            w.end_array();
            w.key("attributes");
            // One face in five on average has null in place of the object, and then no age or
            // gender is drawn.
            if (src.integer(0, 4) == 0) {
                w.null();
            } else {
                w.begin_object();
                w.key("age");
                w.integer(src.integer(8, 80));
                w.key("gender");
                w.string(src.integer(0, 1) == 0 ? "female" : "male");
                w.end_object();
            }
            w.key("det_model");  // not a key of the record: read past
            w.string("retinaface_r50");
            w.end_object();
        }
        w.end_array();
        w.end_object();
        ++body.frames;
        body.items += static_cast<std::uint64_t>(count);
    }
    w.end_array();
    return body;
}

// Builds the frame array of the pose form: up to four persons per frame, each with all 17
// keypoints and an integer box.
Body pose_frames(Source& src, std::size_t target) {
    Body body;
    PyText w(body.text, 1);
    // Share of the box at which each keypoint sits on a standing person.
    constexpr std::array<std::array<double, 2>, 17> kPlace = {
        {{0.50, 0.07}, {0.53, 0.05}, {0.47, 0.05}, {0.57, 0.06}, {0.43, 0.06}, {0.66, 0.19},
         {0.34, 0.19}, {0.72, 0.33}, {0.28, 0.33}, {0.74, 0.46}, {0.26, 0.46}, {0.60, 0.52},
         {0.40, 0.52}, {0.59, 0.72}, {0.41, 0.72}, {0.58, 0.93}, {0.42, 0.93}}};
    w.begin_array();
    for (std::uint64_t n = 0; body.text.size() < target; ++n) {
        w.begin_object();
        w.key("frame");
        w.integer(static_cast<std::int64_t>(n));
        w.key("timestamp");
        w.number(frame_time(n));
        w.key("persons");
        w.begin_array();
        const int count = src.integer(0, 4);
        for (int i = 0; i < count; ++i) {
            const int bw = src.integer(60, 500);
            const int bh = src.integer(150, 1000);
            const int bx = src.integer(-20, 1920 - bw);
            // Only the upper half of the box has to fit above the bottom edge: with bh = 1000, by
            // may reach 580 and the box end at 1580. Keypoints can therefore lie outside the
            // picture.
            const int by = src.integer(-20, 1080 - bh / 2);
            const double conf = src.uniform(0.3, 0.95);
            w.begin_object();
            w.key("keypoints");
            w.begin_array();
            for (std::size_t k = 0; k < kKeypoints.size(); ++k) {
                w.begin_object();
                w.key("name");
                w.string(kKeypoints[k]);
                w.key("x");
                w.number(round_to(bx + kPlace[k][0] * bw + src.uniform(-6.0, 6.0), 2));
                w.key("y");
                w.number(round_to(by + kPlace[k][1] * bh + src.uniform(-6.0, 6.0), 2));
                w.key("confidence");
                // conf is drawn once per person and scaled down per keypoint: 0.8 gives values
                // from 0.08 to 0.8. It is not written anywhere itself.
                w.number(round_to(conf * src.uniform(0.1, 1.0), 4));
                w.end_object();
            }
            w.end_array();
            w.key("bbox");
            w.begin_object();
            w.key("x");
            w.integer(bx);
            w.key("y");
            w.integer(by);
            w.key("width");
            w.integer(bw);
            w.key("height");
            w.integer(bh);
            w.end_object();
            w.end_object();
        }
        w.end_array();
        w.end_object();
        ++body.frames;
        body.items += static_cast<std::uint64_t>(count);
    }
    w.end_array();
    return body;
}

// The whole text: the keys before the frames, the frames, and the closing brace.
std::string assemble(ResultKind kind, const Body& body) {
    std::string out;
    // Avoids a second large allocation as long as the text around the frames fits in kHeadRoom.
    out.reserve(body.text.size() + kHeadRoom);
    PyText w(out);
    const auto frames = static_cast<std::int64_t>(body.frames);
    w.begin_object();
    if (kind == ResultKind::YoloScript) {
        const std::string done = "2024-05-14T11:47:02.318842";
        w.key("metadata");
        w.begin_object();
        w.key("video_path");
        w.string("/media/archive/features/night_harbour_2h.mp4");
        w.key("fps");
        w.number(kFps);
        w.key("width");
        w.integer(1920);
        w.key("height");
        w.integer(1080);
        w.key("total_frames");
        w.integer(frames);
        w.key("total_duration");
        w.number(static_cast<double>(frames) / kFps);
        w.key("processed_at");
        w.string("2024-05-14T09:12:33.120455");
        w.key("auto_save_interval");
        w.integer(60);
        w.key("auto_save_frames");
        w.integer(500);
        w.key("status");
        w.string("completed");
        w.key("last_saved_at");
        w.string(done);
        w.key("last_saved_frame");
        // Frames count from 0, so the last one is frames - 1; an empty file gets 0 and not -1.
        w.integer(frames > 0 ? frames - 1 : 0);
        w.key("completed_at");
        w.string(done);
        w.key("processing_time");
        w.number(9268.417);
        w.key("total_detections");
        w.integer(static_cast<std::int64_t>(body.items));
        w.key("auto_save_count");
        w.integer(frames / 500);
        w.key("model");  // not a key of the record: read past
        w.string("yolov8x.pt");
        w.end_object();
        w.key("frames");
    } else {
        w.key("frame_count");
        // For faces and poses the header count is 17 above the number of frames listed, so it does
        // not give the length of the list there.
        w.integer(kind == ResultKind::Yolo ? frames : frames + 17);
        w.key("fps");
        w.number(kFps);
        w.key("frames");
    }
    // The frames were laid out one level down; append them whole in place of a value.
    out += body.text;
    // Closes the outer object by hand, because w still waits for the value of "frames" and is not
    // used again.
    out += "\n}\n";
    return out;
}

}  // namespace

// The benchmark program builds file names and row labels from these names and cuts the labels at
// '/', so a name must not contain one.
std::string_view kind_name(ResultKind kind) noexcept {
    switch (kind) {
        case ResultKind::YoloScript: return "yolo_script";
        case ResultKind::Yolo: return "yolo";
        case ResultKind::Face: return "face";
        case ResultKind::Pose: return "pose";
    }
    return "unknown";
}

// Reserves kHeadRoom for the header, so a request for 1000000 bytes fills frames up to 998976. The
// result is close to the requested size, not equal to it, and requests up to 1024 bytes give no
// frames.
std::string make_result_text(ResultKind kind, std::size_t target_bytes) {
    // The size is part of the seed, so a small file is not simply the beginning of a larger one.
    Source src(kind, target_bytes);
    const std::size_t target = target_bytes > kHeadRoom ? target_bytes - kHeadRoom : 0;
    Body body;
    switch (kind) {
        case ResultKind::YoloScript: body = yolo_script_frames(src, target); break;
        case ResultKind::Yolo: body = yolo_frames(src, target); break;
        case ResultKind::Face: body = face_frames(src, target); break;
        case ResultKind::Pose: body = pose_frames(src, target); break;
    }
    return assemble(kind, body);
}

std::size_t write_result_file(ResultKind kind, std::size_t target_bytes,
                              const std::filesystem::path& path) {
    const std::string text = make_result_text(kind, target_bytes);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes what is still buffered, and the stream keeps earlier errors, so the one test
    // after it covers opening, writing and flushing.
    out.close();
    if (!out) throw Error("cannot write " + path.string());
    return text.size();
}

}  // namespace quorvane::bench
