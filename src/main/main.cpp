#include <cstdio>
#include <exception>

#include "core/config.hpp"
#include "core/logging.hpp"

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    quorvane::core::logging::discard_all();
    try {
        // Settings that can be refused stop the program before any work.
        quorvane::core::config::validate();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
        return 1;
    }
    std::printf("usage: quorvane server [--host HOST] [--port PORT]\n");
    return 0;
}
