/*
 * Turns the cut scenes of one video file into written summaries with the help of a chat model.
 * Scenes and their sentences are read from PostgreSQL, and summarize_one_scene adds label lists,
 * builds a prompt, posts it and parses the answer. That function stores nothing: its result goes
 * to the database through the two store functions, which update rows of the same chunk table the
 * scenes and sentences were read from. A sentence's place in the vector links prompt and answer,
 * so the same unchanged vector has to serve both. Table names are filled into the SQL as text,
 * while values travel as numbered parameters.
 */
#include "agents/five_w1h/agent.hpp"

#include <chrono>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/db/pool.hpp"
#include "core/db/postgres_db.hpp"
#include "core/db/sql.hpp"
#include "core/db/table_name.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/llm.hpp"

namespace quorvane::agents::five_w1h {
namespace {

using core::db::Params;
using core::db::PostgresDb;
namespace row = core::db::row;

// Result columns named after an expression rather than a column.
constexpr const char* kCoalesceColumn = "coalesce";
// PostgreSQL gives this name to an output column whose expression suggests none, such as
// data->>'speaker_id'. Adding an AS alias to one of those queries would break the lookup by this
// name.
constexpr const char* kExpressionColumn = "?column?";

std::vector<std::string> text_column(const pqxx::result& rows, const char* column) {
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(row::text(r, column));
    return out;
}

}  // namespace

// ---- scene context ----

std::vector<CutScene> fetch_cut_scenes(const PostgresDb& store, const std::string& file_uuid) {
    // The rows are read by column name further down, so a renamed or aliased column has to change
    // in both places. Sorting by start_frame returns the scenes in the order they play.
    static constexpr std::string_view kSql =
        "SELECT chunk_id, start_frame, end_frame, fps, start_time, end_time, content, metadata, "
        "summary_text "
        "FROM {} WHERE file_uuid = $1 AND chunk_type = 'cut' ORDER BY start_frame";
    pqxx::result rows =
        core::db::exec(store.pool(), core::db::with_table(kSql, store.table("chunk")), Params().add(file_uuid));
    std::vector<CutScene> scenes;
    scenes.reserve(rows.size());
    for (const auto& r : rows) {
        // The values are matched to the fields of CutScene by position. Swapping two neighbours of
        // the same type, such as start_frame and end_frame, would still compile and silently
        // exchange them. The summary is read as optional because a scene may not have one yet.
        scenes.push_back(CutScene{row::text(r, "chunk_id"), row::int64(r, "start_frame"),
                                  row::int64(r, "end_frame"), row::float64(r, "fps"),
                                  row::float64(r, "start_time"), row::float64(r, "end_time"),
                                  row::json(r, "content"), row::json(r, "metadata"),
                                  row::opt_text(r, "summary_text")});
    }
    return scenes;
}

// The outer frame test only narrows the candidates; the subquery then decides which cut owns the
// sentence. For a sentence on frames 90 to 130 and cuts 0 to 99 and 100 to 200, the overlaps come
// out as 99 - 90 = 9 and 130 - 100 = 30. Both scenes pass the frame test, but only the second one
// gets the sentence. A sentence on 95 to 104 scores 4 with both, and the lower start_frame gives
// it to the first.
std::vector<SentenceChunk> fetch_sentences_in_scene(const PostgresDb& store,
                                                    const std::string& file_uuid,
                                                    const CutScene& scene) {
    // The scene's sentences as rule 3 gives them to scenes: each sentence belongs to the cut it
    // shares most frames with (ends included), the earlier one on a tie, so a sentence spoken
    // over a cut is summarised with exactly one scene. $2, $3 the scene's frames, $4 its id.
    static constexpr std::string_view kSql =
        "SELECT s.chunk_id, COALESCE(s.text_content,''), s.start_time, s.end_time, s.start_frame, "
        "s.end_frame, s.content "
        "FROM {} s WHERE s.file_uuid = $1 AND s.chunk_type = 'sentence' "
        "AND s.start_frame <= $3 AND s.end_frame >= $2 "
        "AND (SELECT c.chunk_id FROM {} c WHERE c.file_uuid = s.file_uuid AND c.chunk_type = 'cut' "
        "AND LEAST(s.end_frame, c.end_frame) >= GREATEST(s.start_frame, c.start_frame) "
        "ORDER BY LEAST(s.end_frame, c.end_frame) - GREATEST(s.start_frame, c.start_frame) DESC, "
        "c.start_frame, c.id LIMIT 1) = $4 "
        "ORDER BY s.start_time";
    // The chunk table is passed twice because the query has two placeholders, one for the
    // sentences and one for the cuts. The add calls follow the order of $1 to $4.
    pqxx::result rows = core::db::exec(
        store.pool(), core::db::with_tables(kSql, {store.table("chunk"), store.table("chunk")}),
        Params().add(file_uuid).add(scene.start_frame).add(scene.end_frame).add(scene.chunk_id));
    std::vector<SentenceChunk> sentences;
    sentences.reserve(rows.size());
    for (const auto& r : rows) {
        // The text is looked up as "coalesce", the name PostgreSQL gives the unaliased expression,
        // and a null text arrives as an empty one. Such sentences stay in the list, so positions
        // in it remain stable for the prompt.
        sentences.push_back(SentenceChunk{
            row::text(r, "chunk_id"), row::text(r, kCoalesceColumn), row::float64(r, "start_time"),
            row::float64(r, "end_time"), row::int64(r, "start_frame"), row::int64(r, "end_frame"),
            row::json(r, "content")});
    }
    return sentences;
}

// Lists the face traces detected within the scene's frames, both ends included, as "trace_7
// (Name)" or plain "trace_7". The left joins keep a trace that has no identity or whose identity
// has no name. DISTINCT works on the pair of trace and name: a trace seen in 200 frames appears
// once, but one bound to two differently named identities appears twice. The trace number is cast
// because identity_value is compared as text.
std::vector<std::string> fetch_trace_info(const PostgresDb& store, const std::string& file_uuid,
                                          const CutScene& scene) {
    static constexpr std::string_view kSql =
        "SELECT DISTINCT fd.trace_id, i.name "
        "FROM {} fd "
        "LEFT JOIN {} ib ON ib.file_uuid = fd.file_uuid AND ib.identity_value = fd.trace_id::text "
        "AND ib.identity_type = 'trace' "
        "LEFT JOIN {} i ON i.id = ib.identity_id "
        "WHERE fd.file_uuid = $1 AND fd.frame_number >= $2 AND fd.frame_number <= $3 "
        "AND fd.trace_id IS NOT NULL "
        "ORDER BY fd.trace_id";
    pqxx::result rows = core::db::exec(
        store.pool(),
        core::db::with_tables(kSql, {store.table("face_detections"), store.table("identity_bindings"),
                                     store.table("identities")}),
        Params().add(file_uuid).add(scene.start_frame).add(scene.end_frame));
    std::vector<std::string> traces;
    traces.reserve(rows.size());
    for (const auto& r : rows) {
        std::int32_t trace_id = row::int32(r, "trace_id");
        std::optional<std::string> name = row::opt_text(r, "name");
        traces.push_back(name ? fmt::format("trace_{} ({})", trace_id, *name)
                              : fmt::format("trace_{}", trace_id));
    }
    return traces;
}

// Works in two steps: first the distinct speaker labels, then one name lookup for each. A label
// without a named identity is returned bare, otherwise as "label (Name)". The frame test accepts
// any overlap, so a speaker talking across a cut is listed for both scenes, whereas a sentence is
// given to just one.
std::vector<std::string> fetch_speakers_for_scene(const PostgresDb& store,
                                                  const std::string& file_uuid,
                                                  const CutScene& scene) {
    static constexpr std::string_view kSpeakersSql =
        "SELECT DISTINCT data->>'speaker_id' "
        "FROM {} WHERE file_uuid = $1 AND processor_type = 'asrx' "
        "AND data->>'speaker_id' IS NOT NULL "
        "AND start_frame <= $3 AND end_frame >= $2 "
        "ORDER BY data->>'speaker_id'";
    static constexpr std::string_view kNameSql =
        "SELECT i.name FROM {} ib JOIN {} i ON i.id = ib.identity_id "
        "WHERE ib.identity_type = 'speaker' AND ib.identity_value = $1 AND i.name IS NOT NULL "
        "LIMIT 1";
    std::vector<std::string> speakers = text_column(
        core::db::exec(store.pool(), core::db::with_table(kSpeakersSql, store.table("pre_chunks")),
                       Params().add(file_uuid).add(scene.start_frame).add(scene.end_frame)),
        kExpressionColumn);
    if (speakers.empty()) return speakers;

    // Built once before the loop, since only the speaker value bound to $1 changes between
    // lookups.
    const std::string name_sql =
        core::db::with_tables(kNameSql, {store.table("identity_bindings"), store.table("identities")});
    std::vector<std::string> entries;
    entries.reserve(speakers.size());
    for (const std::string& speaker : speakers) {
        pqxx::result rows = core::db::exec(store.pool(), name_sql, Params().add(speaker));
        entries.push_back(rows.empty()
                              ? speaker
                              : fmt::format("{} ({})", speaker, row::text(rows[0], "name")));
    }
    return entries;
}

// The CASE is needed because jsonb_array_elements raises an error on anything but an array. When
// "objects" is absent, jsonb_typeof gives null, the comparison is not true, and the ELSE branch
// supplies an empty array. The test on class_name drops detections without a text there, which
// also keeps nulls out of the result. A class seen in many frames is returned once.
std::vector<std::string> fetch_yolo_objects_for_scene(const PostgresDb& store,
                                                      const std::string& file_uuid,
                                                      const CutScene& scene) {
    // The processor pool stores one row per detected frame: the frame number in start_frame
    // (and coordinate_index, end_frame), the detections under data->'objects', each with its
    // class_name. A row whose "objects" is not an array must not fail the whole list.
    static constexpr std::string_view kSql =
        "SELECT DISTINCT o->>'class_name' "
        "FROM {} p, jsonb_array_elements(CASE WHEN jsonb_typeof(p.data->'objects') = 'array' "
        "THEN p.data->'objects' ELSE '[]'::jsonb END) AS o "
        "WHERE p.file_uuid = $1 AND p.processor_type = 'yolo' "
        "AND p.start_frame >= $2 AND p.start_frame <= $3 "
        "AND jsonb_typeof(o->'class_name') = 'string' "
        "ORDER BY o->>'class_name'";
    return text_column(
        core::db::exec(store.pool(), core::db::with_table(kSql, store.table("pre_chunks")),
                       Params().add(file_uuid).add(scene.start_frame).add(scene.end_frame)),
        kExpressionColumn);
}

// Uses inner joins where fetch_trace_info uses left joins, so a face bound to no identity drops
// out here and shows up only among the traces. DISTINCT on the name alone means that a person
// whose face was split into several traces is named once.
std::vector<std::string> fetch_identity_names_for_scene(const PostgresDb& store,
                                                        const std::string& file_uuid,
                                                        const CutScene& scene) {
    static constexpr std::string_view kSql =
        "SELECT DISTINCT i.name "
        "FROM {} fd "
        "JOIN {} ib ON ib.file_uuid = fd.file_uuid AND ib.identity_value = fd.trace_id::text "
        "AND ib.identity_type = 'trace' "
        "JOIN {} i ON i.id = ib.identity_id "
        "WHERE fd.file_uuid = $1 AND fd.frame_number >= $2 AND fd.frame_number <= $3 "
        "AND fd.trace_id IS NOT NULL "
        "ORDER BY i.name";
    pqxx::result rows = core::db::exec(
        store.pool(),
        core::db::with_tables(kSql, {store.table("face_detections"), store.table("identity_bindings"),
                                     store.table("identities")}),
        Params().add(file_uuid).add(scene.start_frame).add(scene.end_frame));
    // An identity without a name has nothing to tell the model; it must not cost the others.
    std::vector<std::string> names;
    names.reserve(rows.size());
    for (const auto& r : rows) {
        if (auto name = row::opt_text(r, "name")) names.push_back(std::move(*name));
    }
    return names;
}

// ---- the exchange with the chat model ----

namespace {

// A complete endpoint including its path, because ask_chat_model hands the URL on unchanged. A
// value set through the environment has to be complete in the same way.
constexpr const char* kDefaultUrl = "http://127.0.0.1:8081/v1/chat/completions";
constexpr const char* kDefaultModel = "gemma-4-31B-it-Q5_K_M.gguf";
constexpr const char* kSystemMessage =
    "You output JSON only. Be specific. Quote actual dialogue. Avoid template phrases.";
// A low temperature favours the likeliest tokens, so repeated runs on the same scene vary less.
constexpr double kTemperature = 0.1;
// Caps the length of the answer. JSON cut off at this limit no longer parses, and parse_answer
// then yields neither a summary nor children.
constexpr int kMaxTokens = 4096;
constexpr std::chrono::seconds kTimeout{180};

// A time in whole seconds, rounded as printf rounds ("%.0f": 30.49 -> "30", 61.7 -> "62").
std::string whole_seconds(double seconds) {
    // The largest double printed with "%.0f" has 309 digits, so with a sign and the terminator it
    // still fits in this buffer.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.0f", seconds);
    return buf;
}

// An empty list gives an empty text, so the prompt keeps its heading, such as "Actors: ", with
// nothing after it.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += items[i];
    }
    return out;
}

