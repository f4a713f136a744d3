-- Every table Quorvane reads and writes. In production the tables are created outside the
-- system; tests and the local set-up create them from this file.
--
-- Apply with the search path set to the target schema, then public:
--     SET search_path TO <schema>, public;
-- No name below carries a schema, so every table lands in <schema>; the vector type lives in
-- public (pgvector where installed, else our own extension from db/vector). The file can be
-- applied again over itself.
--
-- Generated ids are serial (32-bit): the store reads every id as a 32-bit integer. There are no
-- foreign keys: deleting a video keeps its frames and jobs, and identities are deleted while
-- their bindings stay. Every JSON column is jsonb.

CREATE EXTENSION IF NOT EXISTS vector WITH SCHEMA public;

-- Videos and what hangs off them ----------------------------------------------------------

-- One row per registered video file, keyed by its birth UUID.
CREATE TABLE IF NOT EXISTS videos (
    id                 serial PRIMARY KEY,
    file_uuid          text NOT NULL UNIQUE,        -- conflict target of both registrations
    file_path          text NOT NULL,
    file_name          text NOT NULL,
    file_type          text,
    duration           double precision NOT NULL,
    width              integer,
    height             integer,
    fps                double precision,
    total_frames       bigint,
    probe_json         jsonb,
    status             text NOT NULL DEFAULT 'pending',
    processing_status  jsonb,                       -- progress document, edited with jsonb_set
    birth_registration jsonb,
    user_id            bigint,
    job_id             integer,
    parent_uuid        text,
    -- Storage flags; NULL reads as false.
    fs_video           boolean DEFAULT false,
    fs_json            boolean DEFAULT false,
    psql_chunk         boolean DEFAULT false,
    pobject_chunk      boolean DEFAULT false,
    mobject_chunk      boolean DEFAULT false,
    pvector_chunk      boolean DEFAULT false,
    qvector_chunk      boolean DEFAULT false,
    -- Cut summary and audio tracks, written by the API's registration after its upsert.
    cut_done           boolean DEFAULT false,
    scene_done         boolean DEFAULT false,
    audio_tracks       jsonb,                       -- array of audio track objects
    cut_count          integer DEFAULT 0,
    cut_max_duration   double precision DEFAULT 0,
    -- With time zone: registration reads the instant back to rebuild the same UUID text.
    registration_time  timestamptz,
    created_at         timestamptz NOT NULL DEFAULT now(),
    updated_at         timestamp DEFAULT now()
);

-- Per-frame results of the visual modules and the path of a saved frame image.
CREATE TABLE IF NOT EXISTS frames (
    id           serial PRIMARY KEY,
    file_id      integer NOT NULL,                  -- videos.id
    frame_number bigint NOT NULL,
    timestamp    double precision NOT NULL,         -- seconds from the start of the video
    fps          double precision NOT NULL,
    yolo_objects jsonb,
    ocr_results  jsonb,
    face_results jsonb,
    pose_results jsonb,
    frame_path   text,
    created_at   timestamptz NOT NULL DEFAULT now(),
    UNIQUE (file_id, frame_number)                  -- upsert target of the frame store
);

-- Chunks: sentence, cut (scene), time-based, trace, story and visual segments of a video.
CREATE TABLE IF NOT EXISTS chunk (
    id              serial PRIMARY KEY,
    file_id         integer,                        -- videos.id; NULL on scene rows
    file_uuid       text NOT NULL,
    chunk_id        text NOT NULL,                  -- unique within one video only
    chunk_type      text NOT NULL,                  -- 'sentence', 'cut', 'time', 'trace', ...
    start_time      double precision,
    end_time        double precision,
    fps             double precision,
    start_frame     bigint,
    end_frame       bigint,
    frame_count     integer,
    text_content    text,
    content         jsonb NOT NULL,                 -- {"rule","data"}; scene rows unwrapped
    metadata        jsonb,
    vector_id       text,
    pre_chunk_ids   integer[],
    parent_chunk_id text,
    child_chunk_ids text[],
    visual_stats    jsonb,
    summary_text    text,
    embedding       vector(768),                    -- the main collection's dimension
    created_at      timestamptz DEFAULT now(),
    updated_at      timestamp,
    UNIQUE (file_uuid, chunk_id)                    -- upsert target of every chunk writer
);
-- A sentence's vector (3 KB) stays in its row: the scene search reads every sentence vector of
-- the video, and one moved to the TOAST table costs an index probe and two page reads each.
-- Rows are toasted only past a page, largest values first. Holds for pgvector too; rows
-- written before this keep their TOAST values until rewritten (VACUUM FULL chunk).
ALTER TABLE chunk SET (toast_tuple_target = 8160);
-- The scene search's scenes of one video, found without reading the video's sentence rows,
-- which with their vectors inline are most of the table.
CREATE INDEX IF NOT EXISTS chunk_file_uuid_chunk_type_idx ON chunk (file_uuid, chunk_type);

