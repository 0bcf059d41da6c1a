#include "shell/page_message.h"

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace ostmere {
namespace {

// One field: the object form skips other keys and refuses a second "cmd";
// the array form holds exactly the one value.
constexpr auto msg_record = json::record<Msg>("Msg", json::field<&Msg::cmd>("cmd"));

// The object form's "value" member, read on its own pass so that the
// command's record (and its array form) stays one field.
Result<std::optional<std::string>> read_value_member(std::string_view text) {
    std::optional<std::string> value;
    auto read = json::read_document(text, [&](json::Value& root) -> Result<void> {
        return root.read_members([&](const json::Key& key, json::Value& member) -> Result<void> {
            if (key.text != "value") return member.skip();
            if (value) return fail("duplicate field `value`");
            auto string = member.read_string();
            if (!string) return std::unexpected(std::move(string.error()));
            value.emplace(*string);
            return {};
        });
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return value;
}

}  // namespace

std::optional<Msg> decode_msg(std::string_view text) {
    Result<Msg> msg = json::read_document(text, msg_record);
    if (!msg) return std::nullopt;
    const auto first = text.find_first_not_of(" \t\n\r");
    if (first != std::string_view::npos && text[first] == '{') {
        auto value = read_value_member(text);
        if (!value) return std::nullopt;
        msg->value = std::move(*value);
    }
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
        case PageCommand::pause: return "pause";
        case PageCommand::resume: return "resume";
        case PageCommand::set_rate_limit: return "set_rate_limit";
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
    writer.key("bytes_text").string(state.bytes_text);
    writer.key("rate").number(state.rate);
    writer.key("rate_text").string(state.rate_text);
    writer.key("eta_text").string(state.eta_text);
    writer.key("space_text").string(state.space_text);
    writer.key("max_rate").number(state.max_rate);
    writer.key("max_rate_text").string(state.max_rate_text);
    writer.key("max_rate_locked").boolean(state.max_rate_locked);
    writer.key("max_rate_error").string(state.max_rate_error);
    writer.end_object();
    return writer.take();
}

std::string set_state_script(const PageState& state) {
    return "window.__setState(" + page_state_json(state) + ")";
}

}  // namespace ostmere
