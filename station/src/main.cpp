#include <spdlog/spdlog.h>

#include <iostream>

#include "cli.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    int status = orvane::station::main_entry(std::move(args));
    std::cout.flush();
    spdlog::shutdown();
    return status;
}
