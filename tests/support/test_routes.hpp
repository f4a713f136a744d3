#pragma once

#include "api/http/router.hpp"

// Routes under /test/ that exercise the HTTP layer (used by the server tests and by
// quorvane_test_server --test-routes).
namespace quorvane::testing {

// GET  /test/param/:name          the decoded parameter as text
// GET  /test/items/:id            {"id": id} with id read as u32 (400 otherwise)
// GET  /test/items/latest         "latest" (a literal beside the parameter)
// GET  /test/sleep/:ms            sleeps that many milliseconds, then "slept"
// GET  /test/throw                throws a plain exception (500)
// GET  /test/file/:size           a generated file of that many bytes (byte i is i % 251),
//                                 sent as a file body; ?offset=N&length=M sends a part
// POST /test/echo                 the body back as text
api::http::RouteSet test_public_routes();
// GET  /test/protected            {"key_type": ...} of the key that opened it (null when the key
//                                 layer was replaced and set none), behind the key layer
api::http::RouteSet test_protected_routes();

}  // namespace quorvane::testing
