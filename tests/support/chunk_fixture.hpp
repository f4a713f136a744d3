/*
 * Puts transcript, speaker, object and face rows straight into the test store, so code that reads
 * them can be exercised without running a processor. Segment helpers take seconds and a frame rate
 * and derive the frame numbers from them. The text, speaker and object helpers build the JSON and
 * pass it to the more general row helpers, which take any JSON. ASR and YOLO rows go in through
 * store_, while ASRX and face rows are inserted with SQL on its pool.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "support/store_fixture.hpp"

namespace quorvane::testing {

// A store fixture with the rows the chunk ingestions read, written in the layouts the
// processor pool writes them.
class ChunkFixture : public StoreFixture {
protected:
    // The uuid that ties a test's rows together. The ASRX, YOLO and face helpers have no uuid
    // parameter and write under this one, even when the test registered its video under another.
    static constexpr const char* kUuid = "0123456789abcdef0123456789abcdef";

    // Registers `uuid` at `fps`; returns the video's row id.
    std::int64_t register_video(double fps = 25.0, const std::string& uuid = kUuid) const {
        // Path and name derive from the uuid, so two videos in one test differ in both. The
        // duration stays 60 seconds whatever the frame rate.
        core::db::VideoRecord v;
        v.file_uuid = uuid;
        v.file_path = "/videos/" + uuid + ".mp4";
        v.file_name = uuid + ".mp4";
        v.duration = 60.0;
        v.fps = fps;
        return store_->register_video(v);
    }

    // An ASR time row: the segment's frames and times, data as the pool stores it.
    void add_asr(std::int64_t index, double start, double end, double fps,
                 nlohmann::json data, const std::string& uuid = kUuid) const {
        core::db::SegmentPreChunk s;
        s.coordinate_index = index;
        // Rounds to the nearest frame, halves away from zero: 1.5 s at 25 fps is 37.5, stored as
        // frame 38, where a plain cast would give 37.
        s.start_frame = std::llround(start * fps);
        s.end_frame = std::llround(end * fps);
        s.start_time = start;
        s.end_time = end;
        s.data = std::move(data);
        store_->store_asr_pre_chunks_batch(uuid, {s});
    }
    void add_asr_text(std::int64_t index, double start, double end, double fps,
                      const std::string& text, const std::string& uuid = kUuid) const {
        // Both text fields get the same string, so a test that must tell which one is read has to
        // call add_asr with its own data.
        add_asr(index, start, end, fps,
                {{"text", text}, {"text_normalized", text}, {"language", "en"},
                 {"language_probability", 0.9}},
                uuid);
    }

    // An ASRX frame row: the segment's position, its frames and both times.
    void add_asrx(std::int64_t index, double start, double end, double fps,
                  const nlohmann::json& data) const {
        // The add calls fill $1 to $7 by position, so they must keep the order of the column list.
        // The coordinate type is 'frame', yet coordinate_index holds the segment's position; the
        // frames go in start_frame and end_frame.
        core::db::exec(store_->pool(),
                       "INSERT INTO pre_chunks (file_uuid, processor_type, coordinate_type, "
                       "coordinate_index, start_frame, end_frame, start_time, end_time, data) "
                       "VALUES ($1, 'asrx', 'frame', $2, $3, $4, $5, $6, $7::jsonb)",
                       core::db::Params()
                           .add(kUuid)
                           .add(index)
                           .add(static_cast<std::int64_t>(std::llround(start * fps)))
                           .add(static_cast<std::int64_t>(std::llround(end * fps)))
                           .add(start)
                           .add(end)
                           .add_json(data));
    }
    void add_speaker(std::int64_t index, double start, double end, double fps,
                     const std::optional<std::string>& speaker) const {
        // Without a speaker the key is still written, with a JSON null, so a reader meets a null
        // value and not a missing member.
        nlohmann::json id = speaker ? nlohmann::json(*speaker) : nlohmann::json(nullptr);
        add_asrx(index, start, end, fps, {{"text", "x"}, {"speaker_id", id}, {"timestamp", start}});
    }

    // A YOLO frame row with `data` as given.
    void add_yolo_row(std::int64_t frame, double fps, nlohmann::json data) const {
        core::db::FramePreChunk f;
        f.frame_number = frame;
        // Frame 50 at 25 fps gives 2.0 seconds; fps must not be zero.
        f.timestamp = static_cast<double>(frame) / fps;
        f.data = std::move(data);
        store_->store_raw_pre_chunks_batch(kUuid, "yolo", {f});
    }
    // A YOLO frame row as the pool writes it: (class name, confidence) objects.
    void add_yolo(std::int64_t frame, double fps,
                  const std::vector<std::pair<std::string, double>>& objects) const {
        // Starts as an explicit array so that a frame without objects is stored as [] and not as
        // null, the value of a default json.
        nlohmann::json list = nlohmann::json::array();
        for (const auto& [name, confidence] : objects) {
            list.push_back({{"class_name", name}, {"class_id", 0}, {"x", 1.0}, {"y", 2.0},
                            {"width", 3.0}, {"height", 4.0}, {"confidence", confidence}});
        }
        // The time inside the JSON uses the same formula as the row's own timestamp, so the two
        // agree.
        add_yolo_row(frame, fps, {{"objects", list}, {"timestamp", static_cast<double>(frame) / fps}});
    }

    // One face row to insert. The time is not derived from the frame: it stays 0.0 unless the test
    // sets it, also after face(). The box fields are optional so that a test can clear them.
    struct Face {
        std::optional<std::string> face_id;
        std::int64_t frame = 0;
        double confidence = 0.9;
        std::optional<std::int32_t> trace_id;
        double time = 0.0;
        std::optional<std::int32_t> x = 10, y = 20, width = 30, height = 40;
    };
    // A face without trace at `frame`.
    static Face face(std::optional<std::string> face_id, std::int64_t frame,
                     double confidence = 0.9) {
        Face f;
        f.face_id = std::move(face_id);
        f.frame = frame;
        f.confidence = confidence;
        return f;
    }
    void add_face(const Face& f) const {
        // The add calls follow the column list and not the order of the fields in Face: time is $4
        // and confidence $5.
        core::db::exec(store_->pool(),
                       "INSERT INTO face_detections (face_id, file_uuid, frame_number, "
                       "timestamp_secs, confidence, x, y, width, height, trace_id) "
                       "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
                       core::db::Params()
                           .add(f.face_id)
                           .add(kUuid)
                           .add(f.frame)
                           .add(f.time)
                           .add(f.confidence)
                           .add(f.x)
                           .add(f.y)
                           .add(f.width)
                           .add(f.height)
                           .add(f.trace_id));
    }

    // Makes every write of a chunk row whose chunk_id is `chunk_id` fail with `message`.
    void fail_chunk_writes_of(const std::string& chunk_id, const std::string& message) const {
        // Both strings are pasted into SQL literals, so they must hold no single quote, and a % in
        // the message would be read by RAISE as a placeholder. Other rows pass because the
        // function returns NEW; returning null would silently skip their writes. A second call in
        // the same database fails, since the function name is taken.
        sql("CREATE FUNCTION refuse_chunk() RETURNS trigger AS $$ BEGIN "
            "IF NEW.chunk_id = '" + chunk_id + "' THEN RAISE EXCEPTION '" + message + "'; END IF; "
            "RETURN NEW; END $$ LANGUAGE plpgsql");
        // Needs the function above to exist already. The exception aborts the whole statement, so
        // other rows written by that statement are lost too.
        sql("CREATE TRIGGER refuse_chunk BEFORE INSERT OR UPDATE ON chunk "
            "FOR EACH ROW EXECUTE FUNCTION refuse_chunk()");
    }
};

}  // namespace quorvane::testing
