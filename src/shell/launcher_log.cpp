/*
 * Sends error text to standard error with one fwrite and a flush per call, so that lines from
 * different threads do not mix.
 */
#include "shell/launcher_log.h"

#include <cstdio>
#include <string>

namespace ostmere {
namespace {

void write_log(const std::string& lines) {
    std::fwrite(lines.data(), 1, lines.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void log_error_cause(const Error& error) {
    if (!error.cause.empty()) write_log(error_lines_with_cause(error));
}

void log_warning(const Error& warning) { write_log(error_lines_with_cause(warning)); }

}  // namespace ostmere
