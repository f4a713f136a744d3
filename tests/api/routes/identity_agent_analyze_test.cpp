// test-labels: agents
// The identity agent's analyze route through the real server, on a test schema of the real
// database and a temporary output directory: the result files it reads, its answers and
// refusals, and what it writes.
#include "api/routes/identity_agent.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/identity/identity_agent_fixture.hpp"
#include "support/log_capture.hpp"

using nlohmann::json;
using quorvane::testing::LogCapture;

namespace {

// ---- the result files ----

TEST_F(IdentityAgentRun, OneLayoutServesTheFaceAndBothAsrxReaders) {
    struct Case {
        const char* what;
        bool face_nested, face_flat, asrx_nested, asrx_flat;
    };
    const Case cases[] = {
        {"everything in the video's directory", true, false, true, false},
        {"everything flat", false, true, false, true},
        {"both face files: the video's directory wins", true, true, false, true},
    };
    // The flat face file, where it is beside a nested one, would give a third person.
    const char* kOtherFace = R"({"frames":[{"frame":0,"person_id":"p1"},{"frame":1,"person_id":"zz"}]})";
    // One server handles all the cases while the files change beneath it, so each answer has to
    // come from what is on disk at the time of the request.
    auto s = server();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out_);
        fs::create_directories(out_);
        // The checks count identities and bindings exactly, so rows left by the previous case
        // would spoil them.
        for (const char* table : {"identity_bindings", "identities", "face_detections"}) {
            sql(std::string("DELETE FROM ") + table);
        }
        add_trace(1, range(0, 10), 11);
        if (c.face_nested) write(nested(kFile, ".face_clustered.json"), kFaceDoc);
        // If the flat file won over the nested one, the second identity would be "zz" instead of
        // "p2", which the person_ids check below would catch.
        if (c.face_flat) write(flat(kFile, ".face_clustered.json"), c.face_nested ? kOtherFace : kFaceDoc);
        if (c.asrx_nested) write(nested(kFile, ".asrx.json"), kAsrxDoc);
        if (c.asrx_flat) write(flat(kFile, ".asrx.json"), kAsrxDoc);

        const HttpReply reply = analyze(*s, fmt::format(R"({{"file_uuid":"{}"}})", kFile));
        ASSERT_EQ(reply.status, 200u) << reply.body;
        const json body = json::parse(reply.body);
        ASSERT_EQ(body["identities"].size(), 2u);
        EXPECT_EQ(body["identities"][0]["person_ids"], json::array({"p1"}));
        EXPECT_EQ(body["identities"][1]["person_ids"], json::array({"p2"}));
        EXPECT_EQ(body["identities"][0]["speaker_ids"], json::array({"SPEAKER_A"}));  // the agent's reader
        EXPECT_EQ(bindings().size(), 1u);                                              // speaker binding's reader
    }
}

TEST_F(IdentityAgentRun, UnsafeFileUuidsAre404BeforeAnyPathIsTouched) {
    // Documents wait where each unsafe value would lead if it were joined into a path.
    const fs::path parent = out_.parent_path();
    // A nested path is the id as a directory, then the id again in front of the suffix. For ".."
    // that leads to the parent of the output directory and a name of two dots plus
    // ".face_clustered.json", hence the three dots.
    write(parent / "...face_clustered.json", kFaceDoc);        // ".." nested
    write(out_ / "..face_clustered.json", kFaceDoc);           // "." flat
    write(out_ / ".face_clustered.json", kFaceDoc);            // "" nested and flat
    write(out_ / "a" / "b.face_clustered.json", kFaceDoc);     // "a/b" flat
    write(out_ / "a\\b" / "a\\b.face_clustered.json", kFaceDoc);  // "a\b" on a system where it is a name
    auto s = server();
    // The first of each pair is the JSON literal as sent, the second the decoded value that the
    // reply repeats. The two backslashes in the raw string are a JSON escape for a single one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("")", ""}, {R"(".")", "."}, {R"("..")", ".."}, {R"("a/b")", "a/b"},
        {R"("a\\b")", "a\\b"},
    };
    for (const auto& [literal, value] : cases) {
        SCOPED_TRACE(literal);
        const HttpReply reply = analyze(*s, R"({"file_uuid":)" + literal + "}");
        // A readable face document waits at each of these places, so joining the id into a path
        // would end in a 200 instead of this 404.
        EXPECT_EQ(reply.status, 404u);
        EXPECT_EQ(reply.body, "Face clustered data not found for video: " + value);
    }
    // "a\0b" cut at the NUL would name the directory out/a, which exists: refused as request text.
    const HttpReply nul = analyze(*s, R"({"file_uuid":"a\u0000b"})");
    EXPECT_EQ(nul.status, 400u);
    EXPECT_EQ(nul.body, "Request text must not contain a NUL character (in `file_uuid`)");
    EXPECT_EQ(scalar("SELECT count(*) FROM identities"), "0");
}

