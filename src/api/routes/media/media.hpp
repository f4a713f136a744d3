#pragma once

#include "api/http/router.hpp"

// The media routes: a stored video streamed whole or as one byte range, a stream-copied clip
// between two times, one frame (optionally cropped) as a JPEG picture, a clip around one face
// trace (plain, or re-encoded with every trace of the clip drawn over it) and a clip with the
// stored face boxes of a frame range drawn over it. Every media handler runs ffmpeg through
// run_ffmpeg (ffmpeg.hpp), so through the shared gate (ffmpeg_gate.hpp).
//
// The handlers are public (no API key), read the `videos` row through the store of AppState
// and write nothing: every failure is a bare status with an empty body. Only the two overlay
// handlers log, as their comments say. A path `file_uuid` that is not 32 hexadecimal
// characters is answered 404 before any statement, file or child. The stored file is opened
// as core::storage::StoredFile opens it, with no symbolic link followed anywhere on its path:
// a path where no regular file is reached that way (nothing, a link, a directory) is answered
// 404 before any byte or child, one that cannot be opened 500; ffmpeg is handed the opened
// descriptor, never the path, so nothing swapped in later reaches it. ffmpeg runs inside the
// request, which waits for it; its output files and filter scripts lie in a private
// directory (mode 0700) of the temporary directory that is removed however the request ends.
//
// All functions are safe to call from any number of threads at once.
namespace quorvane::api::routes::media {

// The routes, in registration order, all GET: /api/v1/file/:file_uuid/video/bbox
// (bbox_overlay_video), /api/v1/file/:file_uuid/trace/:trace_id/video (trace_video),
// /api/v1/file/:file_uuid/video (stream_video) and /api/v1/file/:file_uuid/thumbnail
// (face_thumbnail).
http::RouteSet media_routes();

// GET /api/v1/file/:file_uuid/video. With both query keys "start" and "end" (seconds) a clip
// of that span, stream-copied by ffmpeg (200, video/mp4; 400 when a time is NaN or infinite or
// the span is not positive; 500 when ffmpeg fails). Otherwise the file: one byte range of it
// with 206 and Content-Range when a Range header gives a usable one (parse_range), else the
// whole file with 200 and "Accept-Ranges: bytes". 404 for an unknown video or a stored path
// that reaches no regular file without a link (clip or not); 500 when the file cannot be opened
// or the database fails. File bodies are streamed by the server, never held in memory.
http::Response stream_video(http::RequestContext& ctx);

// The quick form of stream_video (http::Route::quick): the same answer when the video's path is
// kept (AppState::video_paths) and no clip is asked for; otherwise it defers. A kept path is
// opened and checked as on every other request.
http::Response stream_video_quick(http::RequestContext& ctx);

// GET /api/v1/file/:file_uuid/thumbnail?frame=N[&x=&y=&w=&h=]: frame N (ffmpeg's decoded-frame
// counter) as a JPEG from ffmpeg's standard output, cropped to w x h at (x, y) only when all
// four are given; 200 with "Cache-Control: public, max-age=86400"; 404, bare and without that
// header, when ffmpeg succeeds without writing a frame (a frame past the last one, or a
// negative one); 500 when ffmpeg cannot start or fails; 404 for an unknown video or a stored
// path as stream_video says; 400 for a query that does not fit.
http::Response face_thumbnail(http::RequestContext& ctx);

// GET /api/v1/file/:file_uuid/trace/:trace_id/video[?mode=&padding=]: an MP4 clip of the video
// from the trace's first to its last detection, widened by `padding` seconds (trace_padding)
// on both sides (trace_clip). With `mode` absent or exactly "normal" the clip is a stream copy
// without audio; with any other `mode` it is re-encoded (libx264 ultrafast, crf 28, AAC audio,
// "+faststart") with trace_overlay_filters drawn over it, read by ffmpeg from a filter script.
// 200 video/mp4 with the whole clip; 400 for a trace id that is not a 32-bit integer; 404 for
// an unknown video, a trace without detections or a stored path as stream_video says; 500 when
// the database fails (a failed detection query is logged at error with its cause), when the
// stored frame rate makes no finite clip, or when ffmpeg cannot start or fails. A failed
// overlay render's error output replaces last_ffmpeg_error_path(); a line at error gives its
// size and that path (or says it could not be saved there).
http::Response trace_video(http::RequestContext& ctx);

// GET /api/v1/file/:file_uuid/video/bbox[?start=&end=&face_uuid=&duration=]: an MP4 clip
// (libx264 ultrafast, crf 28, no audio, "+faststart") of `duration` seconds (default 10) from
// frame `start` (default 0) with the face boxes stored under `face_uuid` (default the path's
// video) for the frames bbox_frame_window gives drawn by bbox_filters, read by ffmpeg from a
// filter script. 200 video/mp4; 400 for a query that does not fit its fields or a `duration`
// that is not finite or not above 0; 404 for an unknown video or a stored path as stream_video
// says; 500 when the database fails (a failed detection query only logs at error with its cause
// and draws nothing), when the stored frame rate makes no finite seek time, or when ffmpeg
// cannot start or fails.
http::Response bbox_overlay_video(http::RequestContext& ctx);

}  // namespace quorvane::api::routes::media