// Carries the label lists from scene_labels to scene_prompt. The entries are already in the form
// the model reads, and an empty list can mean either that nothing was found or that its query
// failed.
struct SceneLabels {
    std::vector<std::string> identity_names;
    std::vector<std::string> object_labels;
    std::vector<std::string> face_traces;
    std::vector<std::string> speakers;
};

// A label list whose query fails is described to the model as empty.
template <typename Query>
std::vector<std::string> labels_or_empty(Query&& query) {
    // Labels only enrich the prompt, so a database error costs this one list and the scene is
    // still summarised. Anything not derived from std::exception passes through.
    try {
        return query();
    } catch (const std::exception&) {
        return {};
    }
}

std::string scene_prompt(const CutScene& scene, const std::vector<SentenceChunk>& sentences,
                         const SceneLabels& labels, const std::string& previous_context) {
    // Positions count blank sentences too, so the model's "index" points back into the list.
    std::string dialogue;
    // The number shown is the vector position plus one, and a blank sentence leaves a gap rather
    // than shifting the rest. With three sentences of which the second is blank, the model sees
    // [1] and [3]; its index 3 leads parse_answer back to sentences[2].
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        std::string text = core::llm::trim_white_space(sentences[i].text);
        if (!text.empty()) dialogue += "[" + std::to_string(i + 1) + "] " + text + "\n";
    }
    std::string story;
    // Without earlier context the heading is left out too, so the model is not shown an empty
    // story section.
    if (!previous_context.empty()) {
        story = "\nStory so far (previous scenes):\n" + previous_context + "\n";
    }

    // Concatenated rather than formatted: the template's JSON braces are literal.
    std::string p;
    p += "Analyze this movie scene and produce a structured summary. Be specific \u2014 quote "
         "actual dialogue. Avoid template phrases like \"within the established dramatic "
         "setting.\"\n";
    p += "\n";
    p += "Scene time: " + whole_seconds(scene.start_time) + "s\u2013" +
         whole_seconds(scene.end_time) + "s\n";
    p += "\n";
    p += "Dialogue:\n";
    p += dialogue + "Actors: " + joined(labels.identity_names) + "\n";
    p += "Objects: " + joined(labels.object_labels) + "\n";
    p += "Face traces: " + joined(labels.face_traces) + "\n";
    p += "Speakers: " + joined(labels.speakers) + "\n";
    p += story + "\n";
    // The key names in this template are a contract with parse_answer, which looks them up by
    // exact spelling. Renaming one only here would not raise an error: the value would simply be
    // missing from the result. The sample index of 1 shows the model that counting starts at one,
    // as in the dialogue list.
    p += "Output EXACTLY this JSON format:\n";
    p += "{\n";
    p += "  \"scene_summary\": \"5 flowing sentences: who+what+where+when+why+how. Quote actual "
         "lines.\",\n";
    p += "  \"5w1h\": {\n";
    p += "    \"who\": \"1 sentence with actor/character name\",\n";
    p += "    \"what\": \"1 sentence describing the action, quote the line\",\n";
    p += "    \"where\": \"1 sentence about setting\",\n";
    p += "    \"when\": \"1 sentence about timing in story\",\n";
    p += "    \"why\": \"1 sentence explaining why this moment matters\",\n";
    p += "    \"how\": \"1 sentence about delivery, emotion, tone\"\n";
    p += "  },\n";
    p += "  \"sentences\": [\n";
    p += "    {\n";
    p += "      \"index\": 1,\n";
    p += "      \"who\": \"1 sentence\",\n";
    p += "      \"what\": \"1 sentence referencing the actual line\",\n";
    p += "      \"where\": \"1 sentence\",\n";
    p += "      \"when\": \"1 sentence\",\n";
    p += "      \"why\": \"1 sentence why this is said\",\n";
    p += "      \"how\": \"1 sentence describing delivery\",\n";
    p += "      \"enhanced\": \"1 sentence with actual dialogue, self-contained for search\"\n";
    p += "    }\n";
    p += "  ]\n";
    p += "}\n";
    p += "\n";
    p += "Rules:\n";
    p += "- scene_summary: 5 sentences, natural paragraph. Use quotes. No template phrases.\n";
    p += "- Each 5w1h field: exactly 1 sentence. Specific details. Character names. Quotes.\n";
    p += "- Each sentence.enhanced: self-contained for search, include actual spoken words.\n";
    p += "- Return ONLY valid JSON. No markdown.\n";
    p += "- A short scene with 1-2 lines should have a short summary.";
    return p;
}

