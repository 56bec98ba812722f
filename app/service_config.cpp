// Turning a service instance's "key = value" configuration file into command-line options.
#include "app/service_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

#include "app/record_options.h"

namespace lx {

namespace {

// Takes \r off as well as blanks, so a file with CRLF line ends parses like one with plain
// newlines. " ab " gives b = 1 and e = 2, so substr(1, 2) is "ab"; blank text gives an empty
// string.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// One line's key and value, its comment and quotes taken off. False, with why, when the line is
// not "key = value".
struct Line {
    std::string key, value;
    // Set for a blank or comment-only line. splitLine then returns true with key and value unset,
    // so the caller must test this before it uses the key.
    bool empty = false;
};
bool splitLine(const std::string& line, Line* out, std::string* why) {
    const size_t eq = line.find('=');
    const size_t hash = line.find('#');
    // npos is the largest size_t, so this also catches a '#' on a line without any '='. With
    // neither character the two are equal and the next test decides.
    if (hash < eq) {  // a comment before any '=': the key part ends there
        out->empty = trim(line.substr(0, hash)).empty();
        if (!out->empty)
            *why = "expected key = value";
        return out->empty;
    }
    if (eq == std::string::npos) {
        out->empty = trim(line).empty();
        if (!out->empty)
            *why = "expected key = value";
        return out->empty;
    }
    out->key = trim(line.substr(0, eq));
    std::string rest = line.substr(eq + 1);
    const size_t b = rest.find_first_not_of(" \t\r");
    if (b != std::string::npos && (rest[b] == '"' || rest[b] == '\'')) {
        // There is no escape character: the first quote of the same kind closes the value, and the
        // other kind may stand inside it. For "a #1" # note, the value is a #1 and after is "#
        // note", which passes as a comment.
        const size_t close = rest.find(rest[b], b + 1);
        if (close == std::string::npos) {
            *why = std::string("no closing ") + rest[b] + " quote";
            return false;
        }
        out->value = rest.substr(b + 1, close - b - 1);
        const std::string after = trim(rest.substr(close + 1));
        if (!after.empty() && after[0] != '#') {
            *why = "text after the closing quote";
            return false;
        }
        return true;
    }
    // Unquoted, a '#' cuts the value even in the middle of a word: a#b gives a. Without one, find
    // returns npos and substr keeps the whole rest.
    out->value = trim(rest.substr(0, rest.find('#')));
    return true;
}

}  // namespace

std::optional<std::vector<std::string>> ConfigToArguments(const std::string& text,
                                                          std::string* error) {
    std::vector<std::string> args;
    std::set<std::string> seen;
    // Starts true, so a file that never mentions reconnect still turns it on.
    bool reconnect = true;
    std::istringstream in(text);
    std::string line;
    // Blank and comment lines are counted too, so the number matches what an editor shows.
    for (int number = 1; std::getline(in, line); ++number) {
        Line l;
        std::string why;
        const std::string where = "line " + std::to_string(number) + ": ";
        if (!splitLine(line, &l, &why)) {
            *error = where + why;
            return std::nullopt;
        }
        if (l.empty)
            continue;
        // The escaped key is for messages only; lookups and the duplicate check use l.key as
        // written.
        const std::string key = Printable(l.key);
        auto fail = [&](const std::string& why) {
            *error = where + key + ": " + why;
            return std::nullopt;
        };
        const RecordOption* option = FindRecordOption("--" + l.key);
        if (!option || l.key == "config" || l.key == "help" || l.key == "version")
            return fail(l.key == "config" ? "a configuration file cannot name another"
                                          : "unknown key (the keys are lumarectix-record's "
                                            "options without their dashes, see --help)");
        // A repeated key is refused even when both values are the same.
        if (!seen.insert(l.key).second)
            return fail("given twice");
        // Reached by "key =" and by a quoted empty value alike.
        if (l.value.empty())
            return fail("no value; accepted: " + AcceptedValues(option->name));
        // Checked as the command line checks it, one option alone.
        const std::string arg = "--" + l.key + "=" + l.value;
        // Name and value travel as one string, so a value that itself begins with dashes stays the
        // value of its own option.
        std::string refused;
        if (!ParseRecordOptions({arg}, &refused))
            return fail(refused);
        if (l.key == "reconnect")
            reconnect = l.value == "yes";
        else
            args.push_back(arg);
    }
    // Each option was parsed alone above, so a clash between two keys can only show here, once all
    // lines are read. The message carries no line number.
    if (seen.count("driver") && seen.count("device")) {
        *error = "give driver or device, not both";
        return std::nullopt;
    }
    if (reconnect)
        args.push_back("--reconnect");
    return args;
}

namespace {

// The file's text, if it is a regular file of a configuration's size; *why says otherwise.
std::optional<std::string> readConfigFile(const std::string& path, std::string* why) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *why = std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    struct stat st {};
    // Asks the open descriptor, not the path, so the file examined is the one that is read even if
    // the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        *why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
    } else if (size_t(st.st_size) > kMaxConfigBytes) {
        *why = "larger than " + std::to_string(kMaxConfigBytes / 1024) +
               " KiB; a configuration is a few lines";
    } else {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                *why = std::strerror(errno);
                break;
            }
            // The size is checked again because the file can grow after fstat. Exactly 65536 bytes
            // pass, one more is refused. Negative n has to be handled before this, since size_t(n)
            // would turn it into a huge number.
            if (n == 0 || text.size() + size_t(n) > kMaxConfigBytes) {
                if (n > 0)
                    *why = "grew beyond " + std::to_string(kMaxConfigBytes / 1024) + " KiB";
                break;
            }
            text.append(buffer, size_t(n));
        }
    }
    ::close(fd);
    // *why doubles as the failure flag, so it must be empty on entry. An empty file is a success
    // with empty text.
    if (!why->empty())
        return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::vector<std::string>> ExpandConfigArgument(const std::vector<std::string>& args,
                                                             std::string* error) {
    std::vector<std::string> fromFile, rest;
    bool given = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string path;
        if (args[i].rfind("--config=", 0) == 0) {
            path = args[i].substr(9);
        } else if (args[i] == "--config") {
            if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0) {
                *error = "option --config needs a value: a configuration file";
                return std::nullopt;
            }
            path = args[++i];
        } else {
            rest.push_back(args[i]);
            continue;
        }
        // A flag of its own is needed: a file holding only "reconnect = no" yields no options, so
        // an empty fromFile doesn't prove that none was given.
        if (given) {
            *error = "--config given twice";
            return std::nullopt;
        }
        given = true;
        std::string why;
        auto text = readConfigFile(path, &why);
        if (!text) {
            *error = "can't read the configuration " + Printable(path) + ": " + why;
            return std::nullopt;
        }
        auto parsed = ConfigToArguments(*text, &why);
        if (!parsed) {
            // "FILE:LINE: key: ..." as compilers and editors know it.
            *error = Printable(path) + (why.rfind("line ", 0) == 0 ? ":" + why.substr(5) : ": " + why);
            return std::nullopt;
        }
        fromFile = std::move(*parsed);
    }
    // Without --config, fromFile is empty here and the result is args unchanged.
    fromFile.insert(fromFile.end(), rest.begin(), rest.end());
    return fromFile;
}

}  // namespace lx
