#pragma once

#include "api/http/router.hpp"

namespace quorvane::api::http {

// The CORS layer of the server, allowing any origin, any method and any request header, with
// no credentials, no exposed headers and no preflight cache lifetime. An OPTIONS request on any
// path is a preflight and answered here at once: 200, empty body, with
// Access-Control-Allow-Origin, -Methods and -Headers all "*"; it reaches nothing behind this
// layer. Every other answer, errors included, gets Access-Control-Allow-Origin: *.
Middleware cors_layer();

}  // namespace quorvane::api::http
