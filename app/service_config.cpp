// Turning a service instance's "key = value" configuration file into command-line options.
#include "app/service_config.h"

#include <fstream>
#include <set>
#include <sstream>

namespace lx {

namespace {

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Keys that stand for an option taking a value, by the same name.
const std::set<std::string> kValueKeys = {
    "driver",     "audio-device", "folder",       "file-length", "bitrate", "audio",  "video-codec",
    "key-frames", "corner",       "transparency", "keep-days",   "metrics", "signal", "clock-speed",
};

}  // namespace

std::optional<std::vector<std::string>> ConfigToArguments(const std::string& text,
                                                          std::string* error) {
    std::vector<std::string> args;
    std::set<std::string> seen;
    bool reconnect = true;
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        auto fail = [&](const std::string& why) {
            *error = "line " + std::to_string(number) + ": " + why;
            return std::nullopt;
        };
        size_t eq = t.find('=');
        if (eq == std::string::npos)
            return fail("expected key = value");
        const std::string key = trim(t.substr(0, eq));
        const std::string value = trim(t.substr(eq + 1));
        if (!seen.insert(key).second)
            return fail("\"" + key + "\" given twice");
        if (value.empty())
            return fail("\"" + key + "\" has no value");
        if (key == "device") {
            // V4L2 devices are described as "card (driver) /dev/videoN".
            if (value.rfind("/dev/video", 0) != 0)
                return fail("device must be /dev/videoN");
            args.insert(args.end(), {"--driver", value});
        } else if (key == "require-signing") {
            if (value != "yes" && value != "no")
                return fail("require-signing must be yes or no");
            if (value == "yes")
                args.push_back("--require-signing");
        } else if (key == "reconnect") {
            if (value != "yes" && value != "no")
                return fail("reconnect must be yes or no");
            reconnect = value == "yes";
        } else if (kValueKeys.count(key)) {
            args.insert(args.end(), {"--" + key, value});
        } else {
            return fail("unknown key \"" + key + "\"");
        }
    }
    if (seen.count("driver") && seen.count("device")) {
        *error = "give driver or device, not both";
        return std::nullopt;
    }
    if (reconnect)
        args.push_back("--reconnect");
    return args;
}

std::optional<std::vector<std::string>> ExpandConfigArgument(const std::vector<std::string>& args,
                                                             std::string* error) {
    std::vector<std::string> fromFile, rest;
    bool given = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--config") {
            rest.push_back(args[i]);
            continue;
        }
        if (given || i + 1 >= args.size()) {
            *error = given ? "--config given twice" : "option --config needs a value";
            return std::nullopt;
        }
        given = true;
        const std::string path = args[++i];
        std::ifstream file(path);
        if (!file) {
            *error = "can't read the configuration " + path;
            return std::nullopt;
        }
        std::stringstream text;
        text << file.rdbuf();
        std::string why;
        auto parsed = ConfigToArguments(text.str(), &why);
        if (!parsed) {
            *error = path + ": " + why;
            return std::nullopt;
        }
        fromFile = std::move(*parsed);
    }
    fromFile.insert(fromFile.end(), rest.begin(), rest.end());
    return fromFile;
}

}  // namespace lx
