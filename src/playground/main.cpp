#include <cstdio>
#include <exception>

#include "core/config.hpp"
#include "core/logging.hpp"

int main(int argc, char** argv) {
    (void)argv;
    quorvane::core::logging::install_formatter();
    try {
        // Settings that can be refused stop the program before any work.
        quorvane::core::config::validate();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    (void)argc;
    std::printf("usage: quorvane_playground <command> [options]\n");
    return 0;
}