-- Text embeddings of sentence chunks as JSON arrays, one row per chunk and video.
CREATE TABLE IF NOT EXISTS chunk_vectors (
    id         serial PRIMARY KEY,
    chunk_id   text NOT NULL,
    uuid       text NOT NULL,                       -- the video's file_uuid
    chunk_type text,
    embedding  jsonb,                               -- JSON array of numbers
    created_at timestamptz DEFAULT now(),
    UNIQUE (chunk_id, uuid)
);

-- Raw per-segment and per-frame module results. Two row shapes share the table: batch rows
-- (file_uuid, processor_type, coordinate_*, data) and workbench rows (file_id, source_type,
-- raw_json, ...); each leaves the other's columns NULL. Batch rows have no file_id, so they
-- never meet the unique key.
CREATE TABLE IF NOT EXISTS pre_chunks (
    id               serial PRIMARY KEY,
    file_uuid        text,                          -- text, compared with text
    processor_type   text,
    coordinate_type  text,                          -- 'time' or 'frame'
    coordinate_index bigint,
    data             jsonb,
    file_id          bigint,
    source_type      text,
    source_file      text,
    chunk_type       text,
    fps              double precision,
    raw_json         jsonb,
    text_content     text,
    processed        boolean DEFAULT false,
    chunk_id         text,
    start_frame      bigint,
    end_frame        bigint,
    start_time       double precision,              -- seconds; a frame rate of 0 counts as 30
    end_time         double precision,
    frame_number     integer,
    created_at       timestamptz DEFAULT now(),
    UNIQUE (file_id, source_type, start_frame, end_frame)
);

-- Child segments of scene chunks (parent_id = chunk.id); filled outside the system.
CREATE TABLE IF NOT EXISTS child_chunks (
    id          serial PRIMARY KEY,
    parent_id   integer NOT NULL,
    start_frame bigint NOT NULL,
    end_frame   bigint NOT NULL,
    fps         double precision NOT NULL,
    start_time  double precision NOT NULL,
    end_time    double precision NOT NULL,
    raw_text    text NOT NULL,
    speaker_ids text[] NOT NULL
);

-- Scene cuts by frame range, read by the trace overlay; filled outside the system.
CREATE TABLE IF NOT EXISTS cut (
    file_uuid    text NOT NULL,
    scene_number integer NOT NULL,
    start_frame  integer NOT NULL,
    end_frame    integer NOT NULL
);

-- Jobs ------------------------------------------------------------------------------------

-- The processing queue: one row per job of one video. No unique key: two triggers for one
-- video each create a job.
CREATE TABLE IF NOT EXISTS monitor_jobs (
    id                   serial PRIMARY KEY,
    uuid                 text NOT NULL,             -- the video's file_uuid
    video_path           text,
    video_id             bigint,                    -- videos.id
    status               text NOT NULL DEFAULT 'pending',
    current_processor    text,
    progress_total       integer NOT NULL DEFAULT 0,
    progress_current     integer NOT NULL DEFAULT 0,
    error_count          integer NOT NULL DEFAULT 0,
    last_error           text,
    processors           text[],                    -- NULL or empty: the default order
    completed_processors text[],
    failed_processors    text[],
    started_at           timestamp,
    updated_at           timestamp,
    created_at           timestamp NOT NULL DEFAULT now()
);

-- One processor run within one job.
CREATE TABLE IF NOT EXISTS processor_results (
    id                serial PRIMARY KEY,
    job_id            integer NOT NULL,             -- monitor_jobs.id
    processor         text NOT NULL,
    file_uuid         text NOT NULL,
    status            text NOT NULL DEFAULT 'pending',
    output_path       text,
    started_at        timestamptz,
    completed_at      timestamptz,
    error_message     text,
    result            jsonb,
    progress_total    integer,
    progress_current  integer,
    last_checkpoint   jsonb,
    created_at        timestamptz NOT NULL DEFAULT now(),
    updated_at        timestamptz,
    duration_secs     double precision,
    chunks_produced   integer NOT NULL DEFAULT 0,
    frames_processed  integer NOT NULL DEFAULT 0,
    output_size_bytes bigint NOT NULL DEFAULT 0,
    UNIQUE (job_id, processor)                      -- one row per job and kind
);

