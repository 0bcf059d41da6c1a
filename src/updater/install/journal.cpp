/*
 * Turns the ordered operation list into JSON text and back. An operation's position in the array
 * is what ties it to its slots, so both directions keep the order and the text carries no index.
 */
#include "updater/install/journal.h"

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace ostmere {
namespace {

// Keep this order: it is that of the array form, and two swapped booleans would raise no type
// error.
constexpr auto operation_record = json::record<Operation>(
    "Operation", json::field<&Operation::path>("path"), json::field<&Operation::had_original>("had_original"),
    json::field<&Operation::staged>("staged"));

}  // namespace

std::string write_journal(std::span<const Operation> operations) {
    json::Writer out;
    out.begin_array();
    for (const Operation& operation : operations) {
        out.begin_object();
        out.key("path");
        out.string(operation.path);
        out.key("had_original");
        out.boolean(operation.had_original);
        out.key("staged");
        out.boolean(operation.staged);
        out.end_object();
    }
    out.end_array();
    return out.take();
}

Result<std::vector<Operation>> read_journal(std::string_view json_text) {
    std::vector<Operation> operations;
    auto read = json::read_document(json_text, [&](json::Value& root) {
        return root.read_records(operations, operation_record);
    });
    // Elements read before the fault are dropped: a journal is returned whole or not at all.
    if (!read) return fail(read.error());
    return operations;
}

}  // namespace ostmere