TEST_F(IdentityAgentRun, AnalyzeInsertsOneAutoIdentityPerPersonAndAnswersTheResults) {
    write(nested(kFile, ".face_clustered.json"), kFaceDoc);
    write(nested(kFile, ".asrx.json"), kAsrxDoc);
    auto s = server();
    const HttpReply reply =
        analyze(*s, fmt::format(R"({{"file_uuid":"{}","use_llm":true,"model":"gemma4","llm_threshold":0.5}})", kFile));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    // The confidence is expected as the double prints, 0.8999999999999999, without rounding to
    // 0.9. Comparing the whole text also fixes the order of the members and the nulls for
    // face_similarity.
    EXPECT_EQ(reply.body,
              fmt::format(R"({{"success":true,"file_uuid":"{}","identities":[)"
                          R"({{"identity_id":"identity_1","person_ids":["p1"],"speaker_ids":["SPEAKER_A"],)"
                          R"("confidence":0.8999999999999999,"evidence":{{"face_similarity":null,"speaker_overlap":1.0,)"
                          R"("time_overlap":1.0,"frame_ratio":0.01}},"reasoning":"Person has high overlap with speakers: SPEAKER_A"}},)"
                          R"({{"identity_id":"identity_2","person_ids":["p2"],"speaker_ids":[],"confidence":0.5,)"
                          R"("evidence":{{"face_similarity":null,"speaker_overlap":0.0,"time_overlap":0.0,"frame_ratio":0.002}},)"
                          R"("reasoning":"Person has no speaker overlap"}}],)"
                          R"("processing_status":{{"status":"completed","persons_analyzed":2,"identities_created":2,)"
                          R"("merges_suggested":0}}}})",
                          kFile));
    // The metadata keys come back in jsonb order, shorter keys first and equal lengths by bytes,
    // so "source" leads and "speaker_ids" ends. The stored evidence has two members, while the
    // answer carries four.
    EXPECT_EQ(scalar("SELECT string_agg(name || ' ' || identity_type || ' ' || source || ' ' || status || ' ' || "
                     "(uuid IS NOT NULL) || ' ' || metadata::text, ' | ' ORDER BY name) FROM identities"),
              R"(person_p1 people auto pending true {"source": "identity_agent", "evidence": {"frame_ratio": 0.01, )"
              R"("speaker_overlap": 1.0}, "reasoning": "Person has high overlap with speakers: SPEAKER_A", )"
              R"("trace_ids": ["p1"], "confidence": 0.8999999999999999, "speaker_ids": ["SPEAKER_A"]} | )"
              R"(person_p2 people auto pending true {"source": "identity_agent", "evidence": {"frame_ratio": 0.002, )"
              R"("speaker_overlap": 0.0}, "reasoning": "Person has no speaker overlap", "trace_ids": ["p2"], )"
              R"("confidence": 0.5, "speaker_ids": []})");
}