std::string request_body(const std::string& model, const std::string& prompt) {
    nlohmann::ordered_json body;
    body["model"] = model;
    body["messages"] = nlohmann::ordered_json::array(
        {nlohmann::ordered_json{{"role", "system"}, {"content", kSystemMessage}},
         nlohmann::ordered_json{{"role", "user"}, {"content", prompt}}});
    body["temperature"] = kTemperature;
    body["max_tokens"] = kMaxTokens;
    // The reply must arrive as one JSON document, because ask_chat_model parses the whole body in
    // a single step. A streamed reply would come as a series of events and fail there.
    body["stream"] = false;
    // With its default settings dump throws on text that is not valid UTF-8, so such a sentence,
    // label or context ends the call before anything is sent.
    return body.dump();
}

// choices[0].message.content when every step is there and the content is a text, else "{}".
std::string answer_content(const nlohmann::ordered_json& body) {
    // The type is checked before every step down, so an unexpected shape does not throw. The "{}"
    // fallback is valid JSON without members, which parse_answer turns into an empty result. A
    // JSON error reply that has no "choices" ends up here as well.
    if (!body.is_object()) return "{}";
    auto choices = body.find("choices");
    if (choices == body.end() || !choices->is_array() || choices->empty()) return "{}";
    const auto& first = choices->front();
    if (!first.is_object()) return "{}";
    auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return "{}";
    auto content = message->find("content");
    if (content == message->end() || !content->is_string()) return "{}";
    return content->get<std::string>();
}