-- Keys and integration tokens --------------------------------------------------------------

-- Our own API keys; only the SHA-256 hash of a key is stored.
CREATE TABLE IF NOT EXISTS api_keys (
    id                serial PRIMARY KEY,
    key_id            text NOT NULL UNIQUE,
    key_hash          text NOT NULL UNIQUE,         -- 64 lower-case hex digits
    key_prefix        text NOT NULL,
    name              text NOT NULL,
    key_type          text NOT NULL,
    user_id           bigint,
    service_name      text,
    permissions       jsonb NOT NULL DEFAULT '["read","write"]',
    expires_at        timestamptz,
    last_used_at      timestamptz,
    last_used_ip      text,
    usage_count       bigint NOT NULL DEFAULT 0,
    status            text NOT NULL DEFAULT 'active',
    rotation_required boolean NOT NULL DEFAULT false,
    rotation_reason   text,
    grace_period_end  timestamptz,
    created_at        timestamptz NOT NULL DEFAULT now(),
    updated_at        timestamptz NOT NULL DEFAULT now()
);

-- Anomalies seen on API keys; only counted here, written outside the system.
CREATE TABLE IF NOT EXISTS api_key_anomalies (
    id         serial PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now()
);

-- Local records of n8n API keys (last eight characters only). Labels may repeat.
CREATE TABLE IF NOT EXISTS n8n_api_keys (
    id                  serial PRIMARY KEY,
    n8n_key_id          text NOT NULL,
    label               text NOT NULL,
    api_key_last_eight  text NOT NULL,
    quorvane_api_key_id text,                       -- api_keys.key_id
    expires_at          timestamptz,
    last_verified       timestamptz,
    created_at          timestamptz NOT NULL DEFAULT now()
);

-- Local records of Gitea tokens (last eight characters only). (gitea_user, token_name) may
-- repeat.
CREATE TABLE IF NOT EXISTS gitea_tokens (
    id               serial PRIMARY KEY,
    gitea_token_id   bigint NOT NULL,
    gitea_user       text NOT NULL,
    token_name       text NOT NULL,
    token_last_eight text NOT NULL,
    scopes           jsonb NOT NULL,                -- JSON array of scope texts
    api_key_id       text,                          -- api_keys.key_id
    last_verified    timestamptz,
    created_at       timestamptz NOT NULL DEFAULT now()
);

-- Compute resources ------------------------------------------------------------------------

-- Machines and services that announce themselves, with their last heartbeat.
CREATE TABLE IF NOT EXISTS resources (
    resource_id    text PRIMARY KEY,                -- registration upsert target
    resource_type  text NOT NULL,
    category       text NOT NULL,
    capabilities   jsonb,
    config         jsonb,
    metadata       jsonb,
    status         text NOT NULL,
    last_heartbeat timestamptz,
    created_at     timestamptz DEFAULT now()
);

-- Identities ---------------------------------------------------------------------------------

-- One row per person.
CREATE TABLE IF NOT EXISTS identities (
    id                 serial PRIMARY KEY,
    uuid               uuid NOT NULL DEFAULT gen_random_uuid(),
    name               text,
    identity_type      text,
    source             text,                        -- 'auto', 'tmdb', ...
    status             text,
    metadata           jsonb DEFAULT '{}',
    reference_data     jsonb NOT NULL DEFAULT '{}', -- agent rows are written without it
    face_embedding     vector,                      -- no fixed dimension; read as real[]
    voice_embedding    vector,
    identity_embedding vector,
    tmdb_id            integer,
    tmdb_profile       text,
    created_at         timestamp DEFAULT now()
);

-- The video and the person (face trace) an identity of the identity agent stands for; NULL on
-- rows of every other source. The agent upserts on this key, so each video and person keep one
-- row however often the agent runs, while the same person id in another video is another row.
-- Added apart from the table so that applying this file again gives an older table the key.
ALTER TABLE identities ADD COLUMN IF NOT EXISTS source_file_uuid text;
ALTER TABLE identities ADD COLUMN IF NOT EXISTS source_person_id text;
CREATE UNIQUE INDEX IF NOT EXISTS identities_source_file_uuid_source_person_id_key
    ON identities (source_file_uuid, source_person_id);

-- One row per detected face, written by the face analysis scripts; the system changes only
-- identity_id and identity_confidence.
CREATE TABLE IF NOT EXISTS face_detections (
    id                  serial PRIMARY KEY,
    face_id             text,
    file_uuid           text NOT NULL,
    frame_number        integer NOT NULL,
    timestamp_secs      double precision,
    confidence          real NOT NULL,
    x                   integer,
    y                   integer,
    width               integer,
    height              integer,
    trace_id            integer,
    embedding           real[],
    identity_id         integer,                    -- identities.id; NULL when unassigned
    identity_confidence real
);