TEST_F(IdentityAgentRun, AnalyzeFailuresAnswerTheirStatusAndText) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        unsigned status;
        std::string body_prefix;
    };
    // In the case that is not UTF-8, 0xC3 opens a two-byte sequence but a quote follows, so the
    // text is refused for its encoding before the parser sees it. The directories make a path that
    // exists but cannot be read, which is a 500, while a missing face file is a 404.
    const Case cases[] = {
        {"no face file", [] {}, 404, std::string("Face clustered data not found for video: ") + kFile},
        {"a directory at the face path", [&] { fs::create_directories(nested(kFile, ".face_clustered.json")); }, 500,
         "Failed to read face data: Is a directory"},
        {"a face file that is not UTF-8", [&] { write(flat(kFile, ".face_clustered.json"), "{\"frames\":\"\xc3\"}"); },
         500, "Failed to read face data: stream did not contain valid UTF-8"},
        {"a face file that is not JSON", [&] { write(flat(kFile, ".face_clustered.json"), "{frames"); }, 500,
         "Failed to parse face data: [json.exception.parse_error"},
        {"a directory at the asrx path",
         [&] {
             // The face file has to be good here, or the request would fail on it and not reach
             // the asrx file.
             write(flat(kFile, ".face_clustered.json"), kFaceDoc);
             fs::create_directories(flat(kFile, ".asrx.json"));
         },
         500, "Failed to read asrx data: Is a directory"},
        {"an asrx file that is not JSON",
         [&] {
             write(flat(kFile, ".face_clustered.json"), kFaceDoc);
             write(nested(kFile, ".asrx.json"), "[1,");
         },
         500, "Failed to parse asrx data: [json.exception.parse_error"},
    };
    auto s = server();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out_);
        fs::create_directories(out_);
        c.arrange();
        const HttpReply reply = analyze(*s, fmt::format(R"({{"file_uuid":"{}"}})", kFile));
        EXPECT_EQ(reply.status, c.status);
        // Just the start is compared, because the rest of a parse error is the JSON library's own
        // wording.
        EXPECT_EQ(reply.body.substr(0, c.body_prefix.size()), c.body_prefix) << reply.body;
    }
    // This also covers the asrx failures, where the face file was good: no identity may be stored
    // before both files have been read.
    EXPECT_EQ(scalar("SELECT count(*) FROM identities"), "0");
}

TEST_F(IdentityAgentRun, AnalyzeWithoutFramesAnswersZeroCountsAndStillBindsSpeakers) {
    // The document is valid JSON but has no "frames", which counts as nobody found and not as an
    // error.
    write(flat(kFile, ".face_clustered.json"), R"({"persons":[]})");
    write(flat(kFile, ".asrx.json"), kAsrxDoc);
    add_trace(1, range(0, 10), 11);
    auto s = server();
    const HttpReply reply = analyze(*s, fmt::format(R"({{"file_uuid":"{}"}})", kFile));
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, fmt::format(R"({{"success":true,"file_uuid":"{}","identities":[],"processing_status":)"
                                      R"({{"status":"completed","persons_analyzed":0,"identities_created":0,)"
                                      R"("merges_suggested":0}}}})",
                                      kFile));
    // The face file yields no person, so this binding has to come from the asrx file and the trace
    // added above.
    EXPECT_EQ(bindings().size(), 1u);
}

TEST_F(IdentityAgentRun, AFailedIdentityInsertIsLoggedAndTheAnswerStaysWhole) {
    write(flat(kFile, ".face_clustered.json"), kFaceDoc);
    // The constraint refuses person_p1 and nothing else. In one shared PostgreSQL transaction that
    // error would also undo person_p2, so finding that row shows the inserts stand apart.
    sql("ALTER TABLE identities ADD CONSTRAINT no_p1 CHECK (name <> 'person_p1')");
    auto s = server();
    LogCapture log;
    const HttpReply reply = analyze(*s, fmt::format(R"({{"file_uuid":"{}"}})", kFile));
    ASSERT_EQ(reply.status, 200u);
    // The count follows the identities in the answer and not the rows stored, so it is 2 while the
    // table holds one.
    EXPECT_EQ(json::parse(reply.body)["processing_status"]["identities_created"], 2);
    EXPECT_EQ(scalar("SELECT string_agg(name, ',') FROM identities"), "person_p2");
    int warned = 0;
    for (const auto& e : log.entries()) {
        // Each match adds one, and an entry must be a warning that names both the person and the
        // constraint. The total of 1 means the failure is reported once, with the database's
        // reason.
        warned += e.level == spdlog::level::warn && e.message.find("person_p1") != std::string::npos &&
                  e.message.find("no_p1") != std::string::npos;
    }
    EXPECT_EQ(warned, 1);
}

TEST_F(IdentityAgentRun, AnalyzeWithoutAKeyIs401AndReadsNothing) {
    // With a good face file in place, a request that got past the key check would answer 200 and
    // store identities, so both checks below would notice it.
    write(flat(kFile, ".face_clustered.json"), kFaceDoc);
    auto s = server(/*real_key_layer=*/true);
    const HttpReply reply = analyze(*s, fmt::format(R"({{"file_uuid":"{}"}})", kFile));
    EXPECT_EQ(reply.status, 401u);
    EXPECT_EQ(scalar("SELECT count(*) FROM identities"), "0");
}

}  // namespace