// A code fence: three backticks, the opening one maybe followed by a language ("```json").
constexpr std::string_view kFence = "```";

// Braces, brackets and quotes are not among these characters, so stripping the language stops
// where a JSON object begins, even in "```json{" with no line break between.
bool language_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '+' || c == '.';
}

// The model's text without the code fences around it: white space, every opening fence with its
// language, every closing fence, each followed or preceded by whatever white space is there
// (a line feed after the closing fence, blank lines, indentation), so a fenced answer reads as
// the JSON inside it. An answer that is only a fence leaves the empty text.
std::string cleaned(const std::string& content) {
    std::string text = core::llm::trim_white_space(content);
    // One fence is removed per pass. "```json", a line feed, {"a":1}, a line feed and "```" first
    // lose the opening fence with its language, then the closing one, and the third pass returns
    // {"a":1}. Each removal takes at least three characters, so the loop ends. The view is made
    // anew in every pass because assigning to text invalidates the old one.
    for (;;) {
        std::string_view s = text;
        if (s.starts_with(kFence)) {
            s.remove_prefix(kFence.size());
            while (!s.empty() && language_character(s.front())) s.remove_prefix(1);
        } else if (s.ends_with(kFence)) {
            s.remove_suffix(kFence.size());
        } else {
            return text;
        }
        text = core::llm::trim_white_space(s);
    }
}