-- Links from an identity to a speaker id or a face trace id (as text).
CREATE TABLE IF NOT EXISTS identity_bindings (
    id             serial PRIMARY KEY,
    identity_id    integer NOT NULL,
    identity_type  text NOT NULL,                   -- 'speaker' or 'trace'
    identity_value text NOT NULL,
    confidence     double precision,
    metadata       jsonb
);

-- Trace ids count within one video, so a 'trace' row names its video: one row per identity,
-- video and trace, kept in step with the identities its faces carry (core/db/trace_bindings).
-- Every other kind keeps one row per identity and value, the speaker-binding upsert target.
-- Added apart from the table, and the older table-wide key replaced, so that applying this file
-- again brings an older table along.
ALTER TABLE identity_bindings ADD COLUMN IF NOT EXISTS file_uuid text;
ALTER TABLE identity_bindings
    DROP CONSTRAINT IF EXISTS identity_bindings_identity_id_identity_type_identity_value_key;
CREATE UNIQUE INDEX IF NOT EXISTS identity_bindings_value_key
    ON identity_bindings (identity_id, identity_type, identity_value) WHERE identity_type <> 'trace';
CREATE UNIQUE INDEX IF NOT EXISTS identity_bindings_trace_key
    ON identity_bindings (identity_id, file_uuid, identity_value) WHERE identity_type = 'trace';
CREATE INDEX IF NOT EXISTS identity_bindings_trace_idx
    ON identity_bindings (file_uuid, identity_value) WHERE identity_type = 'trace';
-- The trace rows of faces that carried an identity before anything wrote them.
INSERT INTO identity_bindings (identity_id, identity_type, identity_value, file_uuid)
    SELECT DISTINCT identity_id, 'trace', trace_id::text, file_uuid FROM face_detections
    WHERE identity_id IS NOT NULL AND trace_id IS NOT NULL
    ON CONFLICT DO NOTHING;

-- Known persons and their appearances; filled outside the system.
CREATE TABLE IF NOT EXISTS person_identities (
    person_id             text NOT NULL,
    name                  text,
    speaker_id            text,
    appearance_count      integer NOT NULL,
    first_appearance_time double precision,
    last_appearance_time  double precision
);

-- Lookup indexes for the hot paths; no statement depends on them.
CREATE INDEX IF NOT EXISTS pre_chunks_file_uuid_processor_type_idx
    ON pre_chunks (file_uuid, processor_type);
CREATE INDEX IF NOT EXISTS chunk_vectors_uuid_idx ON chunk_vectors (uuid);
CREATE INDEX IF NOT EXISTS monitor_jobs_status_created_at_idx ON monitor_jobs (status, created_at);
CREATE INDEX IF NOT EXISTS identities_uuid_idx ON identities (uuid);
CREATE INDEX IF NOT EXISTS face_detections_file_uuid_trace_id_idx
    ON face_detections (file_uuid, trace_id);

-- Trigram indexes of the text searches: each is built on exactly the expression its ILIKE or
-- LIKE predicate tests, so that a "contains" pattern is answered from the index instead of by
-- reading every row of the table or video. The searches' answers do not depend on them.
-- The chunk searches are always of one video: their indexes lead with file_uuid (btree_gin), so
-- that only that video's matches are read, not every video's.
CREATE EXTENSION IF NOT EXISTS pg_trgm WITH SCHEMA public;
CREATE EXTENSION IF NOT EXISTS btree_gin WITH SCHEMA public;
-- Universal search on chunks: the text and the chunk's own content (the envelope's data).
CREATE INDEX IF NOT EXISTS chunk_text_content_trgm_idx ON chunk USING gin (file_uuid, text_content gin_trgm_ops);
CREATE INDEX IF NOT EXISTS chunk_body_trgm_idx ON chunk USING gin (file_uuid,
    ((CASE WHEN jsonb_typeof(content) = 'object' AND content ? 'rule' AND content ? 'data'
    THEN content -> 'data' ELSE content END)::text) gin_trgm_ops);
-- Identity text search on chunks (lower-cased text, LIKE).
CREATE INDEX IF NOT EXISTS chunk_text_content_lower_trgm_idx
    ON chunk USING gin (file_uuid, lower(text_content) gin_trgm_ops);
