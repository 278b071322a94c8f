#include "cli/docs/bash_completion.hpp"

#include <map>

#include <fmt/format.h>

namespace qzbp {

namespace {

std::string join(const std::vector<std::string>& words, const char* sep = " ") {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : sep) + w;
    return out;
}

// The words an option is known by, for a case pattern ("--mtu", "-a|--append").
std::vector<std::string> names_of(const std::vector<OptionDoc>& options) {
    std::vector<std::string> out;
    for (const auto& o : options) {
        out.push_back(o.long_name);
        if (!o.short_name.empty()) out.push_back(o.short_name);
    }
    return out;
}

// The completion of a value: a shell command run with the word in $1.
std::string value_action(const OptionDoc& o) {
    switch (o.hint) {
        case ValueHint::Choice: return "@P@_words '" + join(o.choices) + "' \"$1\"";
        case ValueHint::List: return "@P@_list '" + join(o.choices) + "' \"$1\"";
        case ValueHint::File: return "@P@_files \"$1\"";
        case ValueHint::Directory: return "@P@_dirs \"$1\"";
        case ValueHint::Mac: return "@P@_macs \"$1\"";
        default: return ":";
    }
}

// The shell code as it is for every program; @P@ stands for the function prefix.
constexpr const char* BODY = R"SH(
# Words of $1 that start with $2.
@P@_words() {
    local w
    for w in $1; do
        [[ $w == "$2"* ]] && COMPREPLY+=("$w")
    done
}

# Comma-separated items of $1: completes the item after the last comma of $2.
@P@_list() {
    local head= tail=$2 w
    if [[ $2 == *,* ]]; then
        head=${2%,*},
        tail=${2##*,}
    fi
    for w in $1; do
        [[ $w == "$tail"* && ,$head != *,"$w",* ]] && COMPREPLY+=("$head$w")
    done
}

@P@_files() {
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    COMPREPLY+=($(compgen -f -- "$1"))
}

@P@_dirs() {
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    COMPREPLY+=($(compgen -d -- "$1"))
}

# The MACs in the devices file named on the line (and in the per-device files
# of its "devices" directory), as 0a:22:33:44:55:ee. The files are only read:
# by jq or python3 when there is one, else by matching the "mac" members.
@P@_macs() {
    local file=$@P@_devices dir mac
    [[ -n $file ]] || return 0
    [[ $file == "~/"* ]] && file=$HOME/${file#"~/"}
    [[ $file == */* ]] && dir=${file%/*}/devices || dir=devices
    local files=()
    [[ -f $file && -r $file ]] && files+=("$file")
    local f
    for f in "$dir"/*.{UdpmItf,ComItf,MqttItf,BleItf,TeskItf}.json; do
        [[ -f $f && -r $f ]] && files+=("$f")
    done
    ((${#files[@]})) || return 0
    local macs
    if type -P jq >/dev/null; then
        macs=$(jq -r '(.devices? // [.])[]? | .device?.mac? // empty | strings' "${files[@]}" 2>/dev/null)
    elif type -P python3 >/dev/null; then
        macs=$(python3 -c '
import json, sys
for name in sys.argv[1:]:
    try:
        top = json.load(open(name, encoding="utf-8"))
    except Exception:
        continue
    entries = top.get("devices", []) if isinstance(top, dict) and "devices" in top else [top]
    for e in entries if isinstance(entries, list) else []:
        mac = e.get("device", {}).get("mac") if isinstance(e, dict) and isinstance(e.get("device"), dict) else None
        if isinstance(mac, str):
            print(mac)
' "${files[@]}" 2>/dev/null)
    else
        macs=$(grep -ho '"mac"[[:space:]]*:[[:space:]]*"[0-9A-Fa-f:[:space:]-]*"' "${files[@]}" 2>/dev/null |
            sed 's/.*:[[:space:]]*"//; s/"$//')
    fi
    local IFS=$'\n' seen=
    for mac in $macs; do
        mac=$(printf '%s' "$mac" | tr -d ' :-' | tr 'A-F' 'a-f' | sed 's/\(..\)/\1:/g; s/:$//')
        [[ $mac =~ ^([0-9a-f]{2}:){5}[0-9a-f]{2}$ ]] || continue
        [[ $seen == *"|$mac|"* ]] && continue
        seen+="|$mac|"
        [[ $mac == "${1,,}"* ]] && COMPREPLY+=("$mac")
    done
}

# The full name of the option $2 of subcommand $1 ("" for the global
# options): the program takes any unambiguous prefix of a long option.
@P@_full_name() {
    local n found= count=0
    for n in $(@P@_options "$1"); do
        if [[ $n == "$2" ]]; then
            printf '%s' "$n"
            return
        fi
        [[ $n == --* && $n == "$2"* ]] && { found=$n; ((count++)); }
    done
    ((count == 1)) && printf '%s' "$found" || printf '%s' "$2"
}

# The line up to the cursor in words: bash splits at "=" and ":" too, which
# would break --opt=value and MACs apart.
@P@() {
    local line=${COMP_LINE:0:COMP_POINT}
    local -a words
    read -ra words <<<"$line"
    [[ -z $line || $line == *[[:space:]] ]] && words+=("")
    local cur=${words[${#words[@]}-1]}
    local cmd= i w name value_of= @P@_devices=
    COMPREPLY=()
    for ((i = 1; i < ${#words[@]} - 1; i++)); do
        w=${words[i]}
        case $w in
            --) break ;;
            -*=*)
                name=$(@P@_full_name "$cmd" "${w%%=*}")
                [[ $name == --devices ]] && @P@_devices=${w#*=}
                ;;
            -*)
                name=$(@P@_full_name "$cmd" "$w")
                if @P@_takes_value "$cmd" "$name"; then
                    if ((i + 1 == ${#words[@]} - 1)); then
                        value_of=$name
                    else
                        [[ $name == --devices ]] && @P@_devices=${words[i + 1]}
                    fi
                    ((i++))
                fi
                ;;
            *) [[ -z $cmd ]] && cmd=$w ;;
        esac
    done
    if [[ -n $value_of ]]; then
        @P@_value "$cmd" "$value_of" "$cur"
    elif [[ $cur == -*=* ]]; then
        name=$(@P@_full_name "$cmd" "${cur%%=*}")
        @P@_value "$cmd" "$name" "${cur#*=}"
        local k
        for k in "${!COMPREPLY[@]}"; do COMPREPLY[k]=${cur%%=*}=${COMPREPLY[k]}; done
    elif [[ $cur == -* ]]; then
        @P@_words "$(@P@_options "$cmd")" "$cur"
    elif [[ -z $cmd ]]; then
        @P@_words "$@P@_subcommands" "$cur"
    fi
    # bash replaces only the part of the word after its last "=" or ":"
    local wb=${COMP_WORDBREAKS:-=:} cut= j
    for ((j = ${#cur} - 1; j >= 0; j--)); do
        if [[ $wb == *"${cur:j:1}"* ]]; then
            cut=${cur:0:j+1}
            break
        fi
    done
    if [[ -n $cut ]]; then
        for k in "${!COMPREPLY[@]}"; do COMPREPLY[k]=${COMPREPLY[k]#"$cut"}; done
    fi
    return 0
}
complete -F @P@ @PROG@
)SH";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

}  // namespace

std::string bash_completion_script(const ProgramDoc& doc) {
    const std::string fn = "_" + doc.prog;
    std::string out = fmt::format(
        "# bash completion for {0}                                  -*- shell-script -*-\n"
        "# Written by the build from {0}'s own option tables; do not edit.\n\n",
        doc.prog);

    std::vector<std::string> names;
    for (const auto& c : doc.commands) names.push_back(c.name);
    out += fn + "_subcommands='" + join(names) + "'\n\n";

    // the option names of each parser ("" is the global one)
    out += "# Option names of subcommand $1 (the global options for \"\").\n" + fn + "_options() {\n    case $1 in\n";
    out += "        '') echo '" + join(names_of(doc.globals)) + "' ;;\n";
    for (const auto& c : doc.commands)
        out += "        " + c.name + ") echo '--help -h " + join(names_of(c.options)) + "' ;;\n";
    out += "    esac\n}\n\n";

    // which options take a value, and how that value is completed
    out += "# True when option $2 of subcommand $1 takes a value.\n" + fn + "_takes_value() {\n    case $1:$2 in\n";
    std::map<std::string, std::vector<std::string>> by_action;  // action -> "cmd:--opt" patterns
    std::vector<std::string> takes;
    auto collect = [&](const std::string& cmd, const std::vector<OptionDoc>& options) {
        for (const auto& o : options) {
            if (o.hint == ValueHint::None) continue;
            for (const std::string& n : {o.long_name, o.short_name}) {
                if (n.empty()) continue;
                takes.push_back(cmd + ":" + n);
                by_action[value_action(o)].push_back(cmd + ":" + n);
            }
        }
    };
    collect("", doc.globals);
    for (const auto& c : doc.commands) collect(c.name, c.options);
    for (size_t i = 0; i < takes.size(); i += 6) {
        std::vector<std::string> part(takes.begin() + i, takes.begin() + std::min(takes.size(), i + 6));
        out += "        " + join(part, "|") + ")\n            return 0 ;;\n";
    }
    out += "    esac\n    return 1\n}\n\n";

    out += "# Completes the value $3 of option $2 of subcommand $1.\n" + fn +
           "_value() {\n    set -- \"$3\" \"$1:$2\"\n    case $2 in\n";
    for (const auto& [action, patterns] : by_action) {
        if (action == ":") continue;
        out += "        " + join(patterns, "|") + ")\n            " + action + " ;;\n";
    }
    out += "    esac\n}\n";

    const std::string body = replace_all(replace_all(BODY, "@PROG@", doc.prog), "@P@", fn);
    return replace_all(out, "@P@", fn) + body;
}

}  // namespace qzbp
