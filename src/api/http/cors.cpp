/*
 * Wraps the handlers behind it: OPTIONS is answered without calling next, other answers get a
 * header on their way out.
 */
#include "api/http/cors.hpp"

namespace quorvane::api::http {

Middleware cors_layer() {
    return [](RequestContext& ctx, const Next& next) -> Response {
        if (ctx.method() == "OPTIONS") {
            Response r = empty_response(200);
            r.headers.set("Access-Control-Allow-Origin", "*");
            r.headers.set("Access-Control-Allow-Methods", "*");
            r.headers.set("Access-Control-Allow-Headers", "*");
            return r;
        }
        // An exception out of next would skip the header below.
        Response r = next(ctx);
        r.headers.set("Access-Control-Allow-Origin", "*");
        return r;
    };
}

}  // namespace quorvane::api::http
