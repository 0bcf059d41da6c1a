#include "shell/page_message.h"

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace ostmere {
namespace {

// One field: the object form skips other keys and refuses a second "cmd";
// the array form holds exactly the one value.
constexpr auto msg_record = json::record<Msg>("Msg", json::field<&Msg::cmd>("cmd"));

}  // namespace

std::optional<Msg> decode_msg(std::string_view text) {
    Result<Msg> msg = json::read_document(text, msg_record);
    if (!msg) return std::nullopt;
    return std::move(*msg);
}

std::string_view page_command_text(PageCommand command) {
    switch (command) {
        case PageCommand::get_state: return "get_state";
        case PageCommand::check_update: return "check_update";
        case PageCommand::repair: return "repair";
        case PageCommand::launch: return "launch";
        case PageCommand::login: return "login";
        case PageCommand::minimize: return "minimize";
        case PageCommand::close: return "close";
        case PageCommand::drag: return "drag";
    }
    return {};
}

std::optional<PageCommand> page_command(std::string_view cmd) {
    // The enumerators count up from 0, and the first value past the last one
    // has no text: the switch above is the only list of commands.
    for (int value = 0;; ++value) {
        const auto command = static_cast<PageCommand>(value);
        const std::string_view text = page_command_text(command);
        if (text.empty()) return std::nullopt;
        if (text == cmd) return command;
    }
}

std::string page_state_json(const PageState& state) {
    json::Writer writer;
    writer.begin_object();
    writer.key("phase").string(phase_text(state.phase));
    writer.key("detail").string(state.detail);
    writer.key("platform").string(state.platform);
    writer.key("version").string(state.version);
    writer.key("done").number(state.done);
    writer.key("total").number(state.total);
    writer.end_object();
    return writer.take();
}

std::string set_state_script(const PageState& state) {
    return "window.__setState(" + page_state_json(state) + ")";
}

}  // namespace ostmere
