#include <cstdio>

#include "core/logging.hpp"

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    quorvane::core::logging::discard_all();
    std::printf("usage: quorvane server [--host HOST] [--port PORT]\n");
    return 0;
}
