#include <cstdio>

#include "core/config.hpp"
#include "core/logging.hpp"

int main(int argc, char** argv) {
    (void)argv;
    quorvane::core::logging::install_formatter();
    if (argc < 2) {
        std::printf("usage: quorvane_playground <command> [options]\n");
        return 0;
    }
    std::printf("usage: quorvane_playground <command> [options]\n");
    return 0;
}