// The pointer refers into the given object and is valid only while that object lives unchanged.
// Null means that the key is missing or the value is not an object; a member holding JSON null
// still gives a pointer.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A missing member and one of another type, such as a number or null, both read as the empty text,
// so callers need no separate check.
std::string text_member(const nlohmann::ordered_json& object, const char* key) {
    const auto* v = member(object, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Reads the model's answer leniently: a part that is missing or of the wrong type is left empty or
// skipped instead of failing the scene. Child summaries are tied to chunk ids through the position
// in `sentences`, which must therefore be the list the prompt was built from.
SceneSummaryResult parse_answer(const std::string& content,
                                const std::vector<SentenceChunk>& sentences) {
    // Exceptions are switched off because the model may return anything. Fences are stripped only
    // at the two ends, so prose before the JSON makes the parse fail, and the answer then counts
    // as null with no members.
    nlohmann::ordered_json parsed =
        nlohmann::ordered_json::parse(cleaned(content), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) parsed = nullptr;

    SceneSummaryResult result;
    result.scene_summary = text_member(parsed, "scene_summary");
    // Copied as it comes, whatever its type; unlike the children's fields, its keys are neither
    // checked nor filled in.
    if (const auto* five_w1h = member(parsed, "5w1h")) result.five_w1h = *five_w1h;

    const auto* items = member(parsed, "sentences");
    if (items && items->is_array()) {
        for (const auto& item : *items) {
            std::uint64_t index = 0;
            if (const auto* i = member(item, "index"); i && i->is_number_unsigned()) {
                index = i->get<std::uint64_t>();
            }
            // Converts the model's count from one into a vector position: 3 gives 2, while 0 and 1
            // both give 0. The test for 0 keeps the unsigned subtraction from wrapping round to a
            // huge number.
            std::uint64_t position = index == 0 ? 0 : index - 1;
            const auto* enhanced = member(item, "enhanced");
            if (!enhanced || !enhanced->is_string()) continue;
            // With four sentences, an index of 5 gives position 4 and the item is dropped, so the
            // access to sentences below stays in range. Two items with the same index are both
            // kept, in the model's order.
            if (position >= sentences.size()) continue;
            nlohmann::ordered_json five_w1h;
            // The stored object has these six keys in this order whatever the model sent: absent
            // ones become empty texts and extra ones are left behind.
            for (const char* key : {"who", "what", "where", "when", "why", "how"}) {
                five_w1h[key] = text_member(item, key);
            }
            result.children.push_back(ChildSummary{sentences[position].chunk_id,
                                                   enhanced->get<std::string>(),
                                                   std::move(five_w1h)});
        }
    }

    // Used when the answer has a summary but no usable sentence item. Each sentence that is not
    // blank then keeps its own words and gains the scene as context: "Run." with the summary "They
    // flee." becomes "Run. Scene: They flee.", with a null 5w1h. A single usable item is enough to
    // skip this, and sentences without an item then get no child.
    if (result.children.empty() && !result.scene_summary.empty()) {
        for (const auto& sentence : sentences) {
            std::string text = core::llm::trim_white_space(sentence.text);
            if (text.empty()) continue;
            result.children.push_back(ChildSummary{
                sentence.chunk_id, text + " Scene: " + result.scene_summary, nullptr});
        }
    }
    return result;
}

// The scene's four label lists, in the order they are asked for.
SceneLabels scene_labels(const PostgresDb& store, const std::string& file_uuid, const CutScene& scene) {
    SceneLabels labels;
    labels.identity_names =
        labels_or_empty([&] { return fetch_identity_names_for_scene(store, file_uuid, scene); });
    labels.object_labels =
        labels_or_empty([&] { return fetch_yolo_objects_for_scene(store, file_uuid, scene); });
    labels.face_traces =
        labels_or_empty([&] { return fetch_trace_info(store, file_uuid, scene); });
    labels.speakers =
        labels_or_empty([&] { return fetch_speakers_for_scene(store, file_uuid, scene); });
    return labels;
}

// Posts the chat request `body` to `url` with a client of its own and reads the answer body
// as JSON, whatever the status.
nlohmann::ordered_json ask_chat_model(const std::string& url, const std::string& body) {
    core::http::Client::Options options;
    options.total_timeout = kTimeout;
    core::http::Client client(options);
    core::http::Response response = client.post_json(url, body);
    response.require_body();
    // A reply body that is not JSON is an error for the caller here, whereas malformed JSON inside
    // the model's own text is accepted by parse_answer as an empty answer.
    return with_context("error decoding response body",
                        [&] { return nlohmann::ordered_json::parse(response.body); });
}

}  // namespace

// Nothing is cached here; summarize_one_scene asks for the setting again for each scene that has
// sentences.
std::string llm_base_url() {
    return core::config::parse::text(core::config::read_env("QUORVANE_LLM_SUMMARY_URL"),
                                     kDefaultUrl);
}

// Set separately from the endpoint, so overriding only the URL still sends the default model name
// in the request.
std::string llm_model() {
    return core::config::parse::text(core::config::read_env("QUORVANE_LLM_SUMMARY_MODEL"),
                                     kDefaultModel);
}

// A scene without sentences returns an empty result before any query or request is made. Otherwise
// failed label queries are tolerated, but errors while building the request, posting it or
// decoding the reply reach the caller.
SceneSummaryResult summarize_one_scene(const PostgresDb& store, const std::string& file_uuid,
                                       const CutScene& scene,
                                       const std::vector<SentenceChunk>& sentences,
                                       const std::string& previous_context) {
    if (sentences.empty()) return SceneSummaryResult{};
    const SceneLabels labels = scene_labels(store, file_uuid, scene);
    const std::string url = llm_base_url();
    const std::string body =
        request_body(llm_model(), scene_prompt(scene, sentences, labels, previous_context));
    return parse_answer(answer_content(ask_chat_model(url, body)), sentences);
}

// ---- storage ----

void store_parent_summary(const PostgresDb& store, const std::string& scene_chunk_id,
                          const std::string& file_uuid, const std::string& summary,
                          const nlohmann::ordered_json& five_w1h,
                          const std::vector<SentenceChunk>& sentences) {
    // The jsonb || operator merges at the top level only: the keys of the patch replace those of
    // the same name as a whole, so an older "5w1h" object is not blended with the new one, and
    // other metadata keys stay. The summary is written as given, even when empty, so a caller
    // wanting to keep an earlier text must decide that before calling.
    static constexpr std::string_view kSql =
        "UPDATE {} SET summary_text = $1, metadata = metadata || $2::jsonb "
        "WHERE chunk_id = $3 AND file_uuid = $4";
    nlohmann::ordered_json ids = nlohmann::ordered_json::array();
    for (const auto& s : sentences) ids.push_back(s.chunk_id);
    nlohmann::ordered_json patch;
    patch["5w1h"] = five_w1h;
    patch["sentence_ids"] = std::move(ids);
    // Equals the length of sentence_ids and includes blank sentences, which were not shown to the
    // model.
    patch["sentence_count"] = sentences.size();
    core::db::exec(store.pool(), core::db::with_table(kSql, store.table("chunk")),
                   Params().add(summary).add(patch.dump()).add(scene_chunk_id).add(file_uuid));
}

// Replaces the searchable text of each sentence and clears its embedding, which was computed for
// the old wording. fetch_sentences_in_scene reads the same text_content column, so sentences
// fetched after this call carry the rewritten text. When two items name the same chunk, the later
// one that is long enough wins.
void store_child_summaries(const PostgresDb& store, const std::string& file_uuid,
                           const std::vector<ChildSummary>& items) {
    static constexpr std::string_view kSql =
        "UPDATE {} SET text_content = $1, content = content || $2::jsonb, embedding = NULL "
        "WHERE chunk_id = $3 AND file_uuid = $4";
    // Shorter rewrites are noise rather than sentences.
    constexpr std::size_t kMinBytes = 10;
    const std::string sql = core::db::with_table(kSql, store.table("chunk"));
    for (const auto& item : items) {
        // The length is measured after trimming and in bytes, not characters: "Yes, sir." has 9
        // and is skipped, while four Chinese characters of three bytes each in UTF-8 make 12 and
        // pass. A skipped item leaves its row untouched, embedding included.
        std::string text = core::llm::trim_white_space(item.enhanced);
        if (text.size() < kMinBytes) continue;
        nlohmann::ordered_json patch;
        // For children made by the fallback in parse_answer this value is null, and the merge then
        // sets the key to null instead of leaving an older object in place.
        patch["5w1h"] = item.five_w1h;
        // Items are sent one by one, and an exception from one of them ends the loop before the
        // later ones are tried.
        core::db::exec(store.pool(), sql,
                       Params().add(text).add(patch.dump()).add(item.chunk_id).add(file_uuid));
    }
}

}  // namespace quorvane::agents::five_w1h
