/*
 * Program entry: catches interrupts first, then hands every argument after the program path to
 * run.
 */
#include <cstdio>

#include "SovantaCLI/CLI.h"

int main(int argc, char** argv) {
    // Unbuffered, so each line shows as soon as it is written.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    sovanta::cli::catchInterrupts();
    try {
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        return sovanta::cli::run(args);
    } catch (...) {
        // Not even the arguments could be taken in.
        std::fputs("Fejl: Kommandoen stoppede uventet.\n", stderr);
        return 2;
    }
}