-- Universal and frame search on frames: objects, OCR and faces as JSON text.
CREATE INDEX IF NOT EXISTS frames_yolo_objects_trgm_idx ON frames USING gin ((yolo_objects::text) gin_trgm_ops);
CREATE INDEX IF NOT EXISTS frames_ocr_results_trgm_idx ON frames USING gin ((ocr_results::text) gin_trgm_ops);
CREATE INDEX IF NOT EXISTS frames_face_results_trgm_idx ON frames USING gin ((face_results::text) gin_trgm_ops);
-- Identity search by name, and the universal search's persons.
CREATE INDEX IF NOT EXISTS identities_name_trgm_idx ON identities USING gin (name gin_trgm_ops);
CREATE INDEX IF NOT EXISTS person_identities_name_trgm_idx ON person_identities USING gin (name gin_trgm_ops);
CREATE INDEX IF NOT EXISTS person_identities_person_id_trgm_idx
    ON person_identities USING gin (person_id gin_trgm_ops);
CREATE INDEX IF NOT EXISTS person_identities_speaker_id_trgm_idx
    ON person_identities USING gin (speaker_id gin_trgm_ops);

-- Which worker process runs a processor: worker_id names it (host and pid), worker_lease is
-- the key of the PostgreSQL session advisory lock that worker holds while it lives; a running
-- row whose lease nobody holds belongs to a worker that is gone. child_pid and child_identity
-- name the script the run started (pid, boot and start time), so a worker that takes over can
-- stop a script its dead predecessor left running. retry_count: restarts within the job.
ALTER TABLE processor_results ADD COLUMN IF NOT EXISTS worker_id text;
ALTER TABLE processor_results ADD COLUMN IF NOT EXISTS worker_lease bigint;
ALTER TABLE processor_results ADD COLUMN IF NOT EXISTS child_pid integer;
ALTER TABLE processor_results ADD COLUMN IF NOT EXISTS child_identity text;
ALTER TABLE processor_results ADD COLUMN IF NOT EXISTS retry_count integer NOT NULL DEFAULT 0;

-- The job worker that is planning a job right now: claim_worker names it, claim_lease is that
-- worker's lease key (see processor_results.worker_lease). A claim whose lease nobody holds is
-- void, so a worker that dies while planning leaves nothing behind.
ALTER TABLE monitor_jobs ADD COLUMN IF NOT EXISTS claim_worker text;
ALTER TABLE monitor_jobs ADD COLUMN IF NOT EXISTS claim_lease bigint;

-- Follow-up tasks started for a job's video: one row per (job, task), so each starts once.
CREATE TABLE IF NOT EXISTS job_follow_ups (
    job_id     integer NOT NULL,
    file_uuid  text NOT NULL,
    task       text NOT NULL,
    started_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (job_id, file_uuid, task)
);

-- The worker that started a follow-up (its lease key) and when the task ended. A task that was
-- claimed under a lease nobody holds any more and never ended (its worker died while running
-- it) may be claimed again by a later completion check.
ALTER TABLE job_follow_ups ADD COLUMN IF NOT EXISTS claim_lease bigint;
ALTER TABLE job_follow_ups ADD COLUMN IF NOT EXISTS finished_at timestamptz;

-- How the follow-up stands: 'waiting' (for the task it follows), 'running', 'completed' or
-- 'failed'. A row that ended (finished_at) and is not 'failed' completed. attempts counts the
-- runs started; a failed row is run again from retry_at on, or never (retry_at NULL: failed for
-- good), and last_error holds the message of its last failure.
ALTER TABLE job_follow_ups ADD COLUMN IF NOT EXISTS status text NOT NULL DEFAULT 'running';
ALTER TABLE job_follow_ups ADD COLUMN IF NOT EXISTS attempts integer NOT NULL DEFAULT 1;
ALTER TABLE job_follow_ups ADD COLUMN IF NOT EXISTS last_error text;
ALTER TABLE job_follow_ups ADD COLUMN IF NOT EXISTS retry_at timestamptz;
-- The rows every poll cycle looks at for work to take over or run again.
CREATE INDEX IF NOT EXISTS job_follow_ups_open_idx ON job_follow_ups (job_id)
    WHERE finished_at IS NULL OR status = 'failed';
CREATE INDEX IF NOT EXISTS job_follow_ups_file_uuid_idx ON job_follow_ups (file_uuid);

-- When the job was settled (completed or failed): the jobs of one video settled while another
-- of its jobs was still open give the video its status together.
ALTER TABLE monitor_jobs ADD COLUMN IF NOT EXISTS settled_at timestamp;
CREATE INDEX IF NOT EXISTS monitor_jobs_uuid_idx ON monitor_jobs (uuid);
