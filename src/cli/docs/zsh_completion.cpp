#include "cli/docs/zsh_completion.hpp"

namespace qzbp {

namespace {

// Text inside a single-quoted _arguments option line: no quotes, and the
// characters _arguments gives a meaning to escaped.
std::string argument_text(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else if (c == '[' || c == ']' || c == ':' || c == '\\') out += std::string("\\") + c;
        else if (c == '\n') out += ' ';
        else out += c;
    }
    return out;
}

// A description in a _describe list: only single quotes need care.
std::string describe_text(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else if (c == '\n') out += ' ';
        else out += c;
    }
    return out;
}

std::string action_of(const OptionDoc& o, const std::string& fn) {
    std::string words;
    for (const auto& c : o.choices) words += (words.empty() ? "" : " ") + c;
    switch (o.hint) {
        case ValueHint::Choice: return ":value:(" + words + ")";
        case ValueHint::List: return ":items:_sequence compadd - " + words;
        case ValueHint::File: return ":file:_files";
        case ValueHint::Directory: return ":directory:_files -/";
        case ValueHint::Mac: return ":mac:" + fn + "_macs";
        case ValueHint::Text: return o.number ? ":number: " : ":value: ";
        case ValueHint::None: return "";
    }
    return "";
}

// "'--mtu=[最大传输单元]:number: '" and, with a short name, the pair form.
std::string option_lines(const std::vector<OptionDoc>& options, const std::string& fn, const std::string& indent) {
    std::string out;
    for (const auto& o : options) {
        const std::string help = "[" + argument_text(o.help.empty() ? o.long_name : o.help) + "]";
        const std::string eq = o.hint == ValueHint::None ? "" : "=";
        const std::string action = action_of(o, fn);
        if (o.short_name.empty()) {
            out += indent + "'" + o.long_name + eq + help + action + "' \\\n";
        } else {
            out += indent + "'(" + o.short_name + " " + o.long_name + ")'{" + o.short_name + "," + o.long_name + "}'" +
                   help + action + "' \\\n";
        }
    }
    return out;
}

}  // namespace

std::string zsh_completion_script(const ProgramDoc& doc) {
    const std::string fn = "_" + doc.prog;
    std::string out = "#compdef " + doc.prog + "\n# zsh completion for " + doc.prog +
                      "; written by the build from its own option tables; do not edit.\n\n";
    out += R"ZSH(# The MACs in the devices file given with --devices (and in the per-device
# files of its "devices" directory), as 0a:22:33:44:55:ee; the files are only read.
@F@_macs() {
    local file=${opt_args[--devices]}
    [[ -n $file ]] || return 1
    [[ $file == '~/'* ]] && file=$HOME/${file#\~/}
    local dir=${file:h}/devices
    local -a files macs
    [[ -r $file ]] && files+=($file)
    files+=($dir/*.(UdpmItf|ComItf|MqttItf|BleItf|TeskItf).json(N-.r))
    (( $#files )) || return 1
    local text mac
    if (( $+commands[jq] )); then
        text=$(jq -r '(.devices? // [.])[]? | .device?.mac? // empty | strings' $files 2>/dev/null)
    else
        text=$(grep -ho '"mac"[[:space:]]*:[[:space:]]*"[0-9A-Fa-f:[:space:]-]*"' $files 2>/dev/null |
            sed 's/.*:[[:space:]]*"//; s/"$//')
    fi
    for mac in ${(f)text}; do
        mac=${${(L)mac}//[: -]/}
        [[ $mac == [0-9a-f](#c12) ]] || continue
        macs+=(${mac[1,2]}:${mac[3,4]}:${mac[5,6]}:${mac[7,8]}:${mac[9,10]}:${mac[11,12]})
    done
    local expl
    _wanted macs expl 'device MAC' compadd -a macs
}

)ZSH";
    for (size_t pos = 0; (pos = out.find("@F@", pos)) != std::string::npos;) out.replace(pos, 3, fn);

    out += fn +
           "() {\n    setopt localoptions extendedglob\n    local curcontext=$curcontext state line ret=1\n"
           "    typeset -A opt_args\n    local -a subcommands\n    subcommands=(\n";
    for (const auto& c : doc.commands)
        out += "        '" + c.name + ":" + describe_text(c.help.empty() ? c.name : c.help) + "'\n";
    out += "    )\n    _arguments -C -S \\\n";
    out += option_lines(doc.globals, fn, "        ");
    out += "        '1:subcommand:->subcommand' \\\n        '*::options:->options' && ret=0\n";
    out +=
        "    case $state in\n        subcommand)\n            _describe -t subcommands 'subcommand' subcommands && "
        "ret=0\n"
        "            ;;\n        options)\n            curcontext=${curcontext%:*:*}:" +
        doc.prog + "-$words[1]:\n            case $words[1] in\n";
    for (const auto& c : doc.commands) {
        out += "                " + c.name + ")\n                    _arguments -S \\\n";
        out += "                        '(- *)'{-h,--help}'[show this help message and exit]' \\\n";
        out += option_lines(c.options, fn, "                        ");
        out += "                        && ret=0\n                    ;;\n";
    }
    out += "            esac\n            ;;\n    esac\n    return ret\n}\n\n" + fn + " \"$@\"\n";
    return out;
}

}  // namespace qzbp
