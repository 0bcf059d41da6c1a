/*
 * Builds one JSON object per progress message, warning or result, each in its own writer, and lets
 * a shared helper close it and add the line feed. JsonProgress passes such lines to its callback
 * under a mutex.
 */
#include "cli/json_progress.h"

#include "base/json_writer.h"

namespace ostmere {

namespace {

// Call this last: it closes the object the caller opened and takes the text out of the writer.
std::string finished(json::Writer& writer) {
    writer.end_object();
    std::string line = writer.take();
    line += '\n';
    return line;
}

// An empty cause adds no key, so a reader finds either a cause with text or none.
void add_cause(json::Writer& writer, const Error& error, bool with_cause) {
    if (with_cause && !error.cause.empty()) writer.key("cause").string(error.cause);
}

}  // namespace

std::string progress_json_line(const Progress& progress) {
    json::Writer writer;
    writer.begin_object();
    writer.key("phase").string(phase_text(progress.phase));
    writer.key("detail").string(progress.detail);
    writer.key("done").number(progress.done);
    writer.key("total").number(progress.total);
    return finished(writer);
}

std::string warning_json_line(const Error& warning, bool with_cause) {
    json::Writer writer;
    writer.begin_object();
    writer.key("warning").string(warning.message);
    add_cause(writer, warning, with_cause);
    return finished(writer);
}

std::string success_json_line(std::string_view version) {
    json::Writer writer;
    writer.begin_object();
    writer.key("ok").boolean(true);
    writer.key("version").string(version);
    return finished(writer);
}

std::string failure_json_line(const Error& error, bool with_cause) {
    json::Writer writer;
    writer.begin_object();
    writer.key("ok").boolean(false);
    writer.key("error").string(error.message);
    add_cause(writer, error, with_cause);
    return finished(writer);
}

// The mutex is held while the callback runs, so the callback must not call back into this object.
void JsonProgress::write_line(const std::string& line) {
    std::lock_guard guard(lock_);
    if (write_) write_(line);
}

}  // namespace ostmere
