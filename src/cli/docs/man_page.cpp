#include "cli/docs/man_page.hpp"

#include <cctype>
#include <sstream>

#include "cli/qzbpcmd_constants.hpp"
#include "discovery/scan_system.hpp"
#include "toolkit/data_object.hpp"

namespace qzbp {

namespace {

std::string bold(const std::string& text) { return "\\fB" + roff_escape(text) + "\\fR"; }
std::string italic(const std::string& text) { return "\\fI" + roff_escape(text) + "\\fR"; }

std::string metavar(const OptionDoc& o) {
    switch (o.hint) {
        case ValueHint::None: return "";
        case ValueHint::File: return "FILE";
        case ValueHint::Directory: return "DIR";
        case ValueHint::Mac: return "MAC";
        case ValueHint::Choice:
        case ValueHint::List: {
            std::string out = "{";
            for (size_t i = 0; i < o.choices.size(); ++i) out += (i ? "," : "") + o.choices[i];
            return out + "}";
        }
        case ValueHint::Text: return o.number ? "N" : "TEXT";
    }
    return "";
}

// One option as a tagged paragraph: names and value, then the help and what
// it defaults to.
std::string option_entry(const OptionDoc& o) {
    std::string head = o.short_name.empty() ? bold(o.long_name) : bold(o.short_name) + ", " + bold(o.long_name);
    if (const std::string v = metavar(o); !v.empty()) head += " " + italic(v);
    std::string body = roff_escape(o.help);
    std::vector<std::string> notes;
    if (o.required) notes.push_back("required");
    if (!o.default_text.empty()) notes.push_back("default: " + roff_escape(o.default_text));
    if (!o.env.empty()) notes.push_back("from " + bold("$" + o.env) + " when not given");
    if (o.hint == ValueHint::List) notes.push_back("several separated by commas");
    std::string tail;
    for (size_t i = 0; i < notes.size(); ++i) tail += (i ? "; " : "") + notes[i];
    if (!tail.empty()) body += (body.empty() ? "" : " ") + std::string("(") + tail + ")";
    if (body.empty()) body = "\\&";
    return ".TP\n" + head + "\n" + body + "\n";
}

std::string ensure_newline(std::string text) {
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
}

}  // namespace

std::string roff_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else if (c == '\n') out += ' ';
        else out += c;
        // Text without blanks (Chinese) may break after any character that
        // is not plain ASCII; troff would otherwise find no place to break.
        if (continuation(c) && (i + 1 == text.size() || !continuation(text[i + 1])) && i + 1 < text.size() &&
            text[i + 1] != ' ')
            out += "\\:";
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

std::string qzbpcmd_man_page(const ProgramDoc& doc, const std::string& intro, const std::string& tail) {
    std::ostringstream m;
    m << ".\\\" Written by the build from " << doc.prog << "'s option tables; do not edit.\n";
    m << ".TH "
      << "QZBPCMD 1 \"\" \"" << doc.prog << " " << doc.version << "\" \"User Commands\"\n";
    m << ".SH NAME\n" << doc.prog << " \\- " << roff_escape(doc.description) << "\n";
    m << ".SH SYNOPSIS\n"
      << bold(doc.prog) << " [" << italic("global options") << "] [" << italic("subcommand") << " ["
      << italic("options") << "]]\n";
    m << ".SH DESCRIPTION\n" << ensure_newline(intro);
    m << ".SH GLOBAL OPTIONS\nThese stand before the subcommand's name. A long option may be shortened to any "
         "prefix that no other option of the same parser shares.\n";
    for (const auto& o : doc.globals) m << option_entry(o);
    m << ".SH SUBCOMMANDS\nEvery subcommand takes " << bold("-h") << " (" << bold("--help")
      << ") and the options listed with it. Device subcommands take " << bold("--devices")
      << ", the devices file that discovery writes, and " << bold("--mac") << " to pick one of its devices.\n";
    for (const auto& family : command_families(doc)) {
        m << ".SS \"" << family.title << "\"\n";
        for (const CommandDoc* c : family.commands) {
            m << ".TP\n" << bold(c->name) << "\n" << (c->help.empty() ? "\\&" : roff_escape(c->help)) << "\n";
            if (c->options.empty()) continue;
            m << ".RS\n";
            for (const auto& o : c->options) m << option_entry(o);
            m << ".RE\n";
        }
    }
    m << ".SH EXIT STATUS\n"
         ".TP\n.B 0\nThe subcommand succeeded (result line ending "
      << bold("__TRUE__")
      << "), no subcommand was named, or help or the version was shown.\n"
         ".TP\n.B 1\nThe configuration file could not be read, or a failure that nothing else caught.\n"
         ".TP\n.B 2\nThe "
      << bold("--config") << " file has a suffix other than .json and " << roff_escape(SETTINGS_MODULE_SUFFIX)
      << ".\n"
         ".TP\n.B 130\nInterrupted from the keyboard.\n"
         ".TP\n.B 255\nThe command line was rejected (usage and error message, no result line), or the "
         "subcommand failed (result line ending "
      << bold("__FALSE__")
      << ") without a device reporting an error.\n"
         ".TP\n.I other\nThe subcommand failed: the last non-zero status a device reported, modulo 256.\n";
    m << ".SH ENVIRONMENT\nPasswords given here stay out of the process list. Each is used only where "
         "neither the command line nor the configuration file gives the value.\n"
      << ".TP\n"
      << bold(ENV_LOGIN) << "\nThe login password (" << bold("--login") << ").\n"
      << ".TP\n"
      << bold(ENV_NEW_PASSWORD) << "\nThe new password of " << bold("change_password") << " (" << bold("--new_password")
      << ").\n"
      << ".TP\n"
      << bold(ENV_MQTT_PASSWORD) << "\nThe password part of " << bold("--mqtt_user")
      << " when that is given as a user name alone.\n"
      << ".TP\n"
      << bold(ENV_TESK_PASSWORD) << "\nThe password part of " << bold("--tesk_user")
      << " when that is given as a user name alone.\n"
      << ".TP\n"
      << bold(SERIAL_PORTS_ENV) << "\nSerial ports that " << bold("discover_com")
      << " scans besides those the system lists (pseudo-terminals, for example), separated by colons.\n"
      << ".TP\n"
      << bold(SERIAL_SYSTEM_PORTS_ENV) << "\nSet to 0, only the ports of " << bold(SERIAL_PORTS_ENV)
      << " are scanned.\n";
    m << ensure_newline(tail);
    return m.str();
}

std::string man_page_from_help(const std::string& prog, const std::string& version, const std::string& summary,
                               const std::string& help, const std::string& intro, const std::string& tail) {
    std::ostringstream m;
    std::string upper = prog;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    m << ".\\\" Written by the build from " << prog << " --help; do not edit.\n";
    m << ".TH " << upper << " 1 \"\" \"" << prog << " " << version << "\" \"User Commands\"\n";
    m << ".SH NAME\n" << prog << " \\- " << roff_escape(summary) << "\n";
    m << ".SH SYNOPSIS\n" << bold(prog) << " [" << italic("options") << "]\n";
    m << ".SH DESCRIPTION\n" << ensure_newline(intro);
    m << ".SH OPTIONS\n";
    // CLI11's list: names and value kind in a left column, the help from a
    // fixed column on (on the next lines when the names fill the column).
    std::vector<std::string> lines;
    {
        std::istringstream in(help);
        bool in_options = false;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("OPTIONS:", 0) == 0 || line.rfind("Options:", 0) == 0) in_options = true;
            else if (in_options && !line.empty()) lines.push_back(line);
        }
    }
    size_t column = 0;  // where the help text starts: the indentation of a continuation line
    for (const auto& line : lines)
        if (const size_t i = line.find_first_not_of(' '); i > 4 && i != std::string::npos) {
            column = i;
            break;
        }
    std::string pending_default;  // said after the whole help of its option
    const auto end_entry = [&] {
        if (!pending_default.empty()) m << "(default: " << roff_escape(pending_default) << ")\n";
        pending_default.clear();
    };
    for (const auto& line : lines) {
        const size_t indent = line.find_first_not_of(' ');
        if (indent == std::string::npos) continue;
        if (indent > 4 || line[indent] != '-') {
            m << roff_escape(line.substr(indent)) << "\n";  // more of the help above
            continue;
        }
        std::string left = line.substr(indent), text;
        if (column > indent && line.size() > column && line[column - 1] == ' ') {
            left = line.substr(indent, column - indent);
            text = line.substr(column);
        }
        while (!left.empty() && left.back() == ' ') left.pop_back();
        // "-h,--help", "--port INT=8889", "--mqtt-qos INT:INT in [0 - 2]=0"
        const size_t space = left.find(' ');
        const std::string names = left.substr(0, space);
        std::string kind = space == std::string::npos ? "" : left.substr(space + 1), value_default;
        if (const size_t eq = kind.find('='); eq != std::string::npos) {
            value_default = kind.substr(eq + 1);
            kind.erase(eq);
        }
        if (const size_t colon = kind.find(':'); colon != std::string::npos) kind.erase(0, colon + 1);
        end_entry();
        std::string head;
        size_t start = 0;
        for (size_t comma; (comma = names.find(',', start)) != std::string::npos; start = comma + 1)
            head += bold(names.substr(start, comma - start)) + ", ";
        head += bold(names.substr(start));
        if (!kind.empty()) head += " " + italic(kind);
        m << ".TP\n" << head << "\n";
        if (!text.empty()) m << roff_escape(text) << "\n";
        pending_default = value_default;
    }
    end_entry();
    m << ensure_newline(tail);
    return m.str();
}

}  // namespace qzbp
