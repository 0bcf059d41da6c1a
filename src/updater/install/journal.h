#pragma once
// The staging journal: the ordered list of operations an apply performs, kept
// in `.ostmere-update/journal.json` from just before the first rename until the
// apply is complete. Operation i owns staged slot i and backup slot i.
// Pure functions on text; safe from any thread.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostmere {

// One change of one path of the client folder.
//   add:     had_original = false, staged = true
//   replace: had_original = true,  staged = true
//   remove:  had_original = true,  staged = false
//   record:  the installed record, always last; had_original as found
struct Operation {
    std::string path;           // client path, or ".ostmere-installed.json"
    bool had_original = false;  // a file or link stood at the target; it goes to backup slot i first
    bool staged = false;        // staged slot i holds the new content
    friend bool operator==(const Operation&, const Operation&) = default;
};

// Compact JSON: an array of {"path":..,"had_original":..,"staged":..} objects
// with the keys in that order and no white space.
[[nodiscard]] std::string write_journal(std::span<const Operation> operations);

// Reads a journal. Accepts each element as an object (keys in any order,
// unknown keys skipped) or as a three-element array [path, had_original,
// staged]. A top level that is not an array, a missing or repeated key, a
// value of the wrong type, or anything but white space after the array fails
// with the JSON reader's text, which ends in " at line L column C".
[[nodiscard]] Result<std::vector<Operation>> read_journal(std::string_view json);

}  // namespace ostmere
