// Reads arbitrary bytes as a message from the page. A command that decodes
// must decode again from a message written around it, in both accepted forms,
// and a known command must carry exactly its own text;
// the state push must carry any detail text to the page as one JSON string.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/unicode.h"
#include "shell/page_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto message = ostmere::decode_msg(text)) {
        std::string command;
        ostmere::json::append_json_string(command, message->cmd);
        std::string object = "{\"cmd\":" + command;
        if (message->value) {
            object += ",\"value\":";
            ostmere::json::append_json_string(object, *message->value);
        }
        if (ostmere::decode_msg(object + "}") != message) std::abort();
        if (ostmere::decode_msg("[" + command + "]")->cmd != message->cmd) std::abort();
        // A known command is named by exactly its own text.
        if (auto known = ostmere::page_command(message->cmd)) {
            if (ostmere::page_command_text(*known) != message->cmd) std::abort();
        }
    }

    // The pushed state is always a JSON document the reader accepts (the page
    // drops a push that is not), and its detail reads back unchanged whenever
    // it was well-formed UTF-8.
    ostmere::PageState state;
    state.phase = ostmere::Phase::error;
    state.detail = std::string(text);
    const std::string pushed = ostmere::page_state_json(state);
    std::string detail;
    auto read = ostmere::json::read_document(pushed, [&](ostmere::json::Value& root) {
        return root.read_members([&](const ostmere::json::Key& key, ostmere::json::Value& value) {
            if (key.text == "detail") return value.read(detail);
            return value.skip();
        });
    });
    if (!read) std::abort();
    if (ostmere::is_valid_utf8(text) && detail != text) std::abort();
    return 0;
}
